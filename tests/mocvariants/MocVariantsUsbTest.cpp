// The HID match-on-chip class inside the HID report emulator and the
// identity-table class on vendor-class USB, both behind the real libusb on
// a umockdev testbed, through the same flows as the other transports.
#include <gtest/gtest.h>

#include <memory>

#include "MocFlows.h"
#include "MocUsbRigs.h"

namespace mocrig {

INSTANTIATE_TYPED_TEST_SUITE_P(Hid, MocFlow, HidRig);
INSTANTIATE_TYPED_TEST_SUITE_P(DataUsb, MocFlow, DataUsbRig);

// The identity of a completed enrolment comes back from the module's table
// through a listing of DATA records, on the real transport.
TEST(DataUsb, EnrolledIdentityListsAsADataRecord) {
    DataUsbRig r;
    REQUIRE_RIG(r, DataUsbRig::kName);
    const _COSAPI_EnrollFPMessage m = enrollMessage(6, 1);
    ASSERT_EQ(r.fp.enrollFP(r.dev(), nullptr, &m), 0u);
    r.mod.finger.editSettings([](fpemu::FingerSettings& s) { s.reportFinalGoodTouch = false; });
    r.mod.finger.queueTouch(TouchKind::Good, 3);
    _COSAPI_FPRecord out{};
    COSAPI_InitFPRecord(&out);
    out.kind = COSAPI_FPDATA_DATA;
    ASSERT_EQ(r.fp.getEnrollFPState(r.dev(), nullptr, nullptr, &out), 0u);
    const Bytes entry = r.mod.table->entry(6);
    Bytes want = {0x00, 0x06};
    want.insert(want.end(), entry.begin() + 4, entry.begin() + 36);
    EXPECT_EQ(bytesOf(out), want);

    _COSAPI_FPRecord recs[2]{};
    for (auto& x : recs) COSAPI_InitFPRecord(&x);
    recs[0].kind = COSAPI_FPDATA_DATA;
    size_t n = 2;
    ASSERT_EQ(r.fp.getFPList(r.dev(), nullptr, recs, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r.fp.isFPRecordsEqual(r.dev(), nullptr, &recs[0], &out), 0u);
    COSAPI_FreeFPRecord(&out);
    COSAPI_FreeFPRecord(&recs[0]);
}

}  // namespace mocrig
