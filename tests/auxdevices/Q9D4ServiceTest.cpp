// The Q9D4 module's service operations (TestAPI_Q9D4Dravik) over its binding,
// on a test device type whose peer is the module's frame emulator: index
// files record by record in three frames each, and the quantum-key counters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "COSCommon.h"
#include "Q9D4ModulePeer.h"
#include "SmartKeyEmulator.h"
#include "TestAPI_Q9D4Dravik.h"
#include "Q9D4Rig.h"
#include "emulator/ScriptedTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace R = COSRet;

constexpr uint32_t kType = 114;  // the module's own device type, which has no transport
// Each record is 8194 bytes, written in three frames of 3072, 3072 and 2050 bytes, each behind a
// five-byte header (3077, 3077, 2055 in all).
constexpr size_t kRecord = 8194;

class Q9D4Service : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.installed); }

    static Bytes records(size_t count, uint8_t seed) {
        Bytes b(kRecord * count);
        // The shift by 9 keeps the pattern from repeating with period 256, so a payload cut from
        // the wrong offset or record does not compare equal.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
        return b;
    }

    Q9D4Rig rig{kType};
    fpemu::Q9D4ModulePeer& module = rig.module;
    _deviceIoHandle& h = rig.h;
    TestAPI_Q9D4Dravik test{&rig.binding};
};

TEST_F(Q9D4Service, IndexFileFramesOfTwoRecords) {
    // File 3 of two records numbers them from 3 * 2 = 6, so the module keeps records 6 and 7.
    Bytes data = records(2, 0x21);
    ASSERT_EQ(test.writeIndexFile(&h, nullptr, 3, 2, data.data()), R::OK);
    const auto frames = module.frames();
    ASSERT_EQ(frames.size(), 6u);
    const size_t sizes[6] = {3077, 3077, 2055, 3077, 3077, 2055};
    std::set<uint16_t> tags;
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(frames[i].data.size(), sizes[i]) << i;
        EXPECT_EQ(frames[i].type[0], 0x70);
        EXPECT_EQ(frames[i].type[1], 0x05);
        tags.insert(frames[i].tag);
    }
    EXPECT_EQ(tags.size(), 1u) << "one tag for every frame of the call";
    // The header starts with the record number (0x0006) and the part (0); the last frame carries
    // record 0x0007, part 2.
    EXPECT_EQ(Bytes(frames[0].data.begin(), frames[0].data.begin() + 5), (Bytes{0x00, 0x06, 0x00, 0x0C, 0x00}));
    EXPECT_EQ(Bytes(frames[5].data.begin(), frames[5].data.begin() + 5), (Bytes{0x00, 0x07, 0x02, 0x08, 0x00}));
    // Part 2 of record 7 holds the last 2050 bytes of the second record, from offset 6144.
    EXPECT_EQ(Bytes(frames[5].data.begin() + 5, frames[5].data.end()),
              Bytes(data.begin() + kRecord + 6144, data.begin() + 2 * kRecord));
    const auto kept = module.records();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at(6), Bytes(data.begin(), data.begin() + kRecord));
    EXPECT_EQ(kept.at(7), Bytes(data.begin() + kRecord, data.end()));
}

TEST_F(Q9D4Service, IndexFileArgumentsAndNumbering) {
    Bytes data = records(1, 0x05);
    // 0x80 is refused as a file number, and so is a null data pointer, before any frame goes out.
    EXPECT_EQ(test.writeIndexFile(&h, nullptr, 0x80, 1, data.data()), R::ARGUMENTBAD);
    EXPECT_EQ(test.writeIndexFile(&h, nullptr, 1, 1, nullptr), R::ARGUMENTBAD);
    // Zero records succeeds and sends nothing, as the empty frame list shows.
    EXPECT_EQ(test.writeIndexFile(&h, nullptr, 5, 0, data.data()), R::OK);
    EXPECT_TRUE(module.frames().empty());
    // File 0x7F of 517 records starts at (0x7F * 517) & 0xFFFF = 0x007B.
    const uint16_t count = 517;
    Bytes many = records(count, 0x40);
    ASSERT_EQ(test.writeIndexFile(&h, nullptr, 0x7F, count, many.data()), R::OK);
    const auto kept = module.records();
    ASSERT_EQ(kept.size(), count);
    EXPECT_EQ(kept.begin()->first, 0x007B);
    // The last record is 0x7B + 516 = 0x027F, with no wrap past 0xFFFF.
    EXPECT_EQ(kept.rbegin()->first, 0x007B + count - 1);
    EXPECT_EQ(kept.at(0x007B + 300), Bytes(many.begin() + 300 * kRecord, many.begin() + 301 * kRecord));
}

