// End-to-end flows of every match-on-chip variant, written once and run on
// each transport's rig (typed tests, instantiated by each test binary).
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "MocRigs.h"

namespace mocrig {

using fpemu::TouchKind;
using fpops::enrollMessage;
using fpops::indexRecord;
using fpops::verifyList;
using fpops::verifyOne;

template <class Rig>
class MocFlow : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_RIG(r, Rig::kName);
        r.mod.finger.editSettings([](fpemu::FingerSettings& s) {
            s.matchScore = 300;
            s.cancelAnswer = fpemu::CancelAnswer::AlwaysOk;
        });
    }
    void* dev() { return r.dev(); }
    fpemu::FingerModel& finger() { return r.mod.finger; }

    uint32_t enrollOutcome(_COSAPI_FPRecord* out) {
        uint32_t ret = R::DEV_WAITING;
        for (unsigned i = 0; i < 60; ++i) {
            ret = r.fp.getEnrollFPState(dev(), nullptr, nullptr, out);
            if (ret != R::DEV_WAITING && ret != R::DEV_FP_GOOD_FINGER && ret != R::DEV_FP_WAIT_FINGEROFF) break;
        }
        return ret;
    }
    uint32_t verifyOutcome(_COSAPI_VerifyFPResult* res, size_t* n) {
        uint32_t ret = R::DEV_WAITING;
        for (unsigned i = 0; i < 20 && ret == R::DEV_WAITING; ++i)
            ret = r.fp.getVerifyFPState(dev(), nullptr, nullptr, res, n);
        return ret;
    }
    std::vector<size_t> slots(uint32_t* ret = nullptr) {
        _COSAPI_FPRecord recs[64]{};
        size_t n = 64;
        const uint32_t rv = r.fp.getFPList(dev(), nullptr, recs, &n);
        if (ret != nullptr) *ret = rv;
        std::vector<size_t> v;
        if (rv == 0)
            for (size_t i = 0; i < n; ++i) v.push_back(recs[i].value.index);
        return v;
    }

    Rig r;
};

TYPED_TEST_SUITE_P(MocFlow);

// A scripted enrolment ends with the INDEX record of its target; the slot
// lists, verifies with its finger (one slot and a list), refuses a foreign
// finger, is gone after its deletion; a cancel ends a waiting verification.
TYPED_TEST_P(MocFlow, EnrolVerifyForeignDeleteAbort) {
    auto& fp = this->r.fp;
    const _COSAPI_EnrollFPMessage m = enrollMessage(7, 3);
    ASSERT_EQ(fp.enrollFP(this->dev(), nullptr, &m), 0u);
    EXPECT_EQ(fp.getEnrollFPState(this->dev(), nullptr, nullptr, nullptr), R::DEV_WAITING);
    this->finger().queueGoodTouches(3, 11);
    _COSAPI_FPRecord out = indexRecord(0xDEAD);
    ASSERT_EQ(this->enrollOutcome(&out), 0u);
    EXPECT_EQ(out.kind, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(out.value.index, 7u);
    EXPECT_EQ(this->finger().fingerAt(7), std::optional<uint32_t>(11));
    EXPECT_EQ(this->slots(), std::vector<size_t>{7});

    _COSAPI_FPRecord cands[1] = {indexRecord(7)};
    const _COSAPI_VerifyFPMessage list = verifyList(cands, 1);
    const _COSAPI_VerifyFPMessage one = verifyOne(7);
    for (const _COSAPI_VerifyFPMessage* v : {&one, &list}) {
        SCOPED_TRACE(v->mode);
        ASSERT_EQ(fp.verifyFP(this->dev(), nullptr, v), 0u);
        _COSAPI_VerifyFPResult res{};
        std::memset(&res, 0, sizeof res);
        size_t n = 0;
        this->finger().queueTouch(TouchKind::Good, 11);
        EXPECT_EQ(this->verifyOutcome(&res, &n), 0u);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(res.record.value.index, 7u);
        EXPECT_EQ(res.matchValue, 300u);

        ASSERT_EQ(fp.verifyFP(this->dev(), nullptr, v), 0u);
        this->finger().queueTouch(TouchKind::Good, 99);  // a foreign finger
        n = 0;
        EXPECT_EQ(this->verifyOutcome(&res, &n), R::DEV_FP_COMMON_ERROR);
        EXPECT_EQ(n, 0u);
    }

    // A cancel ends a verification that waits for a finger.
    ASSERT_EQ(fp.verifyFP(this->dev(), nullptr, &one), 0u);
    size_t n = 0;
    EXPECT_EQ(fp.getVerifyFPState(this->dev(), nullptr, nullptr, nullptr, &n), R::DEV_WAITING);
    EXPECT_EQ(fp.abortFP(this->dev(), nullptr), 0u);
    EXPECT_EQ(this->finger().operation(), fpemu::FingerOp::Idle);
    EXPECT_EQ(fp.getVerifyFPState(this->dev(), nullptr, nullptr, nullptr, &n), R::DEV_OP_CANCEL);

    const _COSAPI_FPRecord del = indexRecord(7);
    EXPECT_EQ(fp.deleteFP(this->dev(), nullptr, &del, 1), 0u);
    EXPECT_TRUE(this->slots().empty());
    EXPECT_EQ(this->r.mod.emu.pendingAnswers(), 0u);
}

// The variants read exactly the first 32 bytes of the index table.
TYPED_TEST_P(MocFlow, IndexTableIsExactly32Bytes) {
    ASSERT_EQ(this->r.fp.row().wholeIndexTable, TypeParam::kWholeIndexTable);
    if (TypeParam::kWholeIndexTable) return;  // this family reads the whole table
    auto& emu = this->r.mod.emu;
    Bytes t31(31, 0xFF);
    script(emu, 0x1F, 0x00, t31);
    uint32_t ret = 0;
    size_t n = 5;
    EXPECT_EQ(this->r.fp.getFPList(this->dev(), nullptr, nullptr, &n), R::RECEIVE_DATA_INVALID);
    EXPECT_EQ(n, 5u);

    Bytes t40(40, 0x00);
    for (size_t j = 32; j < 40; ++j) t40[j] = 0xFF;
    script(emu, 0x1F, 0x00, t40);
    EXPECT_TRUE(this->slots(&ret).empty());
    EXPECT_EQ(ret, 0u);

    Bytes t32(32, 0x00);
    t32[0] = 0x01;
    t32[31] = 0x80;
    script(emu, 0x1F, 0x00, t32);
    EXPECT_EQ(this->slots(&ret), (std::vector<size_t>{0, 255}));

    // A capacity below the number of slots: the count and 0xFFFFFFFF.
    script(emu, 0x1F, 0x00, t32);
    _COSAPI_FPRecord one[1]{};
    n = 1;
    EXPECT_EQ(this->r.fp.getFPList(this->dev(), nullptr, one, &n), 0xFFFFFFFFu);
    EXPECT_EQ(n, 2u);
}

REGISTER_TYPED_TEST_SUITE_P(MocFlow, EnrolVerifyForeignDeleteAbort, IndexTableIsExactly32Bytes);

}  // namespace mocrig
