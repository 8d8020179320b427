// Command sets: APDU serialisation of every form and case, the output-size
// contract, compose refusals and answer-buffer handling.
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "COSCommon.h"
#include "CmdSet.h"

namespace {
using Bytes = std::vector<uint8_t>;

// H = CLA INS P1 P2 of every vector below.
const Bytes kH = {0x80, 0xCA, 0x01, 0x02};
const Bytes kTwo = {0xD1, 0xD2};

// Appends each part in order into one vector, so cat({kH, {0x00}}) gives the five bytes 80 CA 01
// 02 00.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fills n bytes with the pattern i*7+1 cut to 8 bits, so body(2) is {0x01, 0x08}. That is why the
// rows for Le 256 and 65536 spell their two data bytes as 0x01 0x08. For 300 bytes the values
// wrap: index 37 gives 260, stored as 0x04.
Bytes body(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// Returns a new object of the APDU class that bears the given kind name, or nullptr for any other
// name; the table test stops a row on nullptr through ASSERT_NE.
std::unique_ptr<CmdSet_APDU> makeApdu(const std::string& name) {
    if (name == CMDSET_NAME_UKEY) return std::make_unique<CmdSet_UKey>();
    if (name == CMDSET_NAME_UKEYEX) return std::make_unique<CmdSet_UKeyEx>();
    if (name == CMDSET_NAME_UKEYEX2) return std::make_unique<CmdSet_UKeyEx2>();
    if (name == CMDSET_NAME_UKEYEX_LITTLEENDIAN) return std::make_unique<CmdSet_UKeyEx_LittleEndian>();
    if (name == CMDSET_NAME_UARTUKEYEX) return std::make_unique<CmdSet_UartUKeyEx>();
    return nullptr;
}

// One table row: the kind name, the APDU case 1 to 4, the body length, the Le value and the exact
// bytes that serialize must produce.
struct ApduCase {
    const char* kind;
    int apduCase;
    size_t dataLen;  // case 3/4
    size_t le;       // case 2/4
    Bytes expected;  // filled below; the body is body(dataLen)
};

// Chooses the compose overload from the case number: 1 is the header alone, 2 adds Le, 3 adds
// data, 4 adds data and Le. A failed ASSERT here returns only from this helper, so the calling
// test goes on with its own checks.
void composeCase(CmdSet_APDU& s, int c, const Bytes& d, size_t le) {
    // An empty body is passed as a null pointer rather than d.data(), so a case 3 with no data
    // reaches compose as (null, 0).
    const uint8_t* data = d.empty() ? nullptr : d.data();
    switch (c) {
        case 1: ASSERT_EQ(COSRet::OK, s.compose(kH[0], kH[1], kH[2], kH[3])); break;
        case 2: ASSERT_EQ(COSRet::OK, s.compose(kH[0], kH[1], kH[2], kH[3], le)); break;
        case 3: ASSERT_EQ(COSRet::OK, s.compose(kH[0], kH[1], kH[2], kH[3], data, d.size())); break;
        case 4: ASSERT_EQ(COSRet::OK, s.compose(kH[0], kH[1], kH[2], kH[3], data, d.size(), le)); break;
    }
}

// Expected wire bytes for each form. Short form: one byte each for Lc and Le. UKeyEx and
// UartUKeyEx: a 0x00 marker, then two big-endian bytes for Lc; Le is two bytes after the data, led
// by the marker only when there is no data. Ex2 drops the marker. The little-endian form keeps the
// marker but writes the low byte first. Worked: 300 is 0x012C, giving 00 01 2C, then 01 2C, then
// 00 2C 01.
std::vector<ApduCase> apduTable() {
    // Built once and shared by several rows. 300 does not fit the short form's one-byte Lc, so
    // only the extended forms use it.
    const Bytes b300 = body(300);
    return {
        // short form
        {CMDSET_NAME_UKEY, 1, 0, 0, kH},
        {CMDSET_NAME_UKEY, 2, 0, 0, cat({kH, {0x00}})},
        {CMDSET_NAME_UKEY, 2, 0, 0xFF, cat({kH, {0xFF}})},
        {CMDSET_NAME_UKEY, 3, 2, 0, cat({kH, {0x02}, body(2)})},
        {CMDSET_NAME_UKEY, 4, 2, 0x10, cat({kH, {0x02}, body(2), {0x10}})},
        // extended (ISO 7816-4)
        {CMDSET_NAME_UKEYEX, 1, 0, 0, kH},
        {CMDSET_NAME_UKEYEX, 2, 0, 0, cat({kH, {0x00, 0x00, 0x00}})},
        {CMDSET_NAME_UKEYEX, 2, 0, 0x1234, cat({kH, {0x00, 0x12, 0x34}})},
        {CMDSET_NAME_UKEYEX, 3, 300, 0, cat({kH, {0x00, 0x01, 0x2C}, b300})},
        {CMDSET_NAME_UKEYEX, 3, 2, 0, cat({kH, {0x00, 0x00, 0x02}, body(2)})},
        {CMDSET_NAME_UKEYEX, 4, 2, 0x10, cat({kH, {0x00, 0x00, 0x02}, body(2), {0x00, 0x10}})},
        {CMDSET_NAME_UARTUKEYEX, 1, 0, 0, kH},
        {CMDSET_NAME_UARTUKEYEX, 2, 0, 0x0100, cat({kH, {0x00, 0x01, 0x00}})},
        {CMDSET_NAME_UARTUKEYEX, 3, 300, 0, cat({kH, {0x00, 0x01, 0x2C}, b300})},
        {CMDSET_NAME_UARTUKEYEX, 4, 300, 0xFFFF, cat({kH, {0x00, 0x01, 0x2C}, b300, {0xFF, 0xFF}})},
        // no marker byte, big-endian
        {CMDSET_NAME_UKEYEX2, 1, 0, 0, kH},
        {CMDSET_NAME_UKEYEX2, 2, 0, 0x0102, cat({kH, {0x01, 0x02}})},
        {CMDSET_NAME_UKEYEX2, 3, 300, 0, cat({kH, {0x01, 0x2C}, b300})},
        {CMDSET_NAME_UKEYEX2, 4, 2, 0x10, cat({kH, {0x00, 0x02}, body(2), {0x00, 0x10}})},
        // little-endian
        {CMDSET_NAME_UKEYEX_LITTLEENDIAN, 1, 0, 0, kH},
        {CMDSET_NAME_UKEYEX_LITTLEENDIAN, 2, 0, 0x0102, cat({kH, {0x00, 0x02, 0x01}})},
        {CMDSET_NAME_UKEYEX_LITTLEENDIAN, 3, 300, 0, cat({kH, {0x00, 0x2C, 0x01}, b300})},
        {CMDSET_NAME_UKEYEX_LITTLEENDIAN, 4, 2, 0x1234, cat({kH, {0x00, 0x02, 0x00}, body(2), {0x34, 0x12}})},
        // The largest Le of each form goes out as zeros (ISO 7816-4: 256 in
        // the short form, 65536 in the extended forms).
        {CMDSET_NAME_UKEY, 2, 0, 256, {0x80, 0xCA, 0x01, 0x02, 0x00}},
        {CMDSET_NAME_UKEY, 4, 2, 256, {0x80, 0xCA, 0x01, 0x02, 0x02, 0x01, 0x08, 0x00}},
        {CMDSET_NAME_UKEYEX, 2, 0, 65536, {0x80, 0xCA, 0x01, 0x02, 0x00, 0x00, 0x00}},
        {CMDSET_NAME_UKEYEX, 4, 2, 65536, {0x80, 0xCA, 0x01, 0x02, 0x00, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00}},
        {CMDSET_NAME_UARTUKEYEX, 2, 0, 65536, {0x80, 0xCA, 0x01, 0x02, 0x00, 0x00, 0x00}},
        {CMDSET_NAME_UKEYEX2, 2, 0, 65536, {0x80, 0xCA, 0x01, 0x02, 0x00, 0x00}},
        {CMDSET_NAME_UKEYEX2, 4, 2, 65536, {0x80, 0xCA, 0x01, 0x02, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00}},
        {CMDSET_NAME_UKEYEX_LITTLEENDIAN, 2, 0, 65536, {0x80, 0xCA, 0x01, 0x02, 0x00, 0x00, 0x00}},
    };
}

// For each row: compose, check the stored case, ask for the size with a null buffer, then write
// through a base reference recovered by asAPDU. Finally it checks that a buffer one byte short is
// refused and that an exact-size buffer is enough.
TEST(CmdSetApdu, FormsAndCasesSerialiseAsDocumented) {
    for (const ApduCase& tc : apduTable()) {
        SCOPED_TRACE(std::string(tc.kind) + " case " + std::to_string(tc.apduCase) + " lc " +
                     std::to_string(tc.dataLen) + " le " + std::to_string(tc.le));
        auto set = makeApdu(tc.kind);
        ASSERT_NE(nullptr, set);
        EXPECT_EQ(tc.kind, set->getName());
        const Bytes d = body(tc.dataLen);
        composeCase(*set, tc.apduCase, d, tc.le);
        // compose records the case it was called with in m_case, and serialize picks the layout
        // from it.
        EXPECT_EQ(static_cast<uint32_t>(tc.apduCase), set->m_case);

        // Size query, then the bytes through the virtual slot.
        size_t len = 12345;
        // With a null output buffer, serialize only reports the needed size in len. The starting
        // value 12345 shows that len is overwritten rather than taken as a capacity.
        ASSERT_EQ(COSRet::OK, set->serialize(nullptr, &len));
        EXPECT_EQ(tc.expected.size(), len);
        // The buffer is 8 bytes larger than needed and filled with 0xEE, so ioLen on return must
        // be the count written, not the capacity passed in.
        Bytes out(len + 8, 0xEE);
        size_t ioLen = out.size();
        // Going down to the base and back through asAPDU must yield the same object pointer that
        // makeApdu returned.
        const CmdSet& base = *set;
        const CmdSet_APDU* apdu = CmdSet_APDU::asAPDU(&base);
        ASSERT_EQ(set.get(), apdu);
        ASSERT_EQ(COSRet::OK, apdu->serialize(out.data(), &ioLen));
        ASSERT_EQ(tc.expected.size(), ioLen);
        out.resize(ioLen);
        EXPECT_EQ(tc.expected, out);

        // One byte short: refused, length left as the caller set it.
        if (!tc.expected.empty()) {
            // The short buffer is filled with 0xEE so the comparison below proves that a refused
            // serialize writes nothing into it.
            Bytes small(tc.expected.size() - 1, 0xEE);
            size_t smallLen = small.size();
            EXPECT_EQ(COSRet::BUFFER_TOO_SMALL, set->serialize(small.data(), &smallLen));
            EXPECT_EQ(tc.expected.size() - 1, smallLen);
            EXPECT_EQ(Bytes(tc.expected.size() - 1, 0xEE), small);
        }
        // Exact buffer is enough.
        Bytes exact(tc.expected.size());
        // A capacity equal to the expected size must succeed; the size check allows an exact fit,
        // not only a larger one.
        size_t exactLen = exact.size();
        EXPECT_EQ(COSRet::OK, set->serialize(exact.data(), &exactLen));
        EXPECT_EQ(tc.expected, exact);
    }
}

// Each APDU kind refuses serialize with APDU_CASE_INVALID before any compose, both when writing
// and when only sizing. In both cases it leaves len at the caller's 16.
TEST(CmdSetApdu, NeverComposedAndBadArgumentsAreRefused) {
    for (const char* kind : {CMDSET_NAME_UKEY, CMDSET_NAME_UKEYEX, CMDSET_NAME_UKEYEX2,
                             CMDSET_NAME_UKEYEX_LITTLEENDIAN, CMDSET_NAME_UARTUKEYEX}) {
        SCOPED_TRACE(kind);
        auto set = makeApdu(kind);
        uint8_t out[16];
        size_t len = sizeof(out);
        EXPECT_EQ(COSRet::APDU_CASE_INVALID, set->serialize(out, &len));
        EXPECT_EQ(COSRet::APDU_CASE_INVALID, set->serialize(nullptr, &len));
        EXPECT_EQ(sizeof(out), len);
        // A valid case 1 is composed first, so the two refusals that follow come from the null
        // length pointer alone.
        set->compose(1, 2, 3, 4);
        EXPECT_EQ(COSRet::ARGUMENTBAD, set->serialize(out, nullptr));
        EXPECT_EQ(COSRet::ARGUMENTBAD, set->serialize(nullptr, nullptr));
        // m_case is set directly to a value that no compose overload produces, and serialize
        // refuses it like the uncomposed state.
        set->m_case = 5;
        EXPECT_EQ(COSRet::APDU_CASE_INVALID, set->serialize(out, &len));
    }
}

// Boundaries of each length field. The short form takes Lc up to 255 and Le up to 256, with 256
// sent as 00. The extended forms take Lc up to 65535 and Le up to 65536. One past each limit gives
// DATA_LEN_ERROR.
TEST(CmdSetApdu, LengthsTooLargeForTheirFieldAreRefused) {
    struct Row {
        const char* kind;
        int apduCase;
        size_t dataLen;
        size_t le;
        uint32_t expected;
    };
    const Row rows[] = {
        {CMDSET_NAME_UKEY, 3, 255, 0, COSRet::OK},
        {CMDSET_NAME_UKEY, 3, 256, 0, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UKEY, 2, 0, 255, COSRet::OK},
        {CMDSET_NAME_UKEY, 2, 0, 256, COSRet::OK},
        {CMDSET_NAME_UKEY, 2, 0, 257, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UKEY, 4, 10, 256, COSRet::OK},
        {CMDSET_NAME_UKEY, 4, 10, 257, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UKEY, 4, 256, 1, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UKEYEX, 3, 65535, 0, COSRet::OK},
        {CMDSET_NAME_UKEYEX, 3, 65536, 0, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UKEYEX, 2, 0, 65536, COSRet::OK},
        {CMDSET_NAME_UKEYEX, 2, 0, 65537, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UKEYEX2, 4, 65536, 0, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UKEYEX2, 4, 1, 65536, COSRet::OK},
        {CMDSET_NAME_UKEYEX2, 4, 1, 65537, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UKEYEX_LITTLEENDIAN, 3, 65536, 0, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UKEYEX_LITTLEENDIAN, 2, 0, 65537, COSRet::DATA_LEN_ERROR},
        {CMDSET_NAME_UARTUKEYEX, 2, 0, 65536, COSRet::OK},
        {CMDSET_NAME_UARTUKEYEX, 2, 0, 65537, COSRet::DATA_LEN_ERROR},
        // Case 1 and 3 never look at Le, case 1 and 2 never at Lc.
        {CMDSET_NAME_UKEY, 1, 0, 0, COSRet::OK},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.kind) + " case " + std::to_string(r.apduCase));
        auto set = makeApdu(r.kind);
        const Bytes d = body(r.dataLen);
        composeCase(*set, r.apduCase, d, r.le);
        // len starts at 0 and must still be 0 after a refusal, so a refused serialize reports no
        // size.
        size_t len = 0;
        EXPECT_EQ(r.expected, set->serialize(nullptr, &len));
        if (r.expected != COSRet::OK) {
            EXPECT_EQ(0u, len);
        }
    }
    // Le is ignored where the case has none.
    CmdSet_UKey s;
    s.compose(1, 2, 3, 4, body(3).data(), 3);
    s.m_le = 1000;
    size_t len = 0;
    EXPECT_EQ(COSRet::OK, s.serialize(nullptr, &len));
    EXPECT_EQ(8u, len);
}

