// Small helpers shared by the vendor-class codec and binding tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CmdSet.h"
#include "FpModuleEmulator.h"

namespace wbftest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string d;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) d.push_back(c);
    for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(d.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)}; }

// Raw libcrypto SM4-CBC with PKCS#7, independent of the library's helpers.
inline Bytes sm4cbc(const uint8_t* key, const uint8_t* iv, const Bytes& in, bool encrypt, bool* ok = nullptr) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    bool good = EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
    if (ok) *ok = good;
    out.resize(good ? static_cast<size_t>(n1 + n2) : 0);
    return out;
}

// Copy into an exactly sized heap block so that a read past the end is
// caught by the address sanitizer.
struct Exact {
    explicit Exact(const Bytes& b) : p(new uint8_t[b.empty() ? 1 : b.size()]), n(b.size()) {
        if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    }
    std::unique_ptr<uint8_t[]> p;
    size_t n;
};

// The answer to A1 (device information) from a module with `info`: status
// 00, 38 bytes, the serial number in bytes 6-37.
inline void expectDeviceInfoAnswer(const CmdSet_SModule& a, const fpemu::ModuleInfo& info) {
    EXPECT_EQ(a.m_status, 0x00);
    ASSERT_EQ(a.m_inLen, 38u);
    EXPECT_EQ(Bytes(a.m_inData + 6, a.m_inData + 38), Bytes(info.serial.begin(), info.serial.end()));
}

}  // namespace wbftest
