// A module with more template slots than one byte can name (400 here, the
// driver's range from 250 on): the lists hold every template the module
// reports; the enrolment fills the free ids up to 255 and then reports the
// storage full, rather than choosing slot 300 (the next free one); the
// fingers, above 255 included, verify against their own record and are
// identified among all of them.
#include "DeviceFixture.h"

namespace devtest {
namespace {

constexpr size_t kSlots = 400;
constexpr size_t kStart = 250;

uint32_t fingerOf(size_t slot) { return 50000u + static_cast<uint32_t>(slot); }

TEST_F(DeviceTest, EnrolsUpToTheLastNameableIdAndEveryFingerVerifies) {
    module.finger.editSettings([](fpemu::FingerSettings& s) { s.slotCount = kSlots; });
    Section section;
    section.startId = kStart;
    section.maxTotal = kSlots - kStart;  // ids 250..399
    FingerDevice& d = connected(section);
    // Taken before: 250..252 and 256..299 (another host's enrolments).
    for (size_t slot = 250; slot < 253; ++slot) module.finger.storeTemplate(static_cast<uint16_t>(slot), fingerOf(slot));
    for (size_t slot = 256; slot < 300; ++slot) module.finger.storeTemplate(static_cast<uint16_t>(slot), fingerOf(slot));

    std::vector<size_t> all = listIds(d);
    EXPECT_EQ(all.size(), 3u + 44u);  // the list holds the templates above 255 too

    // 253, 254, 255 are chosen in turn; then the lowest free id would be 300.
    for (size_t slot = 253; slot < 256; ++slot) {
        module.finger.queueGoodTouches(captures, fingerOf(slot));
        EnrollLog log;
        ASSERT_EQ(d.enroll(enrollCallback, &log), 0u) << slot;
        EXPECT_EQ(log.snapshot().back().index, slot);
    }
    // A finger is there: an enrolment that started anyway would end.
    module.finger.queueGoodTouches(captures, fingerOf(300));
    const unsigned enrolsBefore = commandCount(fpemu::kCmdEnroll);
    EnrollLog full;
    EXPECT_EQ(d.enroll(enrollCallback, &full), uint32_t{R::DEV_STORAGE_FULL});
    EXPECT_EQ(static_cast<uint32_t>(full.snapshot().back().code), uint32_t{R::DEV_STORAGE_FULL});
    EXPECT_EQ(commandCount(fpemu::kCmdEnroll), enrolsBefore);
    EXPECT_FALSE(module.finger.fingerAt(300).has_value());
    module.finger.clearTouches();

    all = listIds(d);
    ASSERT_EQ(all.size(), 6u + 44u);
    std::vector<_COSAPI_FPRecord> everyone(all.size());
    for (size_t i = 0; i < all.size(); ++i) COSAPI_InitFPRecord_Index(&everyone[i], all[i]);
    // The fingers enrolled here, those of the other host's that were there
    // below them, and some of theirs above 255.
    for (size_t slot : {250, 251, 252, 253, 254, 255, 256, 257, 280, 299}) {
        SCOPED_TRACE(slot);
        _COSAPI_FPRecord own{};
        COSAPI_InitFPRecord_Index(&own, slot);
        module.finger.queueTouches({{TouchKind::Good, fingerOf(slot)}, {TouchKind::Lift, fingerOf(slot)}});
        VerifyLog verified;
        EXPECT_EQ(d.verify(&own, 1, 3, verifyCallback, &verified), 0u);
        EXPECT_EQ(verified.snapshot().back().firstIndex, slot);
        module.finger.queueTouches({{TouchKind::Good, fingerOf(slot)}, {TouchKind::Lift, fingerOf(slot)}});
        VerifyLog identified;
        EXPECT_EQ(d.verify(everyone.data(), everyone.size(), 3, verifyCallback, &identified), 0u);
        EXPECT_EQ(identified.snapshot().back().firstIndex, slot);
    }
    // A finger that is not on the module matches none of them.
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    VerifyLog stranger;
    EXPECT_EQ(d.verify(everyone.data(), everyone.size(), 3, verifyCallback, &stranger),
              uint32_t{R::DEV_FP_COMMON_ERROR});
}

}  // namespace
}  // namespace devtest