// UKeyEx accepts a null data pointer with length 3 and sends three zero bytes in its place.
// Traced: header 00 D6 00 00, Lc 00 00 03, data 00 00 00, Le 00 20, 12 bytes in all.
TEST(CmdSetApdu, NullDataIsSentAsZeros) {
    CmdSet_UKeyEx s;
    s.compose(0x00, 0xD6, 0x00, 0x00, nullptr, 3, 0x20);
    Bytes out(32, 0xEE);
    size_t len = out.size();
    ASSERT_EQ(COSRet::OK, s.serialize(out.data(), &len));
    out.resize(len);
    EXPECT_EQ((Bytes{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x20}), out);

    // Case 3 with no data at all keeps Lc = 0.
    CmdSet_UKeyEx e;
    // Case 3 with (null, 0) still writes the three-byte extended Lc, all zeros, for 7 bytes in
    // total.
    e.compose(1, 2, 3, 4, nullptr, 0);
    // len takes the size of the previous answer, 12, before out is refilled to 32. That still
    // covers the 7 bytes needed.
    len = out.size();
    out.assign(32, 0xEE);
    ASSERT_EQ(COSRet::OK, e.serialize(out.data(), &len));
    out.resize(len);
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0, 0, 0}), out);
}

// A later compose clears the data pointer, data length and Le left by an earlier one, so a
// header-only compose after a case 4 serialises to just the 4 header bytes.
TEST(CmdSetApdu, ComposeReplacesEarlierForm) {
    CmdSet_UKeyEx s;
    const Bytes d = body(4);
    s.compose(1, 2, 3, 4, d.data(), d.size(), 9);
    s.compose(5, 6, 7, 8);
    EXPECT_EQ(1u, s.m_case);
    EXPECT_EQ(nullptr, s.m_data);
    EXPECT_EQ(0u, s.m_dataLen);
    EXPECT_EQ(0u, s.m_le);
    size_t len = 0;
    ASSERT_EQ(COSRet::OK, s.serialize(nullptr, &len));
    EXPECT_EQ(4u, len);
    // The data is kept by pointer, not copied.
    s.compose(1, 2, 3, 4, d.data(), d.size());
    // Since only the pointer is stored, the caller's buffer must outlive every serialize call on
    // this set.
    EXPECT_EQ(d.data(), s.m_data);
}

