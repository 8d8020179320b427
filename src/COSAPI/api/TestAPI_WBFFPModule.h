// Self-tests of the fingerprint module on vendor-class USB: one row of the
// module self-test family (TestAPI_FPModule.h).
#pragma once

#include "TestAPI_FPModule.h"
