// Through the framework's operations, a module with more template slots than
// one byte can name (400): fingers enrolled above slot 255 before (by
// another host or an earlier driver) are kept by the first open's
// reconciliation and verify, identify and search like those below; a verify
// list that holds them does not fail the user's other fingers; a new
// enrolment takes the lowest free id.
#include <map>

#include "OpsTestEnv.h"
#include "vxbio_ops.h"

namespace opstest {
namespace {

const OpsActions kAction = static_cast<OpsActions>(0);
constexpr size_t kSlots = 400;
constexpr uint32_t kStranger = 99999;

class SlotRangeTest : public OpsEnv {
protected:
    void SetUp() override {
        OpsEnv::SetUp();
        module.finger.editSettings([](fpemu::FingerSettings& s) { s.slotCount = kSlots; });
        ConfigOptions o;
        o.maxTotal = kSlots - kFirstIndex;  // ids 1..399
        writeConfig(o);
    }

    // A template that is already on the module, with its framework row.
    void preEnrolled(int uid, int index, uint16_t slot, uint32_t finger) {
        module.finger.storeTemplate(slot, finger);
        putFeature(uid, index, "f" + std::to_string(index), {indexSample(slot)});
        fingers[{uid, index}] = finger;
    }

    std::map<std::pair<int, int>, uint32_t> fingers;  // (uid, index) -> finger
};

TEST_F(SlotRangeTest, FingersAboveSlot255VerifyIdentifyAndSearch) {
    preEnrolled(kAlice, 0, 2, 21);
    preEnrolled(kAlice, 1, 300, 22);
    preEnrolled(kBob, 0, 256, 23);
    preEnrolled(kBob, 1, 399, 24);
    ASSERT_EQ(open(), 0);
    // The reconciliation kept every template and every row.
    EXPECT_EQ(slots(), (std::vector<uint16_t>{2, 256, 300, 399}));
    EXPECT_EQ(features().size(), 4u);

    module.finger.queueGoodTouches(kCaptures, 25);
    ASSERT_EQ(opsEnroll(dev, kAction, kBob, 2, const_cast<char*>("new")), 0);
    EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(25));
    fingers[{kBob, 2}] = 25;

    for (const auto& kv : fingers) {
        const int uid = kv.first.first;
        const int index = kv.first.second;
        SCOPED_TRACE(std::to_string(uid) + "/" + std::to_string(index));
        touch(kv.second);
        EXPECT_EQ(opsVerify(dev, kAction, uid, index), 0);
        expectFinal(300, 300);
        touch(kv.second);
        EXPECT_EQ(opsIdentify(dev, kAction, uid, 0, -1), uid);
        expectFinal(400, 400);
        touch(kv.second);
        feature_info* found = opsSearch(dev, kAction, uid, 0, -1);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->index, index);
        EXPECT_EQ(found->next, nullptr);
        bio_sto_free_feature_info_list(found);
        expectFinal(600, 600);
    }
    // No one else's finger: not a stranger's, not the other user's.
    for (const int uid : {kAlice, kBob}) {
        touch(kStranger);
        EXPECT_EQ(opsIdentify(dev, kAction, uid, 0, -1), uid);
        expectFinal(401, 401);
    }
    touch(23);  // Bob's, at 256
    EXPECT_EQ(opsIdentify(dev, kAction, kAlice, 0, -1), kAlice);
    expectFinal(401, 401);
    touch(22);  // Alice's, at 300
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), -1);
    expectFinal(301, 301);
}

}  // namespace
}  // namespace opstest