// asAPDU decides by the object's real type, not its name. A plain CmdSet named like UKeyEx, the
// binary kinds and a null pointer all give nullptr. An Ex2 set comes back as itself and reports
// ApduForm::Ex2.
TEST(CmdSetApdu, AsApduRecognisesOnlyApduKinds) {
    CmdSet_BinStream bin;
    CmdSet_UKeyBin ukeyBin;
    CmdSet plainNamed(CMDSET_NAME_UKEYEX);  // right name, wrong type
    EXPECT_EQ(nullptr, CmdSet_APDU::asAPDU(static_cast<CmdSet*>(&bin)));
    EXPECT_EQ(nullptr, CmdSet_APDU::asAPDU(static_cast<CmdSet*>(&ukeyBin)));
    EXPECT_EQ(nullptr, CmdSet_APDU::asAPDU(&plainNamed));
    EXPECT_EQ(nullptr, CmdSet_APDU::asAPDU(static_cast<CmdSet*>(nullptr)));
    CmdSet_UKeyEx2 ex2;
    EXPECT_EQ(&ex2, CmdSet_APDU::asAPDU(static_cast<CmdSet*>(&ex2)));
    EXPECT_EQ(ApduForm::Ex2, ex2.form());
}

// Unlike the APDU kinds, UKeyBin copies the given bytes into m_apdu and serialises them unchanged.
// A short buffer is refused with the caller's length left alone, and a null pointer with a nonzero
// length is refused. (null, 0) is accepted and empties the stored copy.
TEST(CmdSetUKeyBin, CopiesAndSerialisesUnchanged) {
    CmdSet_UKeyBin s;
    EXPECT_EQ(CMDSET_NAME_UKEYBIN, s.getName());
    Bytes apdu = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    ASSERT_EQ(COSRet::OK, s.compose(apdu.data(), apdu.size()));
    const Bytes original = apdu;
    apdu[0] = 0xFF;  // the set keeps its own copy
    size_t len = 0;
    ASSERT_EQ(COSRet::OK, s.serialize(nullptr, &len));
    EXPECT_EQ(original.size(), len);
    Bytes out(len);
    ASSERT_EQ(COSRet::OK, s.serialize(out.data(), &len));
    EXPECT_EQ(original, out);
    size_t shortLen = len - 1;
    EXPECT_EQ(COSRet::BUFFER_TOO_SMALL, s.serialize(out.data(), &shortLen));
    EXPECT_EQ(len - 1, shortLen);
    EXPECT_EQ(COSRet::ARGUMENTBAD, s.serialize(out.data(), nullptr));
    EXPECT_EQ(COSRet::ARGUMENTBAD, s.compose(nullptr, 3));
    EXPECT_EQ(COSRet::OK, s.compose(nullptr, 0));
    EXPECT_TRUE(s.m_apdu.empty());
}

