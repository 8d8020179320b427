// The CCID key codec and binding against a card behind a test device type:
// the T=0 rules (6C resend, GET RESPONSE chains and their bounds), the
// codec's set kinds, and transport codes passed through unconverted.
#include <gtest/gtest.h>

#include "BaseAPIEx_CCIDKey.h"
#include "COSCommon.h"
#include "CmdProtocal_CCIDKey.h"
#include "ScriptedTransport.h"

namespace {

using scripted::Bytes;
using scripted::Call;
using scripted::Reply;
using scripted::Transport;

// Drives BaseAPIEx_CCIDKey::sendCommand and the CmdProtocal_CCIDKey codec against a scripted card
// registered as user device type 121. Each test sets the peer's replies, runs one command through
// run(), then checks the answer set's status word and data and the exact byte strings sent, which
// sent() reads back from the transport's call record. That record belongs to the single Transport
// instance and grows across runs until clear() is called, so tests that run more than once either
// clear it or count from its end. SetUp installs the type before each test and TearDown deletes
// it.
constexpr uint32_t kCardType = 121;

class CcidKey : public ::testing::Test {
protected:
    // A failing install is a fatal failure in SetUp, so gtest skips the test body.
    void SetUp() override { ASSERT_EQ(Transport::instance().install(kCardType, nullptr), 0u); }
    void TearDown() override { DeviceIo_DeleteUserDeviceType(kCardType); }
    // The card answers from a list, one reply per exchange.
    void script(std::vector<Bytes> replies) {
        // The replies and the read index live in shared_ptrs captured by the peer, so they outlive
        // this call and every copy of the callback advances the same index; once the list is used
        // up each further exchange gets a default Reply with no bytes.
        auto shared = std::make_shared<std::vector<Bytes>>(std::move(replies));
        auto next = std::make_shared<size_t>(0);
        Transport::instance().setPeer([shared, next](const Call&) {
            Reply r;
            if (*next < shared->size()) r.bytes = (*shared)[(*next)++];
            return r;
        });
    }
    // Input bytes of every recorded call, first to last, including calls from earlier runs since
    // the last clear().
    std::vector<Bytes> sent() const {
        std::vector<Bytes> v;
        for (const auto& c : Transport::instance().calls()) v.push_back(c.in);
        return v;
    }
    // A fresh handle for the test type is built on each call; every argument between the handle
    // and the parameter record is null.
    uint32_t run(const CmdSet& cmd, CmdSet& ans, ProtocalParam_CCIDKey* param) {
        _deviceIoHandle h = Transport::handle(kCardType);
        return binding.sendCommand(&h, nullptr, nullptr, nullptr, param, &cmd, &ans);
    }

    BaseAPIEx_CCIDKey binding;
    ProtocalParam_CCIDKey param;
};

// Counts up from start and wraps past 0xFF: seq(16, 0x10) is 0x10 through 0x1F.
Bytes seq(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reply 6C 10 makes the binding resend the same header with its last byte replaced by 0x10; run
// still returns 0 and the card's final status lands in m_sw.
TEST_F(CcidKey, WrongLengthIsResentOnceWithTheCardsLe) {
    CmdSet_UKey cmd;
    ASSERT_EQ(cmd.compose(0x00, 0xB0, 0x00, 0x00, 0x20), 0u);
    CmdSet_UKey ans;
    ASSERT_EQ(ans.resetInData(), 0u);
    // The second reply is taken as it is, even a second 6C.
    script({{0x6C, 0x10}, {0x6C, 0x08}});
    ASSERT_EQ(run(cmd, ans, &param), 0u);
    EXPECT_EQ(ans.m_sw, 0x6C08);
    EXPECT_EQ(ans.m_inLen, 0u);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0], (Bytes{0x00, 0xB0, 0x00, 0x00, 0x20}));
    EXPECT_EQ(sent()[1], (Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}));
}

