// CRC-16 of the fingerprint-module frame: polynomial 0x1021 processed
// reflected (0x8408), initial value 0, no final XOR (CRC-16/KERMIT).
// Check value: "123456789" -> 0x2189.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" uint16_t CommUtil_CRC16(const uint8_t* data, size_t length, uint16_t init);

inline uint16_t CommUtil_CRC16(const uint8_t* data, size_t length) { return CommUtil_CRC16(data, length, 0); }