// The first refused frame ends the call; the records before it stay written.
TEST_F(Q9D4Service, IndexFileStopsAtTheFirstRefusal) {
    Bytes data = records(3, 0x77);
    // Frames 0 to 2 are record 0; frame 4 is the second frame of record 1.
    module.failFrame(4, 3);  // record 1, part 1
    EXPECT_EQ(test.writeIndexFile(&h, nullptr, 0, 3, data.data()), R::COMMUNICATE_FAIL);
    // Frames 0 to 4 were sent, and the refused one ends the call, so only record 0 is kept.
    EXPECT_EQ(module.frames().size(), 5u);
    const auto kept = module.records();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.count(0), 1u);
}

TEST_F(Q9D4Service, QuantumKeyUsage) {
    module.setCounter(0x05, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    // Seeding, drawing once and reseeding gives the value rand() must still return if the call
    // never drew from it.
    srand(99);
    const int next = rand();
    srand(99);
    uint32_t value = 0;
    ASSERT_EQ(test.getQuantumKeyUsage(&h, nullptr, 0x05, &value), R::OK);
    // Byte 8 of the counter (0x88) lands on top, followed by bytes 2 to 4 (0x22, 0x33, 0x44).
    EXPECT_EQ(value, 0x88223344u);
    EXPECT_EQ(rand(), next) << "the C library's generator is left alone";
    const auto frames = module.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type[1], 0x04);
    // The counter number is the last byte of the command, sent in a type 70 04 frame.
    EXPECT_EQ(frames[0].data, (Bytes{0x80, 0xEB, 0x00, 0x00, 0x00, 0x00, 0x01, 0x05}));

    module.setCounter(0x06, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    value = 0xABCD;
    // A seven-byte counter is refused, and value keeps what it held.
    EXPECT_EQ(test.getQuantumKeyUsage(&h, nullptr, 0x06, &value), R::RECEIVE_DATA_INVALID);
    EXPECT_EQ(value, 0xABCDu);
    // A counter the module does not have: its status word (6A88) mapped.
    EXPECT_NE(test.getQuantumKeyUsage(&h, nullptr, 0x09, &value), R::OK);
    EXPECT_EQ(value, 0xABCDu);
    module.clear();
    // A null result pointer is refused before any frame, as the cleared frame list shows.
    EXPECT_EQ(test.getQuantumKeyUsage(&h, nullptr, 0x05, nullptr), R::ARGUMENTBAD);
    EXPECT_TRUE(module.frames().empty());
}

TEST_F(Q9D4Service, UnboundAndOtherSlots) {
    TestAPI_Q9D4Dravik unbound(nullptr);
    Bytes data = records(1, 0);
    uint32_t value = 0;
    EXPECT_EQ(unbound.writeIndexFile(&h, nullptr, 1, 1, data.data()), R::BASEAPI_INVALID);
    EXPECT_EQ(unbound.getQuantumKeyUsage(&h, nullptr, 1, &value), R::BASEAPI_INVALID);
    // These slots answer NOT_SUPPORTED without touching the module.
    EXPECT_EQ(test.testSM4(&h, nullptr, 1), R::NOT_SUPPORTED);
    EXPECT_EQ(test.checkDeviceValid(&h, nullptr), R::NOT_SUPPORTED);
    EXPECT_TRUE(module.frames().empty());
}

}  // namespace
