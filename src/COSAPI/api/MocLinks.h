// How each binding carries one exchange of the match-on-chip fingerprint
// operations (FPAPI_MOCModule.h). A link names its binding type and offers:
//   send(binding, handle, ctx, exchange, command, answer, parser)
//   outOfStep(binding)   the answer read was another command's (drain it)
//   feature(binding)     the module feature record the device side attached
#pragma once

#include <cstdint>

#include "CmdSet.h"
#include "FPAPI_MOCModule.h"
#include "ReadWaits.h"
#include "RecvParser.h"

class BaseAPIEx_WBFKey;
class BaseAPIEx_HIDKey;
class BaseAPIEx_QFortModule;
class BaseAPIEx_SerialFPModule;
class COSFeature_FPModule;

// Vendor-class USB: a default parameter record, the binding's channel key,
// the late-answer ledger.
struct MocWbfLink {
    using Binding = BaseAPIEx_WBFKey;
    static uint32_t send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange& x,
                         const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule* parser);
    static void outOfStep(Binding* b);
    static const COSFeature_FPModule* feature(const Binding* b);
    // Write only (a pause of `delayMs` after the write, inside the binding),
    // and read only, waiting for a finger (the binding's waitInput): the
    // threaded operations' worker channel.
    static uint32_t sendOut(Binding* b, void* handle, _cosDeviceContext* ctx, uint64_t delayMs,
                            const CmdSet_SModule& command);
    static uint32_t waitIn(Binding* b, void* handle, _cosDeviceContext* ctx, CmdSet_SModule& answer,
                           const ReadWaitOn& waitOn, bool* answered);
};

// HID reports: a default parameter record whose time-out field is the
// operation's (0: the binding's HID row of ReadWaits.h, HID_UNSET_TIMEOUT_MS).
struct MocHidLink {
    using Binding = BaseAPIEx_HIDKey;
    static constexpr uint64_t HID_UNSET_TIMEOUT_MS = ReadWaits::row(ReadRoad::HidReports).ms;
    static uint32_t send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange& x,
                         const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule* parser);
    static void outOfStep(Binding*) {}
    static const COSFeature_FPModule* feature(const Binding* b);
};

// QFort module behind vendor SCSI blocks: a zero parameter record (1000
// bytes of answer) or the exchange's read length.
struct MocQFortLink {
    using Binding = BaseAPIEx_QFortModule;
    static uint32_t send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange& x,
                         const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule* parser);
    static void outOfStep(Binding*) {}
    static const COSFeature_FPModule* feature(const Binding* b);
};

// Serial line, module exchange: the binding repeats failed and busy
// exchanges itself.
struct MocSerialLink {
    using Binding = BaseAPIEx_SerialFPModule;
    static uint32_t send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange& x,
                         const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule* parser);
    static void outOfStep(Binding* b);
    static const COSFeature_FPModule* feature(const Binding* b);
    // Write only and read only, waiting for a finger (the threaded
    // operations' worker channel); the serial binding makes no pause after a
    // write (`delayMs` unused).
    static uint32_t sendOut(Binding* b, void* handle, _cosDeviceContext* ctx, uint64_t delayMs,
                            const CmdSet_SModule& command);
    static uint32_t waitIn(Binding* b, void* handle, _cosDeviceContext* ctx, CmdSet_SModule& answer,
                           const ReadWaitOn& waitOn, bool* answered);
};

// Serial line, plain exchange: one write, one read, no repetition.
struct MocSerialPlainLink : MocSerialLink {
    static uint32_t send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange& x,
                         const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule* parser);
};

// The family rows.
extern const MocFamilyRow kMocRowWbf;
extern const MocFamilyRow kMocRowQFort;
extern const MocFamilyRow kMocRowHid;
extern const MocFamilyRow kMocRowSerial;
extern const MocFamilyRow kMocRowWbfData;
extern const MocFamilyRow kMocRowSerialData;
