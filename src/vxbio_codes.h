// Names of the device library's return codes, for the driver's log lines.
#pragma once

// The code's name ("OK", "ARGUMENTBAD", ...), or "unknown error type".
const char* VXBio_Util_GetCOSAPIRetString(int code);
