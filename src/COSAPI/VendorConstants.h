// Values the maker does not publish. They live here, in one place, and the
// module emulator used by the tests reads the same constants.
#pragma once

#include <cstdint>

// USB vendor id of the maker, used by the device-table rows that match a bare
// product id.
constexpr uint16_t kMakerUsbVendorId = 0x3B2E;
