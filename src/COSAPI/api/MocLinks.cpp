#include "MocLinks.h"

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSFeature.h"
#include "COSFeature_FPModule.h"
#include "ProtocalParam.h"

// --- links -------------------------------------------------------------------
namespace {
// The default record of the vendor-class frames, made once and never
// destroyed (a worker may still exchange while the process exits): the
// binding and its codec only read it.
ProtocalParam_WBFKey& wbfParam() {
    static ProtocalParam_WBFKey* const p = new ProtocalParam_WBFKey;
    return *p;
}
}  // namespace

uint32_t MocWbfLink::send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange&,
                          const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule*) {
    return b->sendCommand(handle, ctx, b->m_cryptInUse, nullptr, &wbfParam(), &command, &answer);
}
void MocWbfLink::outOfStep(Binding* b) { b->markAnswerOutOfStep(); }
uint32_t MocWbfLink::sendOut(Binding* b, void* handle, _cosDeviceContext* ctx, uint64_t delayMs,
                             const CmdSet_SModule& command) {
    ProtocalParam_WBFKey param;
    param.delayAfterSendMs = delayMs;
    return b->sendOutput(handle, ctx, b->m_cryptInUse, nullptr, &param, &command);
}
uint32_t MocWbfLink::waitIn(Binding* b, void* handle, _cosDeviceContext* ctx, CmdSet_SModule& answer,
                            const ReadWaitOn& waitOn, bool* answered) {
    ProtocalParam_WBFKey param;
    return b->waitInput(handle, ctx, b->m_cryptInUse, &param, &answer, waitOn, answered);
}
const COSFeature_FPModule* MocWbfLink::feature(const Binding* b) { return b->m_feature; }

uint32_t MocHidLink::send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange& x,
                          const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule*) {
    ProtocalParam_HIDKey param;
    param.timeoutMs = x.paramMs;
    return b->sendCommand(handle, ctx, b->m_cryptInUse, nullptr, &param, &command, &answer);
}
const COSFeature_FPModule* MocHidLink::feature(const Binding* b) {
    // The HID binding holds the general feature record; a module's device
    // object attaches one that is also a module feature record.
    return dynamic_cast<const COSFeature_FPModule*>(b->m_feature);
}

uint32_t MocQFortLink::send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange& x,
                            const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule*) {
    ProtocalParam_QFortModule param;
    if (x.readLen != 0) {
        param.hasReadLen = 1;
        param.readLen = x.readLen;
    }
    return b->sendCommand(handle, ctx, b->m_cryptInUse, nullptr, &param, &command, &answer);
}
const COSFeature_FPModule* MocQFortLink::feature(const Binding* b) {
    return dynamic_cast<const COSFeature_FPModule*>(b->m_feature);
}

uint32_t MocSerialLink::send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange&,
                             const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule* parser) {
    ProtocalParam_SerialFPModule param;
    return b->sendCommand(handle, ctx, b->m_cryptInUse, nullptr, &param, &command, &answer, parser);
}
void MocSerialLink::outOfStep(Binding* b) { b->markAnswerOutOfStep(); }
uint32_t MocSerialLink::sendOut(Binding* b, void* handle, _cosDeviceContext* ctx, uint64_t /*delayMs*/,
                                const CmdSet_SModule& command) {
    ProtocalParam_SerialFPModule param;
    return b->sendOutput(handle, ctx, b->m_cryptInUse, nullptr, &param, &command);
}
uint32_t MocSerialLink::waitIn(Binding* b, void* handle, _cosDeviceContext* ctx, CmdSet_SModule& answer,
                               const ReadWaitOn& waitOn, bool* answered) {
    ProtocalParam_SerialFPModule param;
    return b->waitInput(handle, ctx, b->m_cryptInUse, &param, &answer, waitOn, answered);
}
const COSFeature_FPModule* MocSerialLink::feature(const Binding* b) { return b->m_feature; }

uint32_t MocSerialPlainLink::send(Binding* b, void* handle, _cosDeviceContext* ctx, const MocExchange&,
                                  const CmdSet_SModule& command, CmdSet_SModule& answer, RecvParser_SModule*) {
    ProtocalParam_SerialFPModule param;
    return b->sendCommand(handle, ctx, b->m_cryptInUse, nullptr, &param, static_cast<const CmdSet*>(&command),
                          static_cast<CmdSet*>(&answer));
}

