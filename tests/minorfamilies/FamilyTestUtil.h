// Helpers of the SPI-bridge, QFort, simple-disk, RUvod and Q9D4Dravik tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace famtest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
    std::string d;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) d.push_back(c);
    Bytes out;
    for (size_t i = 0; i + 1 < d.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(d.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The Q9D4 module's side: its answer frame "EFAS" tag status L checksum data,
// the checksum being the complement of the 16-bit byte sum with the checksum
// field left out.
inline Bytes q9d4Answer(uint16_t tag, uint16_t status, const Bytes& data, bool breakChecksum = false) {
    Bytes f = {'E', 'F', 'A', 'S', static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag),
               static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status),
               static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size()), 0, 0};
    f.insert(f.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (size_t i = 0; i < f.size(); ++i) sum += f[i];
    uint16_t cks = static_cast<uint16_t>(~sum);
    if (breakChecksum) cks ^= 1;
    f[10] = static_cast<uint8_t>(cks >> 8);
    f[11] = static_cast<uint8_t>(cks);
    return f;
}

}  // namespace famtest
