// The SKF cipher, digest and MAC commands against a scripted card: the
// request bytes (Init data, key prefix and input, digest P2 and signer
// identity), the argument checks that send nothing, the limits of the
// extended APDU, and the two-call output rule of every command that returns
// data.
#include <gtest/gtest.h>

#include <functional>

#include "SkfScript.h"

namespace {

using namespace skftest;

class SymScripted : public ::testing::Test, protected ScriptedCard {};

const Bytes kPrefix = hex("0001 0002 0010");  // application 1, container 2, key 0x10

// ---------------------------------------------------------------------------
// Init data of encryptInit, decryptInit and macInit.

using InitOp = uint32_t (SKFAPI::*)(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, uint32_t,
                                    const uint8_t*, size_t, uint32_t, uint32_t);
struct InitRow {
    const char* name;
    InitOp op;
    uint8_t ins;
};
const InitRow kInits[] = {
    {"encryptInit", &SKFAPI::encryptInit, 0xA4},
    {"decryptInit", &SKFAPI::decryptInit, 0xAC},
    {"macInit", &SKFAPI::macInit, 0xBC},
};

TEST_F(SymScripted, InitDataIsTheSameForTheThreeInits) {
    const Bytes iv = seq(16, 0xA0);
    for (const InitRow& r : kInits) {
        SCOPED_TRACE(r.name);
        card.sent.clear();
        SKFAPI& s = skf;
        const Bytes head = {0x80, r.ins, 0x00, 0x00};
        // SM4-CBC, a 16-byte IV, padding on, feedback 0.
        ASSERT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x402, iv.data(), 16, 1, 0), 0u);
        EXPECT_EQ(last(), cat(cat(cat(head, hex("00 0024")), cat(kPrefix, hex("00000402 0010"))),
                              cat(iv, hex("00000001 00000000"))));
        // Padding 5 goes out as 1, 0 as 0; algorithm and feedback as given.
        ASSERT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0xDEADBEEF, iv.data(), 16, 5, 0x12345678), 0u);
        EXPECT_EQ(Bytes(last().end() - 8, last().end()), hex("00000001 12345678"));
        EXPECT_EQ(Bytes(last().begin() + 13, last().begin() + 17), hex("DEADBEEF"));
        ASSERT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x410, iv.data(), 16, 0, 0), 0u);
        EXPECT_EQ(Bytes(last().end() - 8, last().end() - 4), hex("00000000"));
        // No IV: the length 00 00 and no bytes, whether the pointer is null or not.
        const Bytes noIv = cat(cat(head, hex("00 0014")), cat(kPrefix, hex("00000401 0000 00000000 00000000")));
        ASSERT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x401, nullptr, 0, 0, 0), 0u);
        EXPECT_EQ(last(), noIv);
        ASSERT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x401, iv.data(), 0, 0, 0), 0u);
        EXPECT_EQ(last(), noIv);
        EXPECT_EQ(card.sent.size(), 5u);
        // A null IV with a length: refused, nothing sent.
        EXPECT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x402, nullptr, 16, 1, 0), COSRet::ARGUMENTBAD);
        EXPECT_EQ(card.sent.size(), 5u);
        // Answer data besides 9000 are dropped; an error status comes back mapped.
        answer(hex("0102030405"));
        EXPECT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x402, iv.data(), 16, 1, 0), 0u);
        answer({}, 0x6A88);
        EXPECT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x402, iv.data(), 16, 1, 0), COSRet::DEV_DATA_NOT_FOUND);
    }
}

