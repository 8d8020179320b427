// Feature decoding of the fingerprint modules and the multi-card device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "COSCommon.h"
#include "COSFeature_FPModule.h"
#include "COSFeature_USBMultiCard.h"

namespace {

// Flags as a string: S L D 2 P 4 (4: all five level-four flags).
std::string flags(const COSFeature_FPModule& f) {
    // Builds one string from the decoded flags so a single comparison checks them all. The five
    // level-four flags are summed as bools (0 or 1 each) and show as '4' only when all five are
    // set; a partial set shows '?' so it can never match an expected string.
    std::string s;
    if (f.secureChannel) s += 'S';
    if (f.listVerify) s += 'L';
    if (f.deviceCheck) s += 'D';
    if (f.levelTwoFeature) s += '2';
    if (f.pidFromModule) s += 'P';
    int four = f.levelFourFeature1 + f.levelFourFeature2 + f.levelFourFeature3 + f.levelFourFeature4 +
               f.levelFourFeature5;
    if (four == 5) s += '4';
    else if (four != 0) s += "?";
    // No case expects '!', so any case that sets spareFeature fails.
    if (f.spareFeature) s += '!';
    return s;
}

// One decoding scenario: the COS type, the four version bytes, the edition byte, the id length
// passed, and the expected return code, flag string and customerCode.
struct Case {
    uint32_t cos;
    uint8_t ver[4];
    char edition;  // id[6]
    size_t idLen;
    uint32_t result;
    const char* flags;
    uint32_t customer;
};

// Fills a 16-byte id with '9' and writes only the edition at index 6, so the edition is the only
// id byte that differs between cases. Each run uses a fresh object, so earlier cases cannot leave
// flags behind.
void run(const Case& c) {
    COSFeature_FPModule f;
    uint8_t id[16];
    memset(id, '9', sizeof(id));
    id[6] = static_cast<uint8_t>(c.edition);
    EXPECT_EQ(f.setFeatures(c.cos, c.ver, 4, id, c.idLen), c.result);
    EXPECT_EQ(flags(f), c.flags);
    // This is checked even when the call fails: a rejected fresh object is expected to keep empty
    // flags and customerCode 0xFFFF.
    EXPECT_EQ(f.customerCode, c.customer);
}

// Streams the case into SCOPED_TRACE. The version bytes go through int() so a uint8_t prints as a
// number rather than a character.
#define WHERE(c)                                                                                       \
    "cos " << (c).cos << " ver " << int((c).ver[0]) << "." << int((c).ver[1]) << "." << int((c).ver[2]) \
           << "." << int((c).ver[3]) << " edition " << (c).edition

TEST(COSFeatureFPModule, EditionAndVersionCases) {
    const Case cases[] = {
        {56, {1, 0, 0, 0x0A}, '4', 16, 0, "SLD2P", 0xFFFF},
        {56, {1, 0, 0, 0x0A}, '2', 16, 0, "SLD2", 3},
        {56, {1, 0, 0, 0x01}, '0', 16, 0, "", 0},
        {56, {1, 0, 0, 0x20}, 'X', 16, 0, "SLD2P4", 0xFFFF},
        {56, {1, 0, 0, 0x20}, 'X', 15, COSRet::ARGUMENTBAD, "", 0xFFFF},
        {20, {3, 0, 0, 0x05}, '0', 16, 0, "SLD", 5},
        {52, {2, 3, 0, 0x01}, '0', 16, 0, "", 4},
        {52, {2, 1, 0, 0x01}, '0', 16, 0, "", 0xFFFF},
        {56, {5, 0, 0, 0x00}, '0', 16, 0, "SLD2P", 0xFFFF},
        {56, {6, 0, 0, 0x20}, '0', 16, 0, "", 0xFFFF},
        {56, {0, 0, 0, 0x20}, '0', 16, 0, "", 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << WHERE(c));
        run(c);
    }
}

// The version is {0x11, 0, v >> 8, v & 0xFF}, so the last two bytes form a big-endian 16-bit
// value. Each row gives the expected flags per band, and both ends of every band are run: 5 rows ×
// 6 bands × 2 values = 60 runs.
TEST(COSFeatureFPModule, Y7Matrix) {
    // v bands: <=1, 2-7, 8-9, 10-11, 12-13, >=14 (both ends of each band).
    const uint16_t lo[] = {0, 2, 8, 10, 12, 14};
    // 0x0200 splits into bytes 2 and 0, so the top band is reached only when the high byte is read
    // too.
    const uint16_t hi[] = {1, 7, 9, 11, 13, 0x0200};
    struct Row {
        char edition;
        const char* flags[6];
        uint32_t customer;  // when the module does not report its product id
    };
    const Row rows[] = {
        {'0', {"", "SLD", "SLD2", "SLD2", "SLD2P", "SLD2P4"}, 0},
        {'2', {"", "SLD", "SLD2", "SLD2", "SLD2P", "SLD2P4"}, 3},
        {'3', {"", "SLD", "SLD2", "SLD2", "SLD2P", "SLD2P4"}, 2},
        {'4', {"", "SLD", "SLD2", "SLD2P", "SLD2P", "SLD2P4"}, 4},
        {'X', {"SLD2", "SLD2", "SLD2", "SLD2", "SLD2P", "SLD2P4"}, 0xFFFF},
    };
    for (const Row& r : rows) {
        for (int band = 0; band < 6; ++band) {
            for (uint16_t v : {lo[band], hi[band]}) {
                const char* fl = r.flags[band];
                // The expected customer follows from the expected flags: when 'P' is present,
                // customerCode stays 0xFFFF. For example, edition '4' in band 10–11 expects
                // "SLD2P", so its customer is 0xFFFF rather than 4.
                bool pid = strchr(fl, 'P') != nullptr;
                Case c{56, {0x11, 0, uint8_t(v >> 8), uint8_t(v)}, r.edition, 16, 0, fl,
                       pid ? 0xFFFFu : r.customer};
                SCOPED_TRACE(testing::Message() << WHERE(c));
                run(c);
            }
        }
    }
}

TEST(COSFeatureFPModule, Y7EditionOneDependsOnCOSType) {
    const Case cases[] = {
        {18, {1, 0, 0, 1}, '1', 16, 0, "", 1},  {20, {1, 0, 0, 1}, '1', 16, 0, "", 1},
        {32, {1, 0, 0, 1}, '1', 16, 0, "", 1},  {34, {1, 0, 0, 1}, '1', 16, 0, "", 1},
        {52, {1, 0, 0, 1}, '1', 16, 0, "", 1},  {51, {1, 0, 0, 1}, '1', 16, 0, "", 14},
        {56, {1, 0, 0, 1}, '1', 16, 0, "", 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << WHERE(c));
        run(c);
    }
}

// On COS type 56 the last version byte alone picks the flags: 1 gives none, 2 "SLD", 7 "SLD2", 11
// "SLD2P". The customer depends on COS type and, for the serial types, on the first two version
// bytes; for example, type 20 gives 13 for 2.2 and 4 for 0x32.3.
TEST(COSFeatureFPModule, TarnFlagsAndCustomers) {
    const Case cases[] = {
        // Flags by version (family 4 on a COS type without a customer).
        {56, {4, 0, 0, 1}, '0', 16, 0, "", 0xFFFF},
        {56, {4, 0, 0, 2}, '0', 16, 0, "SLD", 0xFFFF},
        {56, {4, 0, 0, 7}, '0', 16, 0, "SLD2", 0xFFFF},
        {56, {4, 0, 0, 11}, '0', 16, 0, "SLD2P", 0xFFFF},
        // Customer by COS type.
        {33, {2, 0, 0, 1}, '0', 16, 0, "", 12},
        {24, {3, 0, 0, 1}, '0', 16, 0, "", 5},
        {53, {4, 0, 0, 1}, '0', 16, 0, "", 4},
        {61, {2, 0, 0, 1}, '0', 16, 0, "", 4},
        {63, {2, 0, 0, 1}, '0', 16, 0, "", 4},
        {66, {2, 0, 0, 1}, '0', 16, 0, "", 16},
        {150, {2, 0, 0, 1}, '0', 16, 0, "", 16},
        {151, {2, 0, 0, 1}, '0', 16, 0, "", 16},
        {75, {2, 0, 0, 1}, '0', 16, 0, "", 32},
        // Serial COS types by family and sub-version.
        {18, {4, 0, 0, 1}, '0', 16, 0, "", 6},
        {32, {3, 0, 0, 1}, '0', 16, 0, "", 5},
        {34, {2, 0, 0, 1}, '0', 16, 0, "", 13},
        {20, {2, 2, 0, 1}, '0', 16, 0, "", 13},
        {20, {0x32, 3, 0, 1}, '0', 16, 0, "", 4},
        // The customer rule is skipped once the module reports its product id.
        {33, {2, 0, 0, 11}, '0', 16, 0, "SLD2P", 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << WHERE(c));
        run(c);
    }
}

// Rejected inputs: a null version, a version length of 0, a 3-byte version for versions starting 4
// or 5, and a null id for version 1.0.0.20. None of the failures may set a flag.
TEST(COSFeatureFPModule, ArgumentChecksAndSecondCall) {
    COSFeature_FPModule f;
    const uint8_t ver[4] = {4, 0, 0, 11};
    uint8_t id[16] = {};
    EXPECT_EQ(f.setFeatures(56, nullptr, 4, id, 16), COSRet::ARGUMENTBAD);
    EXPECT_EQ(f.setFeatures(56, ver, 0, id, 16), COSRet::ARGUMENTBAD);
    EXPECT_EQ(f.setFeatures(56, ver, 3, id, 16), COSRet::ARGUMENTBAD);  // Tarn needs 4 bytes
    const uint8_t y7[4] = {1, 0, 0, 20};
    EXPECT_EQ(f.setFeatures(56, y7, 4, nullptr, 16), COSRet::ARGUMENTBAD);
    const uint8_t wqn[4] = {5, 0, 0, 0};
    EXPECT_EQ(f.setFeatures(56, wqn, 3, id, 16), COSRet::ARGUMENTBAD);
    EXPECT_EQ(flags(f), "");

    // A second call only adds flags.
    EXPECT_EQ(f.setFeatures(56, ver, 4, nullptr, 0), 0u);
    const uint8_t older[4] = {4, 0, 0, 3};
    EXPECT_EQ(f.setFeatures(56, older, 4, nullptr, 0), 0u);
    EXPECT_EQ(flags(f), "SLD2P");

    // This returns a status code, not a bool: 0 for type 52 and IN_DATA_INVALID for type 56.
    EXPECT_EQ(COSFeature_FPModule::isSerialCOSType(52), 0u);
    EXPECT_EQ(COSFeature_FPModule::isSerialCOSType(56), COSRet::IN_DATA_INVALID);
}

// The test expects a little-endian host. The data overload accepts exactly 4 non-null bytes here
// and rejects 3 bytes or null, while the overload taking a COS type first returns NOT_SUPPORTED.
TEST(COSFeatureUSBMultiCard, DataCheck) {
    COSFeature_USBMultiCard f;
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(f.hostLittleEndian, 1);
    EXPECT_EQ(f.setFeatures(data, 4, nullptr, 0), 0u);
    EXPECT_EQ(f.setFeatures(data, 3, nullptr, 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(f.setFeatures(nullptr, 4, nullptr, 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(f.setFeatures(56u, data, 4, nullptr, 0), COSRet::NOT_SUPPORTED);
}

}  // namespace
