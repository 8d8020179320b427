/*
 * Runs the fingerprint modules' self-tests over four module links, with the one template compiled
 * here for each link. Every operation checks the binding and the parser, then calls exchange(),
 * which composes a module command, sends it through Link::send with the owned parser and maps the
 * module's status byte. The SelfTestRow of each family changes only how checkDeviceValid behaves;
 * testSM4 and testSM2 work the same on every link.
 */
#include "TestAPI_FPModule.h"

#include "BaseAPIEx.h"
#include "COSFeature_FPModule.h"
#include "CmdSet.h"
#include "ReadWaits.h"

// Each family's constructor binds one of these rows by reference. They have static storage, so
// m_row stays valid for the object's whole life. Only the serial row sets its own 300 ms bound,
// and only the QFort row sends 08 without reading the feature record.
const SelfTestRow kSelfTestRowWbf = {"vendor-class USB", /*alwaysCheck*/ false, /*checkTimeoutMs*/ 0};
const SelfTestRow kSelfTestRowHid = {"HID", false, 0};
const SelfTestRow kSelfTestRowSerial = {"serial line", false, 300};
const SelfTestRow kSelfTestRowQFort = {"QFort mass storage", true, 0};

template <class Link>
TestAPI_FPModule<Link>::TestAPI_FPModule(Binding* binding, const SelfTestRow& row)
    : m_baseAPI(binding), m_recvParser(new RecvParser_SModule()), m_row(row) {}

template <class Link>
TestAPI_FPModule<Link>::~TestAPI_FPModule() = default;

// A keepAnswer of false skips clearing the answer's data, for commands whose answer is status
// only. A send failure is returned as it is; otherwise the module's status is mapped.
template <class Link>
uint32_t TestAPI_FPModule<Link>::exchange(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* data,
                                          size_t len, CmdSet_SModule& answer, bool keepAnswer) {
    CmdSet_SModule command;
    uint32_t rv = command.compose(cmd, data, len);
    if (rv != COSRet::OK) return rv;
    if (keepAnswer) {
        rv = answer.resetInData();
        if (rv != COSRet::OK) return rv;
    }
    rv = Link::send(m_baseAPI, handle, ctx, MocExchange{}, command, answer, m_recvParser.get());
    if (rv != COSRet::OK) return rv;
    return RecvParser_SModule::receiveData2COSRet(answer.m_status);
}

template <class Link>
uint32_t TestAPI_FPModule<Link>::testSM4(void* handle, _cosDeviceContext* ctx, uint8_t mode) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    // Any non-zero mode, for example 5, selects 01, and mode 0 selects 02; the byte goes as the
    // only data byte of FE.
    const uint8_t which = mode != 0 ? SModuleTestCmd::SELF_TEST_SM4_NONZERO : SModuleTestCmd::SELF_TEST_SM4_ZERO;
    CmdSet_SModule answer;
    return exchange(handle, ctx, SModuleTestCmd::SELF_TEST, &which, 1, answer, true);
}

template <class Link>
uint32_t TestAPI_FPModule<Link>::testSM2(void* handle, _cosDeviceContext* ctx, uint8_t* out, size_t* ioLen) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    // The length is required: without it the answer could not be returned.
    if (ioLen == nullptr) return COSRet::ARGUMENTBAD;
    const uint8_t which = SModuleTestCmd::SELF_TEST_SM2;
    CmdSet_SModule answer;
    const uint32_t rv = exchange(handle, ctx, SModuleTestCmd::SELF_TEST, &which, 1, answer, true);
    if (rv != COSRet::OK) return rv;
    // CmdSet_CopyOut applies the two-call style against *ioLen.
    return CmdSet_CopyOut(answer.m_inData, answer.m_inLen, out, ioLen);
}

template <class Link>
uint32_t TestAPI_FPModule<Link>::checkDeviceValid(void* handle, _cosDeviceContext* ctx) {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (!m_recvParser) return COSRet::RECVPARSER_INVALID;
    _cosDeviceContext copy;
    _cosDeviceContext* use = ctx;
    // Only the serial row sets a time-out. For it, init_cosctx copies the caller's context, and
    // the copy gets its own time-out from ReadWaits::ownMs applied to the row's 300 ms.
    if (m_row.checkTimeoutMs != 0) {
        // The caller's context stays as it is; the check has its own bound.
        BaseAPIEx::init_cosctx(ctx, &copy);
        copy.timeout.hasTimeout = 1;
        copy.timeout.timeoutMs = ReadWaits::ownMs(m_row.checkTimeoutMs);
        use = &copy;
    }
    // A gated family returns OK without sending anything when the binding has no feature record or
    // the record's deviceCheck flag is off; any copied context then goes unused.
    if (!m_row.alwaysCheck) {
        const COSFeature_FPModule* feature = Link::feature(m_baseAPI);
        if (feature == nullptr || !feature->deviceCheck) return COSRet::OK;
    }
    // Status only: the answer keeps no buffer.
    CmdSet_SModule answer;
    return exchange(handle, use, SModuleTestCmd::DEVICE_VALID, nullptr, 0, answer, false);
}

// These explicit instantiations for the four links match the header's extern template
// declarations, so the member definitions are compiled only in this file.
template class TestAPI_FPModule<MocWbfLink>;
template class TestAPI_FPModule<MocHidLink>;
template class TestAPI_FPModule<MocSerialLink>;
template class TestAPI_FPModule<MocQFortLink>;