// The shared output rule: a null length pointer is refused, and a null buffer reports the size. A
// capacity below the source size is refused with the length and the buffer left untouched; an
// adequate one gets the bytes copied.
TEST(CmdSetOutput, CopyOutContract) {
    const Bytes src = {1, 2, 3};
    size_t len = 99;
    EXPECT_EQ(COSRet::ARGUMENTBAD, CmdSet_CopyOut(src.data(), 3, nullptr, nullptr));
    EXPECT_EQ(COSRet::OK, CmdSet_CopyOut(src.data(), 3, nullptr, &len));
    EXPECT_EQ(3u, len);
    uint8_t out[3] = {0xEE, 0xEE, 0xEE};
    len = 2;
    EXPECT_EQ(COSRet::BUFFER_TOO_SMALL, CmdSet_CopyOut(src.data(), 3, out, &len));
    EXPECT_EQ(2u, len);
    EXPECT_EQ(0xEE, out[0]);
    len = 3;
    EXPECT_EQ(COSRet::OK, CmdSet_CopyOut(src.data(), 3, out, &len));
    EXPECT_EQ(src, Bytes(out, out + 3));
}

// --- compose refusals of the other kinds -----------------------------------
TEST(CmdSetCompose, DataPairRules) {
    // Each call below uses either this pair or a null pointer, with length 2 or 0.
    const uint8_t d[2] = {1, 2};
    using namespace COSRet;
    // Results for (data,2) (data,0) (null,2) (null,0): the command kinds want
    // data and length both present or both absent, the stream kinds refuse
    // only a length without data.
    const uint32_t pairRule[4] = {OK, ARGUMENTBAD, ARGUMENTBAD, OK};
    // Index order in both rule arrays matches the four calls in the loop below: (data,2),
    // (data,0), (null,2), (null,0).
    const uint32_t streamRule[4] = {OK, OK, ARGUMENTBAD, OK};
    struct Row {
        const char* what;
        // Each lambda builds a fresh set per call, so one call's stored state cannot change the
        // next call's result.
        uint32_t (*call)(const uint8_t* data, size_t len);
        const uint32_t* rule;
    };
    // The KVZ row passes a null parameter pointer with length 5 in every call. Its (data,2) result
    // must still be OK, so that parameter pair is not refused the way a null data pointer with a
    // length is.
    const Row rows[] = {
        {"SModule", [](const uint8_t* p, size_t n) { CmdSet_SModule s; return s.compose(0x11, p, n); }, pairRule},
        {"Morvel", [](const uint8_t* p, size_t n) { CmdSet_Morvel s; return s.compose(0x11, p, n); }, pairRule},
        {"Simplest", [](const uint8_t* p, size_t n) { CmdSet_Simplest s; return s.compose(0x11, p, n); }, pairRule},
        {"Reader", [](const uint8_t* p, size_t n) { CmdSet_Reader s; return s.compose(1, 2, 3, p, n); }, pairRule},
        {"BinStream", [](const uint8_t* p, size_t n) { CmdSet_BinStream s; return s.compose(p, n); }, streamRule},
        {"PureBinStream", [](const uint8_t* p, size_t n) { CmdSet_PureBinStream s; return s.compose(p, n); },
         streamRule},
        {"SModuleBin", [](const uint8_t* p, size_t n) { CmdSet_SModuleBin s; return s.compose(p, n); }, streamRule},
        {"LockModuleBin", [](const uint8_t* p, size_t n) { CmdSet_LockModuleBin s; return s.compose(p, n); },
         streamRule},
        {"WDLTextCmd", [](const uint8_t* p, size_t n) { CmdSet_WDLTextCmd s; return s.compose(p, n); }, streamRule},
        {"WDLBinCmd", [](const uint8_t* p, size_t n) { CmdSet_WDLBinCmd s; return s.compose(p, n); }, streamRule},
        {"KVZ", [](const uint8_t* p, size_t n) { CmdSet_KVZ s; return s.compose(1, nullptr, 5, p, n); },
         streamRule},
    };
    // Runs the four pointer and length combinations through every kind and compares each result
    // against that kind's rule array.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.rule[0], row.call(d, 2));
        EXPECT_EQ(row.rule[1], row.call(d, 0));
        EXPECT_EQ(row.rule[2], row.call(nullptr, 2));
        EXPECT_EQ(row.rule[3], row.call(nullptr, 0));
    }
}

