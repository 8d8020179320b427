// Codec vectors of the smaller families: mock-SPI, QFort, simple disk,
// RUvod and Q9D4Dravik.
#include <gtest/gtest.h>

#include "COSCommon.h"
#include "CmdProtocal_Q9D4Dravik.h"
#include "CmdProtocal_QFortModule.h"
#include "CmdProtocal_RUvod.h"
#include "CmdProtocal_SPIKey.h"
#include "FamilyTestUtil.h"
#include "RecvParser.h"

namespace {

using famtest::Bytes;
using famtest::cat;
using famtest::hex;

// Uses wrapCmd in two calls: the first, with a null buffer, only writes the frame size into n. The
// second fills a buffer of that size and writes back the length it used, so the vector is cut to
// that length.
Bytes wrap(CmdProtocal& codec, ProtocalParam* param, const CmdSet& set, const CmdCryptParam* crypt = nullptr) {
    size_t n = 0;
    EXPECT_EQ(codec.wrapCmd(crypt, param, &set, nullptr, &n), 0u);
    Bytes out(n);
    EXPECT_EQ(codec.wrapCmd(crypt, param, &set, out.data(), &n), 0u);
    out.resize(n);
    return out;
}

// The command alone wraps to one byte. A size_t argument follows it as two big-endian bytes, so
// 0x1234 becomes 12 34. Data follows a two-byte length, so three bytes give 00 03 before them.
TEST(MockSpiCodec, FramesByMode) {
    CmdProtocal_USBMockSPI codec;
    CmdSet_Simplest s3, s2, s1;
    ASSERT_EQ(s3.compose(0x91), 0u);
    ASSERT_EQ(s2.compose(0x91, size_t{0x1234}), 0u);
    const uint8_t d[3] = {0xD1, 0xD2, 0xD3};
    ASSERT_EQ(s1.compose(0x91, d, sizeof d), 0u);
    EXPECT_EQ(wrap(codec, nullptr, s3), hex("91"));
    EXPECT_EQ(wrap(codec, nullptr, s2), hex("91 12 34"));
    EXPECT_EQ(wrap(codec, nullptr, s1), hex("91 00 03 D1 D2 D3"));
    // A set kind this codec does not handle is refused with PROTOCOL_CMDSET_UNSUPPORT, already at
    // the sizing call.
    CmdSet_BinStream other;
    size_t n = 8;
    EXPECT_EQ(codec.wrapCmd(nullptr, nullptr, &other, nullptr, &n), COSRet::PROTOCOL_CMDSET_UNSUPPORT);
}

TEST(MockSpiCodec, AnswerStatusAndData) {
    CmdProtocal_USBMockSPI codec;
    struct Case {
        Bytes answer;
        uint8_t status;
        uint32_t parsed;
        size_t inLen;  // m_inLen after the unwrap (7 = left as the caller set it)
    };
    // The first answer byte is always the status, and only the bytes after it count as data. A
    // one-byte answer leaves m_inLen as it was, while "00 AA BB" gives two data bytes.
    const Case cases[] = {
        {hex("00"), 0x00, 0u, 7},
        {hex("02"), 0x02, COSRet::DEV_TIMEOUT, 7},
        {hex("00 AA BB"), 0x00, 0u, 2},
    };
    for (const auto& c : cases) {
        CmdSet_Simplest a;
        ASSERT_EQ(a.resetInData(), 0u);
        // Seeded with 7 so a case can tell a length the codec left alone from one it wrote.
        a.m_inLen = 7;
        ASSERT_EQ(codec.unwrapCmd(nullptr, nullptr, c.answer.data(), c.answer.size(), &a), 0u);
        EXPECT_EQ(a.m_status, c.status);
        EXPECT_EQ(RecvParser_Simplest::receiveData2COSRet(a.m_status), c.parsed);
        EXPECT_EQ(a.m_inLen, c.inLen);
    }
    CmdSet_Simplest a;
    const uint8_t none = 0;
    // A zero-length answer has no status byte and is refused.
    EXPECT_EQ(codec.unwrapCmd(nullptr, nullptr, &none, 0, &a), COSRet::RECEIVE_DATA_INVALID);
}

TEST(QFortCodec, WriteAndReadFrames) {
    CmdProtocal_QFortModule codec;
    ProtocalParam_QFortModule p;
    // Direction 1 sends the 17-byte block (10, EF01, fourteen zeros) and then the command frame.
    // That frame is the header EF01FFFF 00 00, the length 0001 for the single byte B1, and a
    // two-byte CRC.
    p.direction = 1;
    CmdSet_SModule b1;
    ASSERT_EQ(b1.compose(0xB1, nullptr, 0), 0u);
    EXPECT_EQ(wrap(codec, &p, b1),
              hex("10 EF01 0000000000000000000000000000 EF01FFFF 00 00 0001 B1 A402"));
    // Direction 0 sends only the block, with EF02 in place of EF01 and no command frame.
    p.direction = 0;
    EXPECT_EQ(wrap(codec, &p, b1), hex("10 EF02 0000000000000000000000000000"));

    // A frame built by the caller: its CRC over everything after the head.
    p.direction = 1;
    const Bytes head = hex("EF01FFFF 00 00 0001 B1");
    CmdSet_SModuleBin bin;
    ASSERT_EQ(bin.compose(head.data(), head.size()), 0u);
    // A caller head that equals the composed B1 frame yields the same CRC bytes the codec computed
    // for the composed set.
    EXPECT_EQ(wrap(codec, &p, bin), hex("10 EF01 0000000000000000000000000000 EF01FFFF 00 00 0001 B1 A402"));
    // These seven bytes end inside the two-byte length field, so even the sizing call fails with
    // ARGUMENTBAD.
    const Bytes shortHead = hex("EF01FFFF 00 00 00");
    ASSERT_EQ(bin.compose(shortHead.data(), shortHead.size()), 0u);
    size_t n = 64;
    EXPECT_EQ(codec.wrapCmd(nullptr, &p, &bin, nullptr, &n), COSRet::ARGUMENTBAD);
}

TEST(QFortCodec, AnswerBounds) {
    CmdProtocal_QFortModule codec;
    ProtocalParam_QFortModule p;
    // Status 00 and two data bytes; the CRC-16 register over 00 11 22 (KERMIT
    // polynomial, reflected, init 0) is 8E59, sent high byte first.
    const Bytes good = hex("EF01FFFF 00 00 0003 001122 8E59");
    CmdSet_SModule a;
    ASSERT_EQ(a.resetInData(), 0u);
    // The frame's extent comes from its length field, not from the read size. Here 0003 covers the
    // status plus two data bytes, so the twenty padding bytes are ignored and status 00 is split
    // from data 11 22.
    const Bytes padded = cat(good, Bytes(20, 0));  // a read longer than the frame
    ASSERT_EQ(codec.unwrapCmd(nullptr, &p, padded.data(), padded.size(), &a), 0u);
    EXPECT_EQ(a.m_status, 0x00);
    EXPECT_EQ(Bytes(a.m_inData, a.m_inData + a.m_inLen), hex("1122"));

    struct Case {
        const char* name;
        Bytes answer;
        uint32_t code;
    };
    // Every case must fail. Ten bytes hold a header and CRC but no status byte, and 0009 claims
    // more than arrived. A zero length leaves no status byte despite trailing bytes, and 8E58
    // misses the CRC by one bit. A set 01 flag with no crypt parameter is ARGUMENTBAD rather than
    // a data error.
    const Case cases[] = {
        {"ten bytes", hex("EF01FFFF 00 00 0000 8E59"), COSRet::RECEIVE_DATA_INVALID},
        {"lying length", hex("EF01FFFF 00 00 0009 001122 8E59"), COSRet::RECEIVE_DATA_INVALID},
        {"empty body", hex("EF01FFFF 00 00 0000 0000 00"), COSRet::RECEIVE_DATA_INVALID},
        {"bad CRC", hex("EF01FFFF 00 00 0003 001122 8E58"), COSRet::RECEIVE_DATA_INVALID},
        {"encrypted, no key", hex("EF01FFFF 00 01 0003 001122 8E59"), COSRet::ARGUMENTBAD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CmdSet_SModule x;
        ASSERT_EQ(x.resetInData(), 0u);
        EXPECT_EQ(codec.unwrapCmd(nullptr, &p, c.answer.data(), c.answer.size(), &x), c.code);
    }
    // The raw kind: everything but the CRC.
    CmdSet_SModuleBin raw;
    ASSERT_EQ(raw.resetInData(), 0u);
    // The raw set keeps the header and body exactly as received; only the two CRC bytes are
    // dropped.
    ASSERT_EQ(codec.unwrapCmd(nullptr, &p, good.data(), good.size(), &raw), 0u);
    EXPECT_EQ(Bytes(raw.m_inData, raw.m_inData + raw.m_inLen), hex("EF01FFFF 00 00 0003 001122"));
}

TEST(SimpleDiskCodec, Blocks) {
    CmdProtocal_SimpleDisk codec;
    ProtocalParam_SimpleDisk p;
    const uint8_t params[4] = {0x00, 0x00, 0x01, 0x00};
    CmdSet_KVZ withParams, bare, withData, tooMany;
    ASSERT_EQ(withParams.compose(0xC1, params, sizeof params, nullptr, 0), 0u);
    ASSERT_EQ(bare.compose(0xC1, nullptr, 0, nullptr, 0), 0u);
    const uint8_t data[2] = {0xAB, 0xCD};
    ASSERT_EQ(withData.compose(0xC2, params, 1, data, sizeof data), 0u);
    // A block is a length byte, FC, the command, then the parameters zero-padded to fourteen
    // bytes. The length counts FC, the command and the padded field: 2 + 14 = 16 = 0x10.
    EXPECT_EQ(wrap(codec, &p, withParams), hex("10 FC C1 00 00 01 00 00000000000000000000"));
    // With no parameters no padding is added, so 02 counts only FC C1.
    EXPECT_EQ(wrap(codec, &p, bare), hex("02 FC C1"));
    // Data goes after the padded field and is left out of the length byte. One parameter plus
    // thirteen zeros still give 0x10, then AB CD follows.
    EXPECT_EQ(wrap(codec, &p, withData), hex("10 FC C2 00 00000000000000000000000000 AB CD"));
    const uint8_t fifteen[15] = {};
    ASSERT_EQ(tooMany.compose(0xC1, fifteen, sizeof fifteen, nullptr, 0), 0u);
    size_t n = 64;
    // Fifteen parameters overflow the fourteen-byte field.
    EXPECT_EQ(codec.wrapCmd(nullptr, &p, &tooMany, nullptr, &n), COSRet::DATA_LEN_ERROR);
    const uint8_t fourteen[14] = {};
    ASSERT_EQ(tooMany.compose(0xC1, fourteen, sizeof fourteen, nullptr, 0), 0u);
    EXPECT_EQ(codec.wrapCmd(nullptr, &p, &tooMany, nullptr, &n), 0u);
    // Fourteen parameters fill the field exactly: 1 length byte + FC + C1 + 14 = 17.
    EXPECT_EQ(n, 17u);
}

TEST(RUvodCodec, Vectors) {
    CmdProtocal_RUvod codec;
    ProtocalParam_RUvod p;
    CmdSet_UKeyEx a;
    ASSERT_EQ(a.resetInData(), 0u);
    const Bytes ok = hex("9000");
    // An answer of exactly two bytes is all status word, so m_sw is 0x9000 and no data remains.
    // One byte cannot hold the status word.
    ASSERT_EQ(codec.unwrapCmd(nullptr, &p, ok.data(), ok.size(), &a), 0u);
    EXPECT_EQ(a.m_sw, 0x9000);
    EXPECT_EQ(a.m_inLen, 0u);
    EXPECT_EQ(codec.unwrapCmd(nullptr, &p, ok.data(), 1, &a), COSRet::RECEIVE_DATA_INVALID);
    CmdSet_BinStream empty;
    // An empty stream wraps to zero bytes, and an APDU header goes out as its own four bytes with
    // nothing added.
    EXPECT_EQ(wrap(codec, &p, empty), Bytes{});
    CmdSet_UKeyEx apdu;
    ASSERT_EQ(apdu.compose(0x00, 0xA4, 0x04, 0x00), 0u);
    EXPECT_EQ(wrap(codec, &p, apdu), hex("00A40400"));

    CmdProtocal_RUvodCryptStore store;
    size_t n = 8;
    // The crypt-store codec refuses a plain byte stream as unsupported and a null set as a bad
    // argument.
    EXPECT_EQ(store.wrapCmd(nullptr, nullptr, &empty, nullptr, &n), COSRet::PROTOCOL_CMDSET_UNSUPPORT);
    EXPECT_EQ(store.wrapCmd(nullptr, nullptr, nullptr, nullptr, &n), COSRet::ARGUMENTBAD);
}

TEST(Q9D4Codec, CommandFrame) {
    CmdProtocal_Q9D4Dravik codec;
    ProtocalParam_Q9D4Dravik p;
    p.tag = 0x1234;
    const uint8_t d[3] = {0xAA, 0xBB, 0xCC};
    CmdSet_BinStream s;
    ASSERT_EQ(s.compose(d, sizeof d), 0u);
    const Bytes f = wrap(codec, &p, s);
    ASSERT_EQ(f.size(), 8192u);
    // The 12-byte header holds the magic, tag 1234, 7004, length 0003 and the checksum. The
    // checksum is the complement of the byte sum of every other header and data byte: that sum is
    // 0x040D, so it is ~0x040D = 0xFBF2. The frame is then zero-padded to 8192.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 15), cat(Bytes{'S', 'A', 'F', 'E'}, hex("1234 7004 0003 FBF2 AABBCC")));
    EXPECT_EQ(Bytes(f.begin() + 15, f.end()), Bytes(8192 - 15, 0));

    ProtocalParam_Q9D4DravikCustom custom;
    custom.tag = 0x1234;
    const Bytes g = wrap(codec, &custom, s);
    // The custom parameter changes only the second byte of that field, 04 to 05.
    EXPECT_EQ(g[6], 0x70);
    EXPECT_EQ(g[7], 0x05);

    // 8180 data bytes fill one unit exactly; one more takes two.
    Bytes big(8180, 0x01);
    // 8192 minus the 12 header bytes leaves 8180 for data, so 8181 bytes round up to two 8192-byte
    // units.
    ASSERT_EQ(s.compose(big.data(), big.size()), 0u);
    EXPECT_EQ(wrap(codec, &p, s).size(), 8192u);
    big.push_back(0x01);
    ASSERT_EQ(s.compose(big.data(), big.size()), 0u);
    EXPECT_EQ(wrap(codec, &p, s).size(), 16384u);

    // Empty input sums to 0, whose 16-bit complement is 0xFFFF, in both overloads.
    EXPECT_EQ(CmdProtocal_Q9D4Dravik::calc_checksum(nullptr, 0, false), 0xFFFF);
    EXPECT_EQ(CmdProtocal_Q9D4Dravik::calc_checksum(Bytes{}, true), 0xFFFF);
}

TEST(Q9D4Codec, AnswerRules) {
    CmdProtocal_Q9D4Dravik codec;
    ProtocalParam_Q9D4Dravik p;
    p.tag = 0x0102;
    struct Case {
        const char* name;
        bool apdu;
        Bytes answer;
        uint32_t code;
    };
    using famtest::q9d4Answer;
    // Each APDU case ignores the tag, but a stream answer must echo p.tag. An APDU answer needs
    // two data bytes for its status word. Statuses 1 to 6 map to their own codes, and a flipped
    // checksum bit gives DEV_CHECKDATA_FAIL. A wrong magic is refused, and so are 11 bytes, one
    // short of the header.
    const Case cases[] = {
        {"apdu ok", true, q9d4Answer(0x0102, 0, hex("9000")), 0u},
        {"apdu, foreign tag accepted", true, q9d4Answer(0x7777, 0, hex("9000")), 0u},
        {"stream, foreign tag", false, q9d4Answer(0x7777, 0, hex("01")), COSRet::RECEIVE_DATA_INVALID},
        {"apdu L=1", true, q9d4Answer(0x0102, 0, hex("90")), COSRet::RECEIVE_DATA_INVALID},
        {"status 1", true, q9d4Answer(0x0102, 1, {}), COSRet::COMMAND_INVALID},
        {"status 2", true, q9d4Answer(0x0102, 2, {}), COSRet::DEV_TIMEOUT},
        {"status 3", true, q9d4Answer(0x0102, 3, {}), COSRet::COMMUNICATE_FAIL},
        {"status 4", true, q9d4Answer(0x0102, 4, {}), COSRet::DEV_BUSY},
        {"status 5", true, q9d4Answer(0x0102, 5, {}), COSRet::APDU_CASE_INVALID},
        {"status 6", true, q9d4Answer(0x0102, 6, {}), COSRet::UNKOWN},
        {"checksum", true, q9d4Answer(0x0102, 0, hex("9000"), true), COSRet::DEV_CHECKDATA_FAIL},
        {"not EFAS", true, hex("53414645 0102 0000 0002 0000 9000"), COSRet::RECEIVE_DATA_INVALID},
        {"11 bytes", true, hex("45464153 0102 0000 0002 00"), COSRet::RECEIVE_DATA_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CmdSet_UKeyEx a;
        CmdSet_BinStream b;
        // Each case reads into either the APDU set or the byte-stream set, both through the CmdSet
        // interface.
        CmdSet& ans = c.apdu ? static_cast<CmdSet&>(a) : static_cast<CmdSet&>(b);
        ASSERT_EQ(ans.resetInData(), 0u);
        EXPECT_EQ(codec.unwrapCmd(nullptr, &p, c.answer.data(), c.answer.size(), &ans), c.code);
    }
    // A length past the bytes received.
    Bytes lying = q9d4Answer(0x0102, 0, hex("019000"));
    // The checksum was set before the pop, so the header still claims three data bytes while only
    // two remain.
    lying.pop_back();
    CmdSet_UKeyEx a;
    ASSERT_EQ(a.resetInData(), 0u);
    EXPECT_EQ(codec.unwrapCmd(nullptr, &p, lying.data(), lying.size(), &a), COSRet::RECEIVE_DATA_INVALID);
    const Bytes ok = q9d4Answer(0x0102, 0, hex("0A0B 6A82"));
    // For an APDU set the last two data bytes become m_sw, and only the bytes before them stay as
    // data.
    ASSERT_EQ(codec.unwrapCmd(nullptr, &p, ok.data(), ok.size(), &a), 0u);
    EXPECT_EQ(a.m_sw, 0x6A82);
    EXPECT_EQ(Bytes(a.m_inData, a.m_inData + a.m_inLen), hex("0A0B"));
}

}  // namespace
