// Touches the module could not use, through the operation functions against
// the module emulator and the real libbiometric: every notify id the
// framework is given while the operation runs (with the text it reads for
// it), and the result the operation leaves.
//
// Several fingers on the sensor at once are such a touch: an enrolment
// reports it and waits for the next touch, a verification reports it,
// counts it with the other unusable touches and starts again.
#include <string>
#include <vector>

#include "COSCommon.h"
#include "BoundedOps.h"
#include "OpsTestEnv.h"
#include "vxbio_ops.h"

namespace opstest {
namespace {

using fpemu::TouchKind;
const OpsActions kAction = static_cast<OpsActions>(0);

const char kMultiFingerText[] = "检测到多个手指，请只用一根手指按压传感器";
const char* const kGoodTexts[] = {"很好，请继续放下和抬起手指", "很好，每次触摸时移动一下你的手指", "很好，请继续录入"};

struct Notice {
    int id;
    std::string text;
    bool operator==(const Notice& o) const { return id == o.id && text == o.text; }
};
void PrintTo(const Notice& n, std::ostream* os) { *os << "{" << n.id << ", \"" << n.text << "\"}"; }

// Every notify id the framework record is given, with its driver text at
// that moment. The good-touch texts are one of three picked at random: they
// are noted as "(good)" after their progress line.
struct NoticeLog {
    bio_dev* dev = nullptr;
    std::vector<Notice> seen;
};
NoticeLog* g_log = nullptr;

void recordNotice(int, int type) {
    if (g_log == nullptr || type != STATUS_TYPE_NOTIFY) return;
    const int id = bio_get_notify_mid(g_log->dev);
    const char* text = ops_get_notify_mid_mesg(g_log->dev);
    std::string t = text != nullptr ? text : "(none)";
    for (const char* good : kGoodTexts) {
        const size_t at = t.find(good);
        if (at != std::string::npos && at + std::string(good).size() == t.size()) t = t.substr(0, at) + "(good)";
    }
    g_log->seen.push_back({id, t});
}

class TouchReportTest : public OpsEnv {
protected:
    void SetUp() override {
        OpsEnv::SetUp();
        ASSERT_EQ(open(), 0);
        log.dev = dev;
        g_log = &log;
        dev->ops_status_changed_callback = recordNotice;
    }
    void TearDown() override {
        dev->ops_status_changed_callback = nullptr;
        g_log = nullptr;
        OpsEnv::TearDown();
    }
    // Enrols finger 21 for Alice under index 0 with the module's captures.
    void enrollAlice() {
        module.finger.queueGoodTouches(kCaptures, 21);
        ASSERT_EQ(opsEnroll(dev, kAction, kAlice, 0, const_cast<char*>("index")), 0);
        ASSERT_EQ(slots(), (std::vector<uint16_t>{1}));
        module.finger.clearTouches();  // the last touch's lift
        log.seen.clear();
    }
    NoticeLog log;
};

// Three captures: the several-finger touch between the first and the second
// good touch is shown with the progress so far, and the enrolment goes on.
// The completing touch says success, and the enrolment ends with the
// framework's own "enrolled" (no text of the driver's).
TEST_F(TouchReportTest, EnrolmentReportsSeveralFingersAndGoesOn) {
    module.finger.queueTouches({{TouchKind::Good, 21},
                                {TouchKind::Lift, 21},
                                {TouchKind::MultiFinger, 21},
                                {TouchKind::Lift, 21}});
    module.finger.queueGoodTouches(2, 21);
    ASSERT_EQ(opsEnroll(dev, kAction, kAlice, 0, const_cast<char*>("index")), 0);
    EXPECT_EQ(log.seen, (std::vector<Notice>{
                            {1032, "0%\n请按压传感器"},
                            {1041, "50%\n(good)"},
                            {1095, std::string("50%\n") + kMultiFingerText},
                            {1041, "75%\n(good)"},
                            {1041, "100%\n成功"},  // the last touch asks for no further one
                            {200, "(none)"},
                        }));
    expectFinal(200, 200);
    EXPECT_EQ(slots(), (std::vector<uint16_t>{1}));
    EXPECT_EQ(module.finger.fingerAt(1), std::optional<uint32_t>(21));
    const auto stored = features(kAlice);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "index");
    EXPECT_EQ(stored[0].samples.size(), 1u);
}

// A verification meets several fingers first: it is reported, the module's
// verification starts again, and the right finger matches.
TEST_F(TouchReportTest, VerificationReportsSeveralFingersAndMatchesTheNextTouch) {
    enrollAlice();
    const auto starts = [&] {
        const auto c = module.emu.snapshot().counters.perCommand;
        unsigned n = 0;
        for (uint8_t cmd : {fpemu::kCmdVerify, fpemu::kCmdIdentify}) {
            auto it = c.find(cmd);
            if (it != c.end()) n += it->second;
        }
        return n;
    };
    const unsigned before = starts();
    module.finger.queueTouches({{TouchKind::MultiFinger, 21}, {TouchKind::Good, 21}});
    EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), 0);
    expectFinal(300, 300);
    EXPECT_EQ(log.seen, (std::vector<Notice>{
                            {1032, "请按压传感器"},
                            {1095, kMultiFingerText},
                            {300, "(none)"},
                        }));
    EXPECT_EQ(starts() - before, 2u);
    EXPECT_EQ(module.finger.pendingTouches(), 0u);
}

// Three unusable touches start the verification again; the fourth fails it
// as no match, whichever kinds they are: it ends the operation (302, then the
// no-match result) instead of being shown. The good touch behind them is
// never needed.
TEST_F(TouchReportTest, FourthUnusableTouchFailsTheVerificationWhateverItsKind) {
    enrollAlice();
    struct Case {
        const char* name;
        TouchKind kinds[4];
        std::vector<int> notices;  // of the first three touches
    };
    const TouchKind bad = TouchKind::BadImage, multi = TouchKind::MultiFinger;
    const Case cases[] = {
        {"four bad images", {bad, bad, bad, bad}, {1039, 1039, 1039}},
        {"several fingers among bad images", {multi, bad, multi, bad}, {1095, 1039, 1095}},
        {"several fingers last", {bad, bad, bad, multi}, {1039, 1039, 1039}},
        {"several fingers four times", {multi, multi, multi, multi}, {1095, 1095, 1095}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module.finger.clearTouches();
        for (TouchKind k : c.kinds) module.finger.queueTouch(k, 21);
        module.finger.queueTouches({{TouchKind::Good, 21}, {TouchKind::Lift, 21}});
        log.seen.clear();
        EXPECT_EQ(opsVerify(dev, kAction, kAlice, 0), -1);
        expectFinal(301, 301);
        std::vector<int> ids;
        for (const Notice& n : log.seen) ids.push_back(n.id);
        std::vector<int> want{1032};
        want.insert(want.end(), c.notices.begin(), c.notices.end());
        want.insert(want.end(), {302, 301});
        EXPECT_EQ(ids, want);
        EXPECT_EQ(module.finger.pendingTouches(), 2u);
    }
    module.finger.clearTouches();
}

}  // namespace
}  // namespace opstest