// SModule, Reader and KVZ keep the caller's pointers as given, with no copy.
TEST(CmdSetCompose, StoresPointersWithoutCopying) {
    const uint8_t d[3] = {1, 2, 3};
    CmdSet_SModule m;
    ASSERT_EQ(COSRet::OK, m.compose(0x42, d, 3));
    EXPECT_EQ(0x42, m.m_cmd);
    EXPECT_EQ(d, m.m_data);
    EXPECT_EQ(3u, m.m_dataLen);
    // A refused compose leaves the set as it was.
    EXPECT_EQ(COSRet::ARGUMENTBAD, m.compose(0x43, nullptr, 1));
    // The refused compose with (null, 1) left both the command and the data pointer from the
    // earlier successful call.
    EXPECT_EQ(0x42, m.m_cmd);
    EXPECT_EQ(d, m.m_data);

    // Reader stores command, slot and parameter as separate fields, plus the data pointer.
    CmdSet_Reader r;
    ASSERT_EQ(COSRet::OK, r.compose(0x10, 1, 0x20, d, 3));
    EXPECT_EQ(0x10, r.m_cmd);
    EXPECT_EQ(1, r.m_slot);
    EXPECT_EQ(0x20, r.m_param);
    EXPECT_EQ(d, r.m_data);

    CmdSet_KVZ k;
    // Parameters and data may overlap: d with length 2 and d+1 with length 2 share d[1]. The
    // stored pointers equal the passed ones, which shows no copy is made.
    ASSERT_EQ(COSRet::OK, k.compose(7, d, 2, d + 1, 2));
    EXPECT_EQ(7, k.m_cmd);
    EXPECT_EQ(d, k.m_params);
    EXPECT_EQ(2u, k.m_paramsLen);
    EXPECT_EQ(d + 1, k.m_data);
}

