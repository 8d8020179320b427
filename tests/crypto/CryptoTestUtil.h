// Small helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Parses pairs of hex digits of either case into bytes after dropping spaces, so "0A ff" gives
// {0x0A, 0xFF}. An odd digit count or any other character throws std::invalid_argument.
inline Bytes FromHex(const std::string &hex) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex");
    };
    std::string clean;
    for (char c : hex)
        if (c != ' ') clean += c;
    if (clean.size() % 2 != 0) throw std::invalid_argument("odd hex");
    for (size_t i = 0; i < clean.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibble(clean[i]) << 4 | nibble(clean[i + 1])));
    return out;
}

// Writes each byte as two lowercase digits, high nibble first, which is the form the expected
// strings in the tests use.
inline std::string ToHex(const uint8_t *p, size_t n) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

// Copies the characters as bytes, with no terminating zero.
inline Bytes FromText(const std::string &s) { return Bytes(s.begin(), s.end()); }
