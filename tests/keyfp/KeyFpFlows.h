// What the key and disk fingerprint tests share: byte helpers, a context
// with a short time-out, record helpers, and the enrol / verify / list /
// delete flow every class runs over its own transport.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "FPAPI.h"
#include "FpDeviceFinger.h"
#include "minorfamilies/FamilyTestUtil.h"

namespace keyfp {

using Bytes = std::vector<uint8_t>;

using famtest::hex;

inline _cosDeviceContext timedContext(uint64_t ms) {
    _cosDeviceContext c{};
    c.timeout.hasTimeout = 1;
    c.timeout.timeoutMs = ms;
    return c;
}

inline _COSAPI_FPRecord indexRecord(size_t index) {
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord_Index(&r, index);
    return r;
}

// Owns an array of n records (freed with their data).
struct Records {
    explicit Records(size_t n) : count(n) { EXPECT_EQ(COSAPI_NewFPRecord(n, &list), 0u); }
    ~Records() { COSAPI_DeleteFPRecord(list, count); }
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    _COSAPI_FPRecord& operator[](size_t i) { return list[i]; }
    _COSAPI_FPRecord* list = nullptr;
    size_t count;
};

inline std::vector<size_t> indexes(const _COSAPI_FPRecord* r, size_t n) {
    std::vector<size_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(r[i].kind == COSAPI_FPDATA_INDEX ? r[i].value.index : 9999);
    return out;
}

inline Bytes recordData(const _COSAPI_FPRecord& r) {
    if (r.kind != COSAPI_FPDATA_DATA || r.value.data == nullptr) return {};
    return Bytes(r.value.data, r.value.data + r.len);
}

// Polls until the operation leaves the touch codes (at most `limit` polls).
template <class Poll>
uint32_t pollToEnd(Poll poll, unsigned limit = 40) {
    uint32_t rv = COSRet::DEV_WAITING;
    for (unsigned i = 0; i < limit; ++i) {
        rv = poll();
        if (rv != COSRet::DEV_WAITING && rv != COSRet::DEV_FP_GOOD_FINGER && rv != COSRet::DEV_FP_WAIT_FINGEROFF)
            return rv;
    }
    return rv;
}

// The flow of a device that picks the slot and names fingers by slot: a
// finger already in slot 0; enrol a new finger (slot 1 expected), verify it,
// list, delete it, list again. `matchedSlots`: whether a match names the slot.
inline void slotFlow(FPAPI& api, void* h, _cosDeviceContext* ctx, fpemu::DeviceFinger& finger, bool matchedSlots) {
    finger.model().storeTemplate(0, 7);
    finger.model().queueGoodTouches(2, 42);
    ASSERT_EQ(api.enrollFP(h, ctx, nullptr), 0u);
    _COSAPI_FPRecord enrolled{};
    EXPECT_EQ(pollToEnd([&] { return api.getEnrollFPState(h, ctx, nullptr, &enrolled); }), 0u);
    EXPECT_EQ(enrolled.kind, uint32_t(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(enrolled.value.index, 1u);
    EXPECT_EQ(finger.model().fingerAt(1), std::optional<uint32_t>(42));

    finger.model().queueTouch(fpemu::TouchKind::Good, 42);
    ASSERT_EQ(api.verifyFP(h, ctx, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr)), 0u);
    size_t n = 1;
    _COSAPI_VerifyFPResult result{};
    EXPECT_EQ(pollToEnd([&] { return api.getVerifyFPState(h, ctx, nullptr, &result, &n); }), 0u);
    if (matchedSlots) {
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(result.record.kind, uint32_t(COSAPI_FPDATA_INDEX));
        EXPECT_EQ(result.record.value.index, 1u);
    }

    Records list(8);
    size_t count = 8;
    ASSERT_EQ(api.getFPList(h, ctx, list.list, &count), 0u);
    EXPECT_EQ(indexes(list.list, count), (std::vector<size_t>{0, 1}));
    const _COSAPI_FPRecord one = indexRecord(1);
    ASSERT_EQ(api.deleteFP(h, ctx, &one, 1), 0u);
    count = 8;
    ASSERT_EQ(api.getFPList(h, ctx, list.list, &count), 0u);
    EXPECT_EQ(indexes(list.list, count), (std::vector<size_t>{0}));
}

}  // namespace keyfp