// m_mode records which compose overload was used last. It starts at 0; command with data sets 1,
// command with length only sets 2, and command alone sets 3.
TEST(CmdSetCompose, SimplestModes) {
    CmdSet_Simplest s;
    EXPECT_EQ(0, s.m_mode);
    const uint8_t d[1] = {9};
    ASSERT_EQ(COSRet::OK, s.compose(0x01, d, 1));
    EXPECT_EQ(1, s.m_mode);
    // The cast selects the length-only overload. That overload keeps the length but no data
    // pointer.
    ASSERT_EQ(COSRet::OK, s.compose(0x02, static_cast<size_t>(0x1234)));
    EXPECT_EQ(2, s.m_mode);
    EXPECT_EQ(0x1234u, s.m_dataLen);
    EXPECT_EQ(nullptr, s.m_data);
    ASSERT_EQ(COSRet::OK, s.compose(0x03));
    EXPECT_EQ(3, s.m_mode);
    EXPECT_EQ(0x03, s.m_cmd);
    EXPECT_EQ(0u, s.m_dataLen);
}

// compose_package refuses a null address but copies the 4 address bytes and the content into the
// set. Changing d afterwards leaves m_content as {1, 2, 3}.
TEST(CmdSetLockModule, ComposePackageCopiesContent) {
    CmdSet_LockModule s;
    EXPECT_EQ(CMDSET_NAME_LOCKMODULE, s.getName());
    const uint8_t addr[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    uint8_t d[3] = {1, 2, 3};
    EXPECT_EQ(COSRet::ARGUMENTBAD, s.compose_package(CmdSet_LockModule::PACKAGE_CMD, nullptr, 1, d, 3));
    ASSERT_EQ(COSRet::OK, s.compose_package(CmdSet_LockModule::PACKAGE_CMD, addr, 0x29, d, 3));
    d[0] = 0x77;
    EXPECT_EQ(CmdSet_LockModule::PACKAGE_CMD, s.m_packageType);
    EXPECT_EQ(Bytes(addr, addr + 4), Bytes(s.m_address, s.m_address + 4));
    EXPECT_EQ(0x29, s.m_cmd);
    EXPECT_EQ((Bytes{1, 2, 3}), s.m_content);
    // Length 0 empties the content even with a data pointer.
    ASSERT_EQ(COSRet::OK, s.compose_package(CmdSet_LockModule::PACKAGE_ACK, addr, 0, d, 0));
    EXPECT_TRUE(s.m_content.empty());
    EXPECT_EQ(CmdSet_LockModule::PACKAGE_ACK, s.m_packageType);
    // A null data pointer with length 5 is accepted here and also leaves the content empty. This
    // is unlike the APDU kinds, which send zeros for a null pointer.
    ASSERT_EQ(COSRet::OK, s.compose_package(CmdSet_LockModule::PACKAGE_DATA, addr, 0, nullptr, 5));
    EXPECT_TRUE(s.m_content.empty());
    // The package type values are pinned at 1 to 4, in the order CMD, DATA, LAST, ACK.
    EXPECT_EQ(1u, CmdSet_LockModule::PACKAGE_CMD);
    EXPECT_EQ(2u, CmdSet_LockModule::PACKAGE_DATA);
    EXPECT_EQ(3u, CmdSet_LockModule::PACKAGE_LAST);
    EXPECT_EQ(4u, CmdSet_LockModule::PACKAGE_ACK);
}

// --- names and the answer buffer --------------------------------------------
TEST(CmdSetBase, EveryKindHasItsName) {
    // Each of the 18 kinds with its exact name. isNamed must match the whole name, so the shared
    // prefix "CMDSET_" matches none of them. A fresh set has no answer buffer: length 0 and a null
    // pointer.
    std::vector<std::pair<std::unique_ptr<CmdSet>, const char*>> kinds;
    kinds.emplace_back(std::make_unique<CmdSet_Morvel>(), "CMDSET_MORVEL");
    kinds.emplace_back(std::make_unique<CmdSet_BinStream>(), "CMDSET_BINSTREAM");
    kinds.emplace_back(std::make_unique<CmdSet_PureBinStream>(), "CMDSET_PUREBINSTREAM");
    kinds.emplace_back(std::make_unique<CmdSet_SModule>(), "CMDSET_SMODULE");
    kinds.emplace_back(std::make_unique<CmdSet_SModuleBin>(), "CMDSET_SMODULEBIN");
    kinds.emplace_back(std::make_unique<CmdSet_LockModule>(), "CMDSET_LOCKMODULE");
    kinds.emplace_back(std::make_unique<CmdSet_LockModuleBin>(), "CMDSET_LOCKMODULEBIN");
    kinds.emplace_back(std::make_unique<CmdSet_Simplest>(), "CMDSET_SIMPLEST");
    kinds.emplace_back(std::make_unique<CmdSet_KVZ>(), "CMDSET_KVZ");
    kinds.emplace_back(std::make_unique<CmdSet_Reader>(), "CMDSET_READER");
    kinds.emplace_back(std::make_unique<CmdSet_WDLTextCmd>(), "CMDSET_WDLTEXTCMD");
    kinds.emplace_back(std::make_unique<CmdSet_WDLBinCmd>(), "CMDSET_WDLBINCMD");
    kinds.emplace_back(std::make_unique<CmdSet_UKey>(), "CMDSET_UKEY");
    kinds.emplace_back(std::make_unique<CmdSet_UKeyEx>(), "CMDSET_UKEYEX");
    kinds.emplace_back(std::make_unique<CmdSet_UKeyEx2>(), "CMDSET_UKEYEX2");
    kinds.emplace_back(std::make_unique<CmdSet_UKeyEx_LittleEndian>(), "CMDSET_UKEYEX_LITTLEENDIAN");
    kinds.emplace_back(std::make_unique<CmdSet_UartUKeyEx>(), "CMDSET_UARTUKEYEX");
    kinds.emplace_back(std::make_unique<CmdSet_UKeyBin>(), "CMDSET_UKEYBIN");
    // The count guards the list itself, so a kind dropped from the entries above fails here.
    ASSERT_EQ(18u, kinds.size());
    for (auto& k : kinds) {
        EXPECT_EQ(k.second, k.first->getName());
        EXPECT_TRUE(k.first->isNamed(k.second));
        EXPECT_FALSE(k.first->isNamed("CMDSET_"));
        EXPECT_EQ(0u, k.first->m_inLen);
        EXPECT_EQ(nullptr, k.first->m_inData);
    }
}

// The kind tag a codec reads: the kind's own class sets it; a bare set that
// bears a kind's name gets the kind from the name but is no object of the
// kind's class (a codec checks it before taking it as one).
TEST(CmdSetBase, KindTagFollowsTheName) {
    // For each kind's own class the kind tag and ownClass agree. CmdSet_KindOf maps the name to
    // the same tag, and a bare CmdSet built with that name gets the tag but reports ownClass
    // false.
    const struct {
        std::unique_ptr<CmdSet> set;
        CmdSetKind kind;
    } own[] = {{std::make_unique<CmdSet_SModule>(), CmdSetKind::SModule},
               {std::make_unique<CmdSet_SModuleBin>(), CmdSetKind::SModuleBin},
               {std::make_unique<CmdSet_PureBinStream>(), CmdSetKind::PureBinStream},
               {std::make_unique<CmdSet_LockModule>(), CmdSetKind::LockModule},
               {std::make_unique<CmdSet_KVZ>(), CmdSetKind::KVZ},
               {std::make_unique<CmdSet_Reader>(), CmdSetKind::Reader},
               {std::make_unique<CmdSet_UKeyEx_LittleEndian>(), CmdSetKind::UKeyExLittleEndian},
               {std::make_unique<CmdSet_UartUKeyEx>(), CmdSetKind::UartUKeyEx},
               {std::make_unique<CmdSet_UKeyBin>(), CmdSetKind::UKeyBin}};
    for (const auto& c : own) {
        EXPECT_EQ(c.kind, c.set->kind()) << c.set->getName();
        EXPECT_TRUE(c.set->ownClass()) << c.set->getName();
        EXPECT_EQ(c.kind, CmdSet_KindOf(c.set->getName()));
        CmdSet bare(c.set->getName());
        EXPECT_EQ(c.kind, bare.kind()) << c.set->getName();
        EXPECT_FALSE(bare.ownClass()) << c.set->getName();
    }
    // Name matching is exact: a trailing space gives Other, as does an empty name.
    EXPECT_EQ(CmdSetKind::Other, CmdSet("CMDSET_SMODULE ").kind());
    EXPECT_EQ(CmdSetKind::Other, CmdSet_KindOf(""));
}

// The first resetInData allocates a 102400-byte answer buffer. Later calls keep the same pointer
// and restore m_inLen to the full capacity, for example from 7 back to 102400.
TEST(CmdSetBase, ResetInDataMakesBufferOnce) {
    CmdSet_SModule s;
    ASSERT_EQ(COSRet::OK, s.resetInData());
    uint8_t* first = s.m_inData;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(102400u, s.m_inLen);
    s.m_inLen = 7;
    ASSERT_EQ(COSRet::OK, s.resetInData());
    EXPECT_EQ(first, s.m_inData);
    EXPECT_EQ(102400u, s.m_inLen);
    // The last index, 102399, lies inside the buffer.
    first[102399] = 1;  // whole capacity is usable
}

// Without a buffer, storeInData records only the length. With one, m_inLen acts as the capacity: 9
// is below 10 and is refused with m_inLen kept at 9, while 10 fits, copies the answer and sets
// m_inLen to the stored length.
TEST(CmdSetBase, StoreInDataFollowsCapacity) {
    const Bytes answer = body(10);
    CmdSet_BinStream s;
    // No buffer: only the length.
    EXPECT_EQ(COSRet::OK, s.storeInData(answer.data(), answer.size()));
    EXPECT_EQ(10u, s.m_inLen);
    EXPECT_EQ(nullptr, s.m_inData);

    s.resetInData();
    s.m_inLen = 9;
    EXPECT_EQ(COSRet::BUFFER_TOO_SMALL, s.storeInData(answer.data(), answer.size()));
    EXPECT_EQ(9u, s.m_inLen);
    s.m_inLen = 10;
    ASSERT_EQ(COSRet::OK, s.storeInData(answer.data(), answer.size()));
    EXPECT_EQ(10u, s.m_inLen);
    EXPECT_EQ(answer, Bytes(s.m_inData, s.m_inData + 10));
    // Never beyond the buffer, whatever m_inLen says.
    s.m_inLen = 200000;
    // Even with m_inLen raised to 200000, a store of 102401 bytes is refused, because the real
    // buffer holds 102400.
    EXPECT_EQ(COSRet::BUFFER_TOO_SMALL, s.storeInData(nullptr, 102401));
    s.resetInData();
    // After resetInData restores the capacity, an empty store succeeds and sets m_inLen to 0.
    EXPECT_EQ(COSRet::OK, s.storeInData(nullptr, 0));
    EXPECT_EQ(0u, s.m_inLen);
}

// Copy and move are both refused so that no two sets end up sharing one answer buffer.
static_assert(!std::is_copy_constructible<CmdSet>::value, "sets own their answer buffer");
static_assert(!std::is_copy_assignable<CmdSet_UKeyEx>::value, "sets own their answer buffer");
static_assert(!std::is_copy_constructible<CmdSet_LockModule>::value, "sets own their answer buffer");
static_assert(!std::is_move_constructible<CmdSet_UKeyBin>::value, "sets own their answer buffer");
// The virtual destructor lets the unique_ptr<CmdSet> entries above delete each derived kind
// through the base.
static_assert(std::has_virtual_destructor<CmdSet>::value, "sets are deleted through the base");
}  // namespace