TEST_F(SymScripted, InitDataLongerThanOneApduIsRefusedBeforeSending) {
    const Bytes iv(65516, 0x5A);
    for (const InitRow& r : kInits) {
        SCOPED_TRACE(r.name);
        card.sent.clear();
        SKFAPI& s = skf;
        // 20 + 65515 bytes fill the 16-bit Lc exactly.
        ASSERT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x402, iv.data(), 65515, 1, 0), 0u);
        ASSERT_EQ(card.sent.size(), 1u);
        EXPECT_EQ(Bytes(last().begin() + 4, last().begin() + 7), hex("00FFFF"));
        EXPECT_EQ(Bytes(last().begin() + 17, last().begin() + 19), hex("FFEB"));
        EXPECT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x402, iv.data(), 65516, 1, 0), COSRet::DATA_LEN_ERROR);
        // A length that would wrap the field's size is refused as well, and
        // the IV is not read.
        EXPECT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x402, iv.data(), SIZE_MAX, 1, 0), COSRet::DATA_LEN_ERROR);
        EXPECT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, 0x402, iv.data(), SIZE_MAX - 10, 1, 0), COSRet::DATA_LEN_ERROR);
        EXPECT_EQ(card.sent.size(), 1u);
    }
}

// ---------------------------------------------------------------------------
// The data commands: key prefix and input.

using DataOp = uint32_t (SKFAPI::*)(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t,
                                    uint8_t*, size_t*);
struct DataRow {
    const char* name;
    DataOp op;
    uint8_t ins;
    const char* le;  // the Le that closes the APDU
    bool optionalInput;
};
const DataRow kData[] = {
    {"encrypt", &SKFAPI::encrypt, 0xA6, "0000", false},
    {"encryptUpdate", &SKFAPI::encryptUpdate, 0xA8, "", false},
    {"encryptFinal", &SKFAPI::encryptFinal, 0xAA, "", true},
    {"decrypt", &SKFAPI::decrypt, 0xAE, "", false},
    {"decryptUpdate", &SKFAPI::decryptUpdate, 0xB0, "", false},
    {"decryptFinal", &SKFAPI::decryptFinal, 0xB2, "", true},
    {"mac", &SKFAPI::mac, 0xBE, "0010", false},
    {"macFinal", &SKFAPI::macFinal, 0xC2, "0010", true},
};

TEST_F(SymScripted, DataCommandsSendTheKeyPrefixAndTheInput) {
    const Bytes in = seq(32, 0x40);
    Bytes out(64);
    for (const DataRow& r : kData) {
        SCOPED_TRACE(r.name);
        card.sent.clear();
        SKFAPI& s = skf;
        const Bytes head = {0x80, r.ins, 0x00, 0x00, 0x00};
        size_t n = out.size();
        ASSERT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, in.data(), in.size(), out.data(), &n), 0u);
        EXPECT_EQ(last(), cat(cat(cat(head, hex("0026")), cat(kPrefix, in)), hex(r.le)));
        // A non-null input of length 0: the key prefix alone.
        const Bytes prefixOnly = cat(cat(cat(head, hex("0006")), kPrefix), hex(r.le));
        n = out.size();
        ASSERT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, in.data(), 0, out.data(), &n), 0u);
        EXPECT_EQ(last(), prefixOnly);
        // A null input: the final commands send the prefix alone (whatever
        // the length), the others refuse it even with length 0.
        for (size_t len : {size_t(0), size_t(5)}) {
            const size_t before = card.sent.size();
            n = out.size();
            const uint32_t rv = (s.*r.op)(h, ctx, 1, 2, 0x10, nullptr, len, out.data(), &n);
            if (r.optionalInput) {
                EXPECT_EQ(rv, 0u);
                EXPECT_EQ(last(), prefixOnly);
            } else {
                EXPECT_EQ(rv, COSRet::ARGUMENTBAD);
                EXPECT_EQ(card.sent.size(), before);
            }
        }
        // The output length pointer is required.
        const size_t before = card.sent.size();
        EXPECT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, in.data(), in.size(), out.data(), nullptr), COSRet::ARGUMENTBAD);
        EXPECT_EQ(card.sent.size(), before);
    }
}