TEST_F(CcidKey, MoreDataIsFetchedWithGetResponse) {
    CmdSet_UKey cmd;
    ASSERT_EQ(cmd.compose(0x00, 0xB0, 0x00, 0x00, 0x00), 0u);
    struct Case {
        const char* name;
        std::vector<Bytes> replies;
        Bytes data;
        uint16_t sw;
        std::vector<Bytes> getResponses;
    };
    // Trace of "two": 61 10 asks for 16 bytes, d1 comes back ending in 61 20, so the next GET
    // RESPONSE asks for 0x20 and d2 ends in 90 00, leaving 48 bytes. In "ends in an error" the
    // card's 6A 82 goes into m_sw while run still returns 0.
    const Bytes d1 = seq(16, 0x10), d2 = seq(32, 0x40);
    const std::vector<Case> cases = {
        {"one", {{0x61, 0x10}, cat(d1, {0x90, 0x00})}, d1, 0x9000, {{0x00, 0xC0, 0x00, 0x00, 0x10}}},
        // The data of the reply that said 61 is not kept.
        {"two", {cat({0xEE}, {0x61, 0x10}), cat(d1, {0x61, 0x20}), cat(d2, {0x90, 0x00})},
         cat(d1, d2), 0x9000, {{0x00, 0xC0, 0x00, 0x00, 0x10}, {0x00, 0xC0, 0x00, 0x00, 0x20}}},
        {"ends in an error", {{0x61, 0x04}, {0x6A, 0x82}}, {}, 0x6A82, {{0x00, 0xC0, 0x00, 0x00, 0x04}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts its commands from index 0, so the previous case's record is cleared
        // first.
        Transport::instance().clear();
        CmdSet_UKey ans;
        ASSERT_EQ(ans.resetInData(), 0u);
        script(c.replies);
        ASSERT_EQ(run(cmd, ans, &param), 0u);
        EXPECT_EQ(ans.m_sw, c.sw);
        EXPECT_EQ(Bytes(ans.m_inData, ans.m_inData + ans.m_inLen), c.data);
        const auto s = sent();
        // One command plus one GET RESPONSE (00 C0 00 00 with Le copied from the byte after 61)
        // per chained piece.
        ASSERT_EQ(s.size(), 1 + c.getResponses.size());
        EXPECT_EQ(std::vector<Bytes>(s.begin() + 1, s.end()), c.getResponses);
    }
}

TEST_F(CcidKey, ShortRepliesAreInvalid) {
    CmdSet_UKeyEx cmd;
    ASSERT_EQ(cmd.compose(0x80, 0x10, 0x00, 0x00), 0u);
    CmdSet_UKeyEx ans;
    ASSERT_EQ(ans.resetInData(), 0u);
    // One byte cannot carry a status word; the second script shows the same check applied to the
    // reply to a GET RESPONSE.
    script({{0x90}});
    EXPECT_EQ(run(cmd, ans, &param), COSRet::RECEIVE_DATA_INVALID);
    script({{0x61, 0x02}, {0x90}});
    EXPECT_EQ(run(cmd, ans, &param), COSRet::RECEIVE_DATA_INVALID);
}

TEST_F(CcidKey, AnEndlessChainIsCutOff) {
    CmdSet_UKey cmd;
    ASSERT_EQ(cmd.compose(0x00, 0xB0, 0x00, 0x00, 0x00), 0u);
    CmdSet_UKey ans;
    ASSERT_EQ(ans.resetInData(), 0u);
    // No data, 61 forever: stops after a bounded number of GET RESPONSEs.
    Transport::instance().setPeer([](const Call&) { return Reply{0, {0x61, 0x00}}; });
    EXPECT_EQ(run(cmd, ans, &param), COSRet::RECEIVE_DATA_INVALID);
    EXPECT_EQ(sent().size(), 1 + BaseAPIEx_CCIDKey::MAX_GET_RESPONSE);
    // Full pieces, 61 forever: stops before the answer buffer would overflow.
    Transport::instance().clear();
    // Taking the answer set to hold 102400 bytes, 102400 / 4000 = 25 full pieces fit, so the bound
    // allows the command, 25 GET RESPONSEs and the one whose piece no longer fits: 27 sends.
    Transport::instance().setPeer([](const Call&) { return Reply{0, cat(Bytes(4000, 0x55), {0x61, 0x00})}; });
    EXPECT_EQ(run(cmd, ans, &param), COSRet::BUFFER_TOO_SMALL);
    EXPECT_LE(sent().size(), 1 + 102400 / 4000 + 1);
}

TEST_F(CcidKey, TransportCodesAreNotConverted) {
    CmdSet_UKey cmd;
    ASSERT_EQ(cmd.compose(0x00, 0xB0, 0x00, 0x00, 0x00), 0u);
    CmdSet_UKey ans;
    ASSERT_EQ(ans.resetInData(), 0u);
    Transport::instance().setPeer([](const Call&) { return Reply{0x80000013, {}}; });
    EXPECT_EQ(run(cmd, ans, &param), 0x80000013u);
    // Also on the GET RESPONSE.
    auto first = std::make_shared<bool>(true);
    Transport::instance().setPeer([first](const Call&) {
        if (*first) {
            *first = false;
            return Reply{0, {0x61, 0x10}};
        }
        return Reply{0x80000018, {}};
    });
    EXPECT_EQ(run(cmd, ans, &param), 0x80000018u);
}

TEST_F(CcidKey, ParameterRecordIsNeededForApdusOnly) {
    CmdSet_UKey ukey;
    ASSERT_EQ(ukey.compose(0x00, 0x84, 0x00, 0x00, 0x08), 0u);
    CmdSet_UKey ans;
    ASSERT_EQ(ans.resetInData(), 0u);
    script({{0x90, 0x00}});
    // Without a parameter record an APDU set is refused before anything reaches the transport.
    EXPECT_EQ(run(ukey, ans, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_TRUE(sent().empty());

    const uint8_t raw[3] = {0xAA, 0xBB, 0xCC};
    CmdSet_BinStream bin;
    ASSERT_EQ(bin.compose(raw, sizeof raw), 0u);
    CmdSet_BinStream binAns;
    ASSERT_EQ(binAns.resetInData(), 0u);
    // A binary stream goes out byte for byte and its whole reply, 90 00 included, is kept as data;
    // no status word is split off and no parameter record is needed.
    script({{0x01, 0x02, 0x90, 0x00}});
    ASSERT_EQ(run(bin, binAns, nullptr), 0u);
    EXPECT_EQ(sent().back(), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(Bytes(binAns.m_inData, binAns.m_inData + binAns.m_inLen), (Bytes{0x01, 0x02, 0x90, 0x00}));
}

TEST_F(CcidKey, CodecKinds) {
    CmdProtocal_CCIDKey codec;
    CmdSet_SModule other;
    size_t n = 64;
    uint8_t out[64];
    // An SModule set is not a kind this codec wraps; a null set is an argument error.
    EXPECT_EQ(codec.wrapCmd(nullptr, &param, &other, out, &n), COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    EXPECT_EQ(codec.wrapCmd(nullptr, &param, nullptr, out, &n), COSRet::ARGUMENTBAD);
    // Extended form from the UKEYEX set.
    CmdSet_UKeyEx ex;
    ASSERT_EQ(ex.compose(0x80, 0x20, 0x01, 0x02, 0x100), 0u);
    n = sizeof out;
    ASSERT_EQ(codec.wrapCmd(nullptr, &param, &ex, out, &n), 0u);
    // Le 0x100 needs the extended form: after the four header bytes come 00 and then 01 00, seven
    // bytes in all.
    EXPECT_EQ(Bytes(out, out + n), (Bytes{0x80, 0x20, 0x01, 0x02, 0x00, 0x01, 0x00}));
    // Short buffer: BUFFER_TOO_SMALL, length left alone; null out: length.
    n = 3;
    EXPECT_EQ(codec.wrapCmd(nullptr, &param, &ex, out, &n), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(codec.wrapCmd(nullptr, &param, &ex, nullptr, &n), 0u);
    EXPECT_EQ(n, 7u);
    // An answer larger than the set's buffer.
    CmdSet_UKeyEx ans;
    ASSERT_EQ(ans.resetInData(), 0u);
    // With m_inLen set to 2 before unwrapping, the three data bytes ahead of 90 00 are more than
    // the set takes.
    ans.m_inLen = 2;
    const uint8_t reply[5] = {1, 2, 3, 0x90, 0x00};
    EXPECT_EQ(codec.unwrapCmd(nullptr, &param, reply, sizeof reply, &ans), COSRet::BUFFER_TOO_SMALL);
}

TEST_F(CcidKey, ResetReaderAndTheUnsupportedHalves) {
    Transport::instance().setPeer([](const Call& c) {
        // The reset goes out as special operation 0xFFFFFFFF and gets 3B 00; any other call would
        // get 0x80000003.
        return c.specialOp == 0xFFFFFFFF ? Reply{0, {0x3B, 0x00}} : Reply{0x80000003, {}};
    });
    _deviceIoHandle h = Transport::handle(kCardType);
    uint8_t atr[8];
    size_t n = sizeof atr;
    ASSERT_EQ(binding.resetReader(&h, nullptr, atr, &n), 0u);
    EXPECT_EQ(Bytes(atr, atr + n), (Bytes{0x3B, 0x00}));
    CmdSet_UKey cmd, ans;
    // These return 0x8000000C rather than the peer's 0x80000003, so the refusal comes from the
    // binding itself.
    EXPECT_EQ(binding.sendOutput(&h, nullptr, nullptr, nullptr, &param, &cmd), 0x8000000Cu);
    EXPECT_EQ(binding.sendInput(&h, nullptr, nullptr, nullptr, &param, &ans), 0x8000000Cu);
}

}  // namespace