// --- rows ----------------------------------------------------------------------
namespace {
constexpr MocOpContext caller(uint32_t paramMs = 0) { return {MocCtx::Caller, 0, paramMs}; }
constexpr MocOpContext copy(uint32_t ms) { return {MocCtx::Copy, ms, 0}; }
constexpr MocOpContext keep() { return {MocCtx::CopyKeep, 0, 0}; }
}  // namespace

// Columns of ctx: Enroll, Verify, EnrollPoll, VerifyPoll, Cancel, Calibrate,
// List, Delete, Image, ImageStart, ImageChunk, SysParam, Compare, IdentityTable.
const MocFamilyRow kMocRowWbf = {
    "vendor-class USB",
    {caller(), caller(), copy(2000), copy(2000), copy(32), copy(5000), caller(), caller(), copy(60000), keep(),
     keep(), caller(), caller(), caller()},
    /*wholeIndexTable*/ true, /*biosList*/ true, /*calibrate*/ true, /*moduleCompare*/ true,
    /*identifyNeedsFlag*/ true, /*chunkedImage*/ false, /*statePollTries*/ 1, /*chunkReadLen*/ 0,
};

const MocFamilyRow kMocRowQFort = {
    "QFort mass storage",
    {caller(), caller(), copy(2000), copy(2000), caller(), caller(), caller(), caller(), copy(60000), keep(),
     keep(), caller(), caller(), caller()},
    /*wholeIndexTable*/ false, /*biosList*/ false, /*calibrate*/ false, /*moduleCompare*/ false,
    /*identifyNeedsFlag*/ false, /*chunkedImage*/ true, /*statePollTries*/ 11, /*chunkReadLen*/ 3500,
};

const MocFamilyRow kMocRowHid = {
    "HID",
    {caller(), caller(), caller(), caller(900), caller(1000), caller(), caller(), caller(), copy(60000), keep(),
     keep(), caller(), caller(), caller()},
    /*wholeIndexTable*/ false, /*biosList*/ false, /*calibrate*/ true, /*moduleCompare*/ false,
    /*identifyNeedsFlag*/ true, /*chunkedImage*/ false, /*statePollTries*/ 1, /*chunkReadLen*/ 0,
};

const MocFamilyRow kMocRowSerial = {
    "serial line",
    {copy(300), copy(300), copy(800), copy(800), copy(500), copy(5000), copy(300), caller(), copy(60000), keep(),
     keep(), copy(300), caller(), caller()},
    /*wholeIndexTable*/ false, /*biosList*/ false, /*calibrate*/ true, /*moduleCompare*/ false,
    /*identifyNeedsFlag*/ true, /*chunkedImage*/ true, /*statePollTries*/ 1, /*chunkReadLen*/ 0,
};

// The identity-table classes override the comparison and the listing with
// their own; their other operations are those of the vendor-class row.
const MocFamilyRow kMocRowWbfData = {
    "vendor-class USB, identity table",
    {caller(), caller(), copy(2000), copy(2000), copy(32), copy(5000), caller(), caller(), copy(60000), keep(),
     keep(), caller(), caller(), caller()},
    /*wholeIndexTable*/ true, /*biosList*/ true, /*calibrate*/ true, /*moduleCompare*/ false,
    /*identifyNeedsFlag*/ true, /*chunkedImage*/ false, /*statePollTries*/ 1, /*chunkReadLen*/ 0,
};

const MocFamilyRow kMocRowSerialData = {
    "serial line, identity table",
    {caller(), caller(), copy(2000), copy(2000), caller(), copy(5000), caller(), caller(), copy(60000), keep(),
     keep(), caller(), caller(), caller()},
    /*wholeIndexTable*/ true, /*biosList*/ true, /*calibrate*/ true, /*moduleCompare*/ false,
    /*identifyNeedsFlag*/ true, /*chunkedImage*/ false, /*statePollTries*/ 1, /*chunkReadLen*/ 0,
};