TEST_F(SymScripted, DataLongerThanOneApduIsRefusedBeforeSending) {
    const Bytes big(65530, 0x77);
    Bytes out(16);
    for (const DataRow& r : kData) {
        SCOPED_TRACE(r.name);
        card.sent.clear();
        SKFAPI& s = skf;
        size_t n = out.size();
        ASSERT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, big.data(), 65529, out.data(), &n), 0u);  // 6 + 65529 = 65535
        EXPECT_EQ(Bytes(last().begin() + 4, last().begin() + 7), hex("00FFFF"));
        n = out.size();
        EXPECT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, big.data(), 65530, out.data(), &n), COSRet::DATA_LEN_ERROR);
        EXPECT_EQ((s.*r.op)(h, ctx, 1, 2, 0x10, big.data(), SIZE_MAX - 2, out.data(), &n), COSRet::DATA_LEN_ERROR);
        EXPECT_EQ(card.sent.size(), 1u);
        EXPECT_EQ(n, out.size());
    }
    SKFAPI& s = skf;
    card.sent.clear();
    EXPECT_EQ(s.macUpdate(h, ctx, 1, 2, 0x10, big.data(), 65529), 0u);
    EXPECT_EQ(s.macUpdate(h, ctx, 1, 2, 0x10, big.data(), 65530), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(card.sent.size(), 1u);
}

