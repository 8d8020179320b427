// A lock-module command packet as the module expects it, built by the tests
// from the layout: EF 01 | FF FF FF FF | 01 | BE16 (1 + n + 2) | ins | data |
// BE16 sum of the bytes from the id on.
#pragma once

#include <cstdint>
#include <vector>

namespace locktest {

inline std::vector<uint8_t> lockPacket(uint8_t ins, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> p = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    const size_t l = 1 + data.size() + 2;
    p.push_back(static_cast<uint8_t>(l >> 8));
    p.push_back(static_cast<uint8_t>(l));
    p.push_back(ins);
    p.insert(p.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (size_t i = 6; i < p.size(); ++i) sum += p[i];
    p.push_back(static_cast<uint8_t>(sum >> 8));
    p.push_back(static_cast<uint8_t>(sum));
    return p;
}

}  // namespace locktest
