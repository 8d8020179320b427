// Fingerprint operations of the match-on-chip modules on vendor-class USB
// (binding BaseAPIEx_WBFKey). The module captures, stores and matches the
// templates itself; the host names a finger only by its template slot (an
// INDEX record). Enrolment and verification are started with one command and
// then followed with one state poll (0xF1) per call. The commands, the slot
// bounds and the answer-shape checks are those of the shared template
// (FPAPI_MOCModule.h).
//
// An exchange whose answer did not come in time (a cancel after its 32 ms, a
// slow state poll) may still be answered later; the binding drops such a late
// answer before the next command (BaseAPIEx_WBFKey), so it is never read as
// the answer of another command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FPAPI_MOCModule.h"
#include "MocLinks.h"

class BaseAPIEx_WBFKey;

// The vendor-class family of the match-on-chip template (row kMocRowWbf):
// the whole index table, the BIOS area, calibration and the module's own
// comparison.
class FPAPI_WBFMOCFPModule : public FPAPI_MOCModule<MocWbfLink> {
public:
    // Time-outs of the exchanges that do not use the caller's context.
    static constexpr uint64_t STATE_TIMEOUT_MS = 2000;
    static constexpr uint64_t CANCEL_TIMEOUT_MS = 32;
    static constexpr uint64_t CALIBRATE_TIMEOUT_MS = 5000;
    static constexpr uint64_t IMAGE_TIMEOUT_MS = 60000;

    // The binding is borrowed; it must outlive the object.
    explicit FPAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* baseAPI) : FPAPI_MOCModule(baseAPI, kMocRowWbf) {}
};
