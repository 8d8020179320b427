// For the tests of a connection's close while a stopped threaded fingerprint
// operation's worker still waits for the answers a silent device owes it:
// whether the close waited for that worker shows without timing anything.
//
// While a LongCloseWait lives, every wait for a worker's end that its
// caller bounds with a positive bound (a join within a bound, a wait for a
// cancelled worker's end: a command's, a start's, a close's, whatever its
// bound; a connect's wait for a late close) lasts an hour at least
// (FpWorkers_Internal_LengthenBoundedWaits); a zero bound, a check that
// does not wait, stays zero. lengthenWorkerReads() makes each wait of a
// connection's worker reads last an hour too (setWorkerReadTimeout): the
// worker then ends only when the test lets the device answer again. A close
// that waited for it (for any time at all, with whichever bound) would
// return only then; one that leaves it returns while the device is still
// silent, and its connection is still left to the closer thread
// (COSAPI_Internal_WaitLateCloses) when the close has returned. Any call
// that waits for the worker while a LongCloseWait lives is held as long, so
// a test keeps one only while no call is to wait for it.
#pragma once

#include <cstdint>

#include "COSAPIInternal.h"
#include "COSInstance.h"
#include "FPAPI_MOCAdvModule.h"
#include "FPAPI_SKFAdvKey.h"
#include "FpWorkerHandover.h"

namespace longwaits {

// Far longer than any test runs; the tests' own bounds (far shorter) only
// end a failing wait.
constexpr uint64_t kLongerThanAnyTestMs = 60 * 60 * 1000;

class LongCloseWait {
public:
    LongCloseWait() : m_before(FpWorkers_Internal_LengthenBoundedWaits(kLongerThanAnyTestMs)) {}
    ~LongCloseWait() { FpWorkers_Internal_LengthenBoundedWaits(m_before); }
    LongCloseWait(const LongCloseWait&) = delete;
    LongCloseWait& operator=(const LongCloseWait&) = delete;

private:
    uint64_t m_before;
};

template <class FP>
bool lengthenAs(FPAPI* fp) {
    auto* threaded = dynamic_cast<FP*>(fp);
    if (threaded == nullptr) return false;
    threaded->setWorkerReadTimeout(kLongerThanAnyTestMs);
    return true;
}

// Each wait of the connection's worker reads lasts kLongerThanAnyTestMs;
// false when its fingerprint object is not one of the threaded classes.
inline bool lengthenWorkerReads(const _COSAPIContext* conn) {
    FPAPI* fp = conn != nullptr && conn->instance != nullptr ? conn->instance->m_fpAPI : nullptr;
    return fp != nullptr &&
           (lengthenAs<FPAPI_WBFMOCAdvFPModule>(fp) || lengthenAs<FPAPI_WBFMOCDataAdvFPModule>(fp) ||
            lengthenAs<FPAPI_SerialMOCAdvFPModule>(fp) || lengthenAs<FPAPI_SerialMOCDataAdvFPModule>(fp) ||
            lengthenAs<FPAPI_SKFAdvUKey>(fp) || lengthenAs<FPAPI_SKFAdvUartUKey>(fp) ||
            lengthenAs<FPAPI_SKFAdvSerial>(fp));
}

}  // namespace longwaits