TEST_F(SymScripted, MacUpdateIsStatusOnly) {
    const Bytes in = seq(32, 0x40);
    SKFAPI& s = skf;
    ASSERT_EQ(s.macUpdate(h, ctx, 1, 2, 0x10, in.data(), in.size()), 0u);
    EXPECT_EQ(last(), cat(cat(hex("80C00000 000026"), kPrefix), in));
    ASSERT_EQ(s.macUpdate(h, ctx, 1, 2, 0x10, in.data(), 0), 0u);
    EXPECT_EQ(last(), cat(hex("80C00000 000006"), kPrefix));
    EXPECT_EQ(s.macUpdate(h, ctx, 1, 2, 0x10, nullptr, 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(card.sent.size(), 2u);
    answer(seq(20));
    EXPECT_EQ(s.macUpdate(h, ctx, 1, 2, 0x10, in.data(), 1), 0u);
    answer({}, 0x6985);
    EXPECT_EQ(s.macUpdate(h, ctx, 1, 2, 0x10, in.data(), 1), COSRet::DEV_STATE_INVALID);
}

// ---------------------------------------------------------------------------
// Output of every command that returns data: the answer at its own length,
// a null buffer asks for it after the command has run, a short one gives
// BUFFER_TOO_SMALL with nothing written.

struct OutRow {
    const char* name;
    std::function<uint32_t(SKFAPI&, uint8_t*, size_t*)> call;
};

std::vector<OutRow> outputCommands() {
    static const Bytes in = seq(24, 0x60);
    std::vector<OutRow> rows;
    for (const DataRow& r : kData) {
        const DataOp op = r.op;
        rows.push_back({r.name, [op](SKFAPI& s, uint8_t* out, size_t* n) {
                            return (s.*op)(nullptr, nullptr, 1, 2, 0x10, in.data(), in.size(), out, n);
                        }});
    }
    rows.push_back({"digest", [](SKFAPI& s, uint8_t* out, size_t* n) {
                        return s.digest(nullptr, nullptr, 1, in.data(), in.size(), out, n);
                    }});
    rows.push_back({"digestFinal", [](SKFAPI& s, uint8_t* out, size_t* n) {
                        return s.digestFinal(nullptr, nullptr, 4, in.data(), in.size(), out, n);
                    }});
    return rows;
}

TEST_F(SymScripted, OutputsFollowTheTwoCallRule) {
    const Bytes reply = seq(20, 0xD0);  // longer than the MAC's Le 16: delivered whole
    for (const OutRow& r : outputCommands()) {
        SCOPED_TRACE(r.name);
        card.sent.clear();
        SKFAPI& s = skf;
        Bytes out(32, 0xEE);
        // Size query: sent, the length reported.
        answer(reply);
        size_t n = 0;
        ASSERT_EQ(r.call(s, nullptr, &n), 0u);
        EXPECT_EQ(n, 20u);
        // Exactly long enough.
        answer(reply);
        n = 20;
        ASSERT_EQ(r.call(s, out.data(), &n), 0u);
        EXPECT_EQ(n, 20u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), reply);
        EXPECT_EQ(out[20], 0xEE);
        // One byte short: nothing written, the length as the caller set it.
        std::fill(out.begin(), out.end(), 0xEE);
        answer(reply);
        n = 19;
        EXPECT_EQ(r.call(s, out.data(), &n), COSRet::BUFFER_TOO_SMALL);
        EXPECT_EQ(n, 19u);
        EXPECT_EQ(out, Bytes(32, 0xEE));
        // No data: success with length 0.
        answer({});
        n = 32;
        ASSERT_EQ(r.call(s, out.data(), &n), 0u);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(out, Bytes(32, 0xEE));
        // An error status and a binding failure leave the outputs alone.
        answer(reply, 0x6A88);
        n = 32;
        EXPECT_EQ(r.call(s, out.data(), &n), COSRet::DEV_DATA_NOT_FOUND);
        card.replies.push_back(Reply{{}, 0, COSRet::DEV_TIMEOUT});
        EXPECT_EQ(r.call(s, out.data(), &n), COSRet::DEV_TIMEOUT);
        EXPECT_EQ(n, 32u);
        EXPECT_EQ(out, Bytes(32, 0xEE));
        EXPECT_EQ(card.sent.size(), 6u);
    }
}

// ---------------------------------------------------------------------------
// Digests.

TEST_F(SymScripted, DigestInitCodesTheAlgorithmAndTheSignerIdentity) {
    SKFAPI& s = skf;
    const Bytes key = hex("AABB"), id = hex("31");
    const struct {
        uint32_t alg;
        uint8_t p2;
    } algs[] = {{1, 0x01}, {2, 0x02}, {4, 0x03}};
    for (auto a : algs) {
        ASSERT_EQ(s.digestInit(h, ctx, a.alg, 0, nullptr, 0, nullptr, 0), 0u);
        EXPECT_EQ(last(), cat(hex("80B400"), Bytes{a.p2, 0x00, 0x00, 0x00}));
        // The identity goes out with every algorithm when both parts are given.
        ASSERT_EQ(s.digestInit(h, ctx, a.alg, 256, key.data(), key.size(), id.data(), id.size()), 0u);
        EXPECT_EQ(last(), cat(cat(hex("80B400"), Bytes{a.p2}), hex("00000B 00000100 AABB 00000001 31")));
    }
    EXPECT_EQ(card.sent.size(), 6u);
    // Only one of the two: an empty data field.
    ASSERT_EQ(s.digestInit(h, ctx, 1, 256, key.data(), key.size(), nullptr, 1), 0u);
    EXPECT_EQ(last(), hex("80B40001 000000"));
    ASSERT_EQ(s.digestInit(h, ctx, 1, 256, nullptr, 2, id.data(), id.size()), 0u);
    EXPECT_EQ(last(), hex("80B40001 000000"));
    // A non-null id of length 0: the id length 0 and no id bytes.
    ASSERT_EQ(s.digestInit(h, ctx, 1, 256, key.data(), key.size(), id.data(), 0), 0u);
    EXPECT_EQ(last(), hex("80B40001 00000A 00000100 AABB 00000000"));
    // Algorithm ids other than 1, 2, 4: refused, nothing sent.
    const size_t before = card.sent.size();
    for (uint32_t bad : {0u, 3u, 5u, 0x401u, 0x10001u})
        EXPECT_EQ(s.digestInit(h, ctx, bad, 0, nullptr, 0, nullptr, 0), COSRet::ARGUMENTBAD) << bad;
    // An identity over one APDU, or whose lengths would wrap the size.
    const Bytes big(65535, 1);
    EXPECT_EQ(s.digestInit(h, ctx, 1, 256, big.data(), 65527, id.data(), 1), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(s.digestInit(h, ctx, 1, 256, key.data(), SIZE_MAX, id.data(), 1), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(s.digestInit(h, ctx, 1, 256, key.data(), 2, id.data(), SIZE_MAX - 5), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(card.sent.size(), before);
    ASSERT_EQ(s.digestInit(h, ctx, 1, 256, big.data(), 65526, id.data(), 1), 0u);
    EXPECT_EQ(Bytes(last().begin() + 4, last().begin() + 7), hex("00FFFF"));
}

TEST_F(SymScripted, DigestDataCommands) {
    SKFAPI& s = skf;
    const Bytes abc = hex("616263");
    Bytes out(32);
    size_t n = out.size();
    ASSERT_EQ(s.digest(h, ctx, 1, abc.data(), abc.size(), out.data(), &n), 0u);
    EXPECT_EQ(last(), hex("80B60000 000003 616263"));
    n = out.size();
    ASSERT_EQ(s.digest(h, ctx, 4, abc.data(), 0, out.data(), &n), 0u);
    EXPECT_EQ(last(), hex("80B60000 000000"));
    ASSERT_EQ(s.digestUpdate(h, ctx, abc.data(), abc.size()), 0u);
    EXPECT_EQ(last(), hex("80B80000 000003 616263"));
    ASSERT_EQ(s.digestUpdate(h, ctx, abc.data(), 0), 0u);
    EXPECT_EQ(last(), hex("80B80000 000000"));
    n = out.size();
    ASSERT_EQ(s.digestFinal(h, ctx, 2, nullptr, 0, out.data(), &n), 0u);
    EXPECT_EQ(last(), hex("80BA0000 000000"));
    n = out.size();
    ASSERT_EQ(s.digestFinal(h, ctx, 2, abc.data(), 2, out.data(), &n), 0u);
    EXPECT_EQ(last(), hex("80BA0000 000002 6162"));
    EXPECT_EQ(card.sent.size(), 6u);

    // Refused before sending: null pointers, a final length without data,
    // a hash id other than 1, 2, 4, an input over one APDU.
    const Bytes big(65536, 2);
    EXPECT_EQ(s.digest(h, ctx, 1, nullptr, 0, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(s.digest(h, ctx, 1, abc.data(), 3, out.data(), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(s.digest(h, ctx, 3, abc.data(), 3, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(s.digest(h, ctx, 0x402, abc.data(), 3, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(s.digestUpdate(h, ctx, nullptr, 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(s.digestFinal(h, ctx, 1, nullptr, 5, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(s.digestFinal(h, ctx, 1, nullptr, 0, out.data(), nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(s.digestFinal(h, ctx, 0, nullptr, 0, out.data(), &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(s.digest(h, ctx, 1, big.data(), big.size(), out.data(), &n), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(s.digestUpdate(h, ctx, big.data(), big.size()), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(s.digestFinal(h, ctx, 1, big.data(), big.size(), out.data(), &n), COSRet::DATA_LEN_ERROR);
    EXPECT_EQ(card.sent.size(), 6u);
    ASSERT_EQ(s.digestUpdate(h, ctx, big.data(), 65535), 0u);
    EXPECT_EQ(card.sent.size(), 7u);

    // A 32-byte digest: capacity 32 takes it, 31 is too small.
    answer(seq(32));
    n = 32;
    ASSERT_EQ(s.digest(h, ctx, 1, abc.data(), 3, out.data(), &n), 0u);
    EXPECT_EQ(out, seq(32));
    answer(seq(32));
    n = 31;
    EXPECT_EQ(s.digest(h, ctx, 1, abc.data(), 3, out.data(), &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 31u);
}

}  // namespace
