// The connect-answer unscrambler: known answers for a test seed, the
// expected bytes built here from SHA-256 digests taken with OpenSSL directly
// (the chain D0 = SHA-256(seed), D1 = SHA-256(D0), D2 = SHA-256(D1); block k
// is XORed with D(k+1) when it starts below length - 32).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <vector>

#include "COSAPI_SDCP.h"
#include "COSCommon.h"
#include "FPAPI_WBFMOCSecureFPModule.h"
#include "SdcpCa.h"

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kSeed[8] = {0x5E, 0xED, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};

Bytes sha(const Bytes& in) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(in.data(), in.size(), out.data());
    return out;
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

struct Case {
    size_t length;
    size_t blocksChanged;
};

TEST(SdcpUnscrambler, KnownAnswers) {
    const Bytes d0 = sha(Bytes(kSeed, kSeed + 8));
    const Bytes d1 = sha(d0);
    const Bytes d2 = sha(d1);
    const Bytes* keys[] = {&d1, &d2};
    for (const Case c : {Case{20, 0}, Case{32, 0}, Case{33, 1}, Case{64, 1}, Case{65, 2}, Case{96, 2}}) {
        SCOPED_TRACE(c.length);
        Bytes want = pattern(c.length);
        for (size_t k = 0; k < c.blocksChanged; ++k)
            for (size_t i = 0; i < 32; ++i) want[32 * k + i] ^= (*keys[k])[i];
        Bytes got = pattern(c.length);
        ASSERT_EQ(FPAPI_WBFMOCSecureFPModule::cert_protect_decrypt(kSeed, got.data(), got.size()), 0u);
        EXPECT_EQ(got, want);
    }
}

TEST(SdcpUnscrambler, NullBytesAreRefused) {
    EXPECT_EQ(FPAPI_WBFMOCSecureFPModule::cert_protect_decrypt(kSeed, nullptr, 40), COSRet::ARGUMENTBAD);
}

// The length bounds of the connect answer on their own: n 32, m 500.
TEST(SdcpConnectParse, LengthBounds) {
    Bytes a(857, 0x11);
    a[0] = 32;
    a[33] = 0x01;
    a[34] = 0xF4;
    for (size_t len : {size_t{0}, size_t{1}, size_t{34}, size_t{856}}) {
        _COSAPI_SDCP_Handshake_Device* out = nullptr;
        EXPECT_EQ(FPAPI_WBFMOCSecureFPModule::parseConnectAnswer(a.data(), len, &out), COSRet::RECEIVE_DATA_INVALID)
            << len;
        EXPECT_EQ(out, nullptr);
    }
    _COSAPI_SDCP_Handshake_Device* out = nullptr;
    ASSERT_EQ(FPAPI_WBFMOCSecureFPModule::parseConnectAnswer(a.data(), a.size(), &out), 0u);
    EXPECT_EQ(out->deviceItem2->len, 500u);
    COSAPI_SDCP_Handshake_Device_Free(&out);
}

// Without CA certificates a whole answer makes no record either.
TEST(SdcpConnectParse, NoRecordWithoutCaCertificates) {
    Bytes a(857, 0x11);
    a[0] = 32;
    a[33] = 0x01;
    a[34] = 0xF4;
    const SdcpCaCertificates none{nullptr, 0, nullptr, 0};
    const SdcpCaCertificates* testCa = sdcpca::setForTesting(&none);
    _COSAPI_SDCP_Handshake_Device* out = nullptr;
    const uint32_t rv = FPAPI_WBFMOCSecureFPModule::parseConnectAnswer(a.data(), a.size(), &out);
    sdcpca::setForTesting(testCa);
    EXPECT_EQ(rv, COSRet::CERT_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
