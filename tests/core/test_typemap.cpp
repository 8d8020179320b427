// The maps between COS types and device types.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "COSFactory.h"

namespace {

// Calls cosTypesFromDevType twice: first with no list to learn the count, then with a list of that
// size. It expects the second call to report the same count. A device type that the first call
// refuses gives an empty vector, so the tests treat refused device types and empty lists alike.
std::vector<uint32_t> listOf(_DEV_DEVTYPE dev) {
    size_t n = 0;
    if (COSFactory::cosTypesFromDevType(dev, nullptr, &n) != 0) return {};
    std::vector<uint32_t> out(n);
    size_t n2 = 0;
    EXPECT_EQ(COSFactory::cosTypesFromDevType(dev, out.data(), &n2), 0u);
    EXPECT_EQ(n2, n);
    return out;
}

// Walks every device type below 256 forward, then every COS type from 0 to 227 backward, so each
// map is checked against the other.
TEST(TypeMaps, AgreeOverAllCOSAndDeviceTypes) {
    std::map<uint32_t, uint32_t> seen;  // cos -> dev list it stands in
    for (uint32_t dev = 0; dev < 256; ++dev) {
        for (uint32_t cos : listOf(dev)) {
            // emplace returns false when a COS type is already recorded, meaning it sits in the
            // lists of two device types; the reverse lookup could then agree with only one of
            // them.
            EXPECT_TRUE(seen.emplace(cos, dev).second) << "COS " << cos << " in two lists";
            _DEV_DEVTYPE back = 0;
            ASSERT_EQ(COSFactory::devTypeFromCOSType(cos, &back), 0u) << cos;
            EXPECT_EQ(back, dev) << "COS " << cos;
        }
    }
    for (uint32_t cos = 0; cos <= 227; ++cos) {
        // 0xDEAD is outside the 5..121 range that mapped types land in, so a refused lookup that
        // still wrote its output would show.
        _DEV_DEVTYPE dev = 0xDEAD;
        uint32_t rv = COSFactory::devTypeFromCOSType(cos, &dev);
        // COS types 2, 28 and 49 are the only ones in 0..227 that are refused, and the output must
        // be left untouched for them.
        if (cos == 2 || cos == 28 || cos == 49) {
            EXPECT_EQ(rv, COSRet::DEV_TYPE_UNSUPPORT) << cos;
            EXPECT_EQ(dev, 0xDEADu) << cos;
            continue;
        }
        ASSERT_EQ(rv, 0u) << cos;
        EXPECT_GE(dev, 5u);
        EXPECT_LE(dev, 121u);
        // COS 76 and 78 are connectable but never enumerated.
        EXPECT_EQ(seen.count(cos) == 0, cos == 76 || cos == 78) << cos;
    }
    // 228 COS types (0..227), less the three refused ones and the two that are mapped but never
    // listed, gives 223.
    EXPECT_EQ(seen.size(), 223u);  // 228 - {2, 28, 49, 76, 78}
}

TEST(TypeMaps, OrderAndEdgeCases) {
    // Lists come back in stored order, not sorted: device type 54 gives 63 before 62, and 116
    // gives 198 before 197.
    EXPECT_EQ(listOf(64), (std::vector<uint32_t>{74, 123, 137}));
    EXPECT_EQ(listOf(54), (std::vector<uint32_t>{63, 62, 208}));
    EXPECT_EQ(listOf(106), (std::vector<uint32_t>{172, 173, 174, 185, 194, 209, 225, 226}));
    EXPECT_EQ(listOf(116), (std::vector<uint32_t>{198, 197, 199, 200, 205}));
    EXPECT_EQ(listOf(20), (std::vector<uint32_t>{20, 18, 32, 34, 47, 52, 91, 102, 142, 144, 156, 157, 159, 195,
                                                 211, 212, 213, 214, 216, 219, 227}));
    size_t longest = 0;
    // The constant must equal the longest list over all 256 device types; device type 20 alone has
    // 21 entries.
    for (uint32_t dev = 0; dev < 256; ++dev) longest = std::max(longest, listOf(dev).size());
    EXPECT_EQ(longest, COSFactory::kMaxCOSTypesPerDevType);

    // A size query (no list) gives the count.
    size_t n = 0;
    uint32_t sentinel[2] = {0xAAAA, 0xAAAA};
    EXPECT_EQ(COSFactory::cosTypesFromDevType(116, nullptr, &n), 0u);
    EXPECT_EQ(n, 5u);

    // Device types without a list leave count alone.
    for (uint32_t dev : {0u, 4u, 25u, 51u, 102u, 122u, 0xFFFFFFFFu}) {
        // 77 is set before each call so that any write to the count on refusal would show; the
        // sentinel array is checked for writes in the same way.
        n = 77;
        EXPECT_EQ(COSFactory::cosTypesFromDevType(dev, sentinel, &n), COSRet::DEV_TYPE_UNSUPPORT) << dev;
        EXPECT_EQ(n, 77u) << dev;
        EXPECT_EQ(sentinel[0], 0xAAAAu);
    }
    // A null count pointer is refused, even for a device type that has a list.
    EXPECT_EQ(COSFactory::cosTypesFromDevType(20, sentinel, nullptr), COSRet::ARGUMENTBAD);

    // The capacity-checked form refuses a short list but still sizes it.
    EXPECT_EQ(COSFactory::cosTypesFromDevTypeEx(64, sentinel, 2, &n), COSRet::BUFFER_TOO_SMALL);
    // The count is set to the 3 entries that device type 64 needs, and none of the short list is
    // written.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(sentinel[0], 0xAAAAu);

    _DEV_DEVTYPE dev = 0;
    // Reverse lookups of the last entries of two lists, and of COS 76, which maps to 65 although
    // no list contains it.
    EXPECT_EQ(COSFactory::devTypeFromCOSType(208, &dev), 0u);
    EXPECT_EQ(dev, 54u);
    EXPECT_EQ(COSFactory::devTypeFromCOSType(227, &dev), 0u);
    EXPECT_EQ(dev, 20u);
    EXPECT_EQ(COSFactory::devTypeFromCOSType(76, &dev), 0u);
    EXPECT_EQ(dev, 65u);
    // 228 is the first COS type past the mapped range.
    EXPECT_EQ(COSFactory::devTypeFromCOSType(228, &dev), COSRet::DEV_TYPE_UNSUPPORT);
    EXPECT_EQ(COSFactory::devTypeFromCOSType(56, nullptr), COSRet::ARGUMENTBAD);
}

// The device lists against the golden lists kept as test data.
TEST(TypeMaps, MatchGoldenDeviceLists) {
    // COS_CORE_TEST_DATA_DIR is a string literal joined to the file name at compile time.
    std::ifstream in(COS_CORE_TEST_DATA_DIR "/golden_devlists.csv");
    ASSERT_TRUE(in.good());
    std::string line;
    std::getline(in, line);  // header
    std::map<uint32_t, std::vector<uint32_t>> golden;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string dev, list;
        // Each row is the device type, a comma, then the COS types separated by whitespace.
        std::getline(ls, dev, ',');
        std::getline(ls, list);
        std::istringstream ws(list);
        std::vector<uint32_t> v;
        // Extraction stops at the first token that is not a number, so an empty field yields an
        // empty list.
        for (uint32_t c; ws >> c;) v.push_back(c);
        // std::stoul throws on a non-numeric device field, which fails the test with an exception.
        golden[std::stoul(dev)] = v;
    }
    EXPECT_EQ(golden.size(), 114u);
    for (uint32_t dev = 0; dev < 256; ++dev) {
        auto it = golden.find(dev);
        // Device types missing from the file must have empty lists, so an extra list in the code
        // fails as surely as a changed one.
        EXPECT_EQ(listOf(dev), it == golden.end() ? std::vector<uint32_t>{} : it->second) << "device type " << dev;
    }
}

}  // namespace
