#include "CommUtil_CRC.h"

#include <cstring>

namespace {
// kTable.v[0] is the byte table; v[k][b] is the register after byte b is
// followed by k zero bytes, so that eight bytes are taken in one step
// (slice-by-8): the eight look-ups are independent, where the byte loop
// waits on each look-up before the next.
struct Crc16Table {
    uint16_t v[8][256];
    constexpr Crc16Table() : v() {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
            v[0][i] = c;
        }
        for (unsigned i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) v[k][i] = static_cast<uint16_t>((v[k - 1][i] >> 8) ^ v[0][v[k - 1][i] & 0xFF]);
    }
};
constexpr Crc16Table kTable;

uint32_t crcBytes(const uint8_t* data, size_t length, uint32_t crc) {
    for (; length > 0; --length, ++data) crc = (crc >> 8) ^ kTable.v[0][(crc ^ *data) & 0xFF];
    return crc;
}

// Four bytes and more. Kept out of line: the registers it needs are not
// saved for the one- and two-byte runs (a state answer's status byte).
[[gnu::noinline]] uint32_t crcSliced(const uint8_t* data, size_t length, uint32_t crc) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The register (16 bits, reflected) goes into the first two bytes of the
    // eight, which a little-endian load puts in the low bits of the word.
    for (; length >= 8; length -= 8, data += 8) {
        uint64_t w;
        std::memcpy(&w, data, sizeof(w));
        w ^= crc;
        crc = kTable.v[7][w & 0xFF] ^ kTable.v[6][(w >> 8) & 0xFF] ^ kTable.v[5][(w >> 16) & 0xFF] ^
              kTable.v[4][(w >> 24) & 0xFF] ^ kTable.v[3][(w >> 32) & 0xFF] ^ kTable.v[2][(w >> 40) & 0xFF] ^
              kTable.v[1][(w >> 48) & 0xFF] ^ kTable.v[0][w >> 56];
    }
    // The last bytes: four and two at a time where they are, so that at
    // most one look-up waits on the one before.
    if (length >= 4) {
        uint32_t w;
        std::memcpy(&w, data, sizeof(w));
        w ^= crc;
        crc = kTable.v[3][w & 0xFF] ^ kTable.v[2][(w >> 8) & 0xFF] ^ kTable.v[1][(w >> 16) & 0xFF] ^
              kTable.v[0][w >> 24];
        data += 4;
        length -= 4;
    }
    if (length >= 2) {
        const uint32_t w = crc ^ (static_cast<uint32_t>(data[1]) << 8 | data[0]);
        crc = kTable.v[1][w & 0xFF] ^ kTable.v[0][(w >> 8) & 0xFF];
        data += 2;
        length -= 2;
    }
#endif
    return crcBytes(data, length, crc);
}
}  // namespace

extern "C" uint16_t CommUtil_CRC16(const uint8_t* data, size_t length, uint16_t init) {
    if (data == nullptr) return init;
    return static_cast<uint16_t>(length < 4 ? crcBytes(data, length, init) : crcSliced(data, length, init));
}
