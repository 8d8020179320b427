// A module with more template slots than one byte can name (400 here, the
// driver's range from 250 on): the lists hold every template the module
// reports; the enrolment fills the free ids up to 255 and then reports the
// storage full, rather than choosing slot 300 (the next free one); the
// fingers, above 255 included, verify against their own record and are
// identified among all of them. The range's edges, one module each, in a
// table: the last id the driver names and the configured count's last are
// chosen, one past either is "storage full" with no enrolment started.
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
        ASSERT_EQ(enroll(d, enrollCallback, &log), 0u) << slot;
        EXPECT_EQ(log.snapshot().back().index, slot);
    }
    // A finger is there: an enrolment that started anyway would end.
    module.finger.queueGoodTouches(captures, fingerOf(300));
    const unsigned enrolsBefore = commandCount(fpemu::kCmdEnroll);
    EnrollLog full;
    EXPECT_EQ(enroll(d, enrollCallback, &full), uint32_t{R::DEV_STORAGE_FULL});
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
        EXPECT_EQ(verify(d, &own, 1, 3, verifyCallback, &verified), 0u);
        EXPECT_EQ(verified.snapshot().back().firstIndex, slot);
        module.finger.queueTouches({{TouchKind::Good, fingerOf(slot)}, {TouchKind::Lift, fingerOf(slot)}});
        VerifyLog identified;
        EXPECT_EQ(verify(d, everyone.data(), everyone.size(), 3, verifyCallback, &identified), 0u);
        EXPECT_EQ(identified.snapshot().back().firstIndex, slot);
    }
    // A finger that is not on the module matches none of them.
    module.finger.queueTouches({{TouchKind::Good, 7}, {TouchKind::Lift, 7}});
    VerifyLog stranger;
    EXPECT_EQ(verify(d, everyone.data(), everyone.size(), 3, verifyCallback, &stranger),
              uint32_t{R::DEV_FP_COMMON_ERROR});
}

// One edge of the range: the configuration, the ids the module holds
// already, and the id an enrolment takes (kFull: none, storage full).
struct Edge {
    const char* name;
    long long startId;
    long long maxTotal;
    std::vector<uint16_t> taken;
    int wantId;
};
constexpr int kFull = -1;

std::vector<uint16_t> ids(uint16_t from, uint16_t to) {  // from..to
    std::vector<uint16_t> v;
    for (uint32_t i = from; i <= to; ++i) v.push_back(static_cast<uint16_t>(i));
    return v;
}

const Edge kEdges[] = {
    {"LastNameableIdIsChosen", 250, 150, ids(250, 254), 255},
    {"OnePastTheLastNameableIdIsFull", 250, 150, ids(250, 255), kFull},
    {"StartAtTheLastNameableId", 255, 10, {}, 255},
    {"StartAtTheLastNameableIdTaken", 255, 10, {255}, kFull},
    {"StartPastTheLastNameableId", 256, 10, {}, kFull},
    {"FirstIdOfTheModule", 0, 10, {}, 0},
    {"LastIdOfTheConfiguredCount", 250, 5, ids(250, 253), 254},
    {"OnePastTheConfiguredCountIsFull", 250, 5, ids(250, 254), kFull},
};

void PrintTo(const Edge& e, std::ostream* os) { *os << e.name; }

class SlotRangeEdge : public DeviceTest, public ::testing::WithParamInterface<Edge> {};

TEST_P(SlotRangeEdge, EnrolmentTakesTheIdOrReportsTheStorageFull) {
    const Edge& e = GetParam();
    module.finger.editSettings([](fpemu::FingerSettings& s) { s.slotCount = kSlots; });
    Section section;
    section.startId = e.startId;
    section.maxTotal = e.maxTotal;
    FingerDevice& d = connected(section);
    for (uint16_t slot : e.taken) module.finger.storeTemplate(slot, fingerOf(slot));
    const std::vector<uint16_t> before = module.finger.enrolledSlots();
    // A finger is there either way: an enrolment that started where none
    // should would end (at a wrong id) instead of waiting for one.
    constexpr uint32_t kNewFinger = 77777;
    module.finger.queueGoodTouches(captures, kNewFinger);
    EnrollLog log;
    const uint32_t rc = enroll(d, enrollCallback, &log);
    const std::vector<EnrollCall> calls = log.snapshot();
    ASSERT_FALSE(calls.empty());
    if (e.wantId == kFull) {
        EXPECT_EQ(rc, uint32_t{R::DEV_STORAGE_FULL});
        EXPECT_EQ(static_cast<uint32_t>(calls.back().code), uint32_t{R::DEV_STORAGE_FULL});
        EXPECT_EQ(commandCount(fpemu::kCmdEnroll), 0u) << "an enrolment was started";
        EXPECT_EQ(module.finger.enrolledSlots(), before) << "the module holds a new template";
    } else {
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(calls.back().code, 0);
        EXPECT_EQ(calls.back().index, static_cast<size_t>(e.wantId));
        EXPECT_EQ(module.finger.fingerAt(static_cast<uint16_t>(e.wantId)), std::optional<uint32_t>(kNewFinger));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SlotRangeEdge, ::testing::ValuesIn(kEdges),
                         [](const ::testing::TestParamInfo<Edge>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devtest
