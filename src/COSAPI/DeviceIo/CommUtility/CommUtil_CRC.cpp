#include "CommUtil_CRC.h"

namespace {
struct Crc16Table {
    uint16_t v[256];
    constexpr Crc16Table() : v() {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
            v[i] = c;
        }
    }
};
constexpr Crc16Table kTable;
}  // namespace

extern "C" uint16_t CommUtil_CRC16(const uint8_t* data, size_t length, uint16_t init) {
    uint16_t crc = init;
    if (data == nullptr) return crc;
    for (size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable.v[(crc ^ data[i]) & 0xFF]);
    return crc;
}
