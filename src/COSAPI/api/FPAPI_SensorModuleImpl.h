// Member definitions of FPAPI_SensorModule, included by the library's
// instantiations (FPAPI_SensorModule.cpp) and by tests that run the template
// over a recording link.
#pragma once

#include <cstring>
#include <new>

#include "BaseAPIEx.h"
#include "FPAPI_SensorModule.h"

// The parser is allocated with nothrow, so a failed allocation leaves it null and every operation
// then returns RECVPARSER_INVALID from checkObjects instead of throwing. The row is held by
// reference and must outlive the object, which the namespace-scope rows do.
template <class Link>
FPAPI_SensorModule<Link>::FPAPI_SensorModule(Binding* baseAPI, const SensorFamilyRow& row)
    : m_baseAPI(baseAPI), m_recvParser(new (std::nothrow) RecvParser_SModule()), m_row(row) {}

template <class Link>
FPAPI_SensorModule<Link>::~FPAPI_SensorModule() {
    delete m_recvParser;
}

// Setting the pointer to null after the delete keeps the destructor's later delete harmless.
template <class Link>
void FPAPI_SensorModule<Link>::dropParserForTest() {
    delete m_recvParser;
    m_recvParser = nullptr;
}

template <class Link>
uint32_t FPAPI_SensorModule<Link>::checkObjects() const {
    if (m_baseAPI == nullptr) return COSRet::BASEAPI_INVALID;
    if (m_recvParser == nullptr) return COSRet::RECVPARSER_INVALID;
    return COSRet::OK;
}

// With timeoutMs 0 the caller's context is used as it came. Any other value builds a copy with
// that timeout, so the caller's own context is never changed. A successful exchange still returns
// the module's mapped status, so a module refusal comes back as its own code.
template <class Link>
uint32_t FPAPI_SensorModule<Link>::exchange(void* handle, _cosDeviceContext* ctx, uint32_t timeoutMs, uint8_t cmd,
                                            const uint8_t* data, size_t len, CmdSet_SModule& answer) {
    _cosDeviceContext copy;
    _cosDeviceContext* use = ctx;
    if (timeoutMs != 0) {
        BaseAPIEx::init_cosctx(ctx, &copy);
        copy.timeout.hasTimeout = 1;
        copy.timeout.timeoutMs = timeoutMs;
        use = &copy;
    }
    CmdSet_SModule command;
    uint32_t rv = command.compose(cmd, data, len);
    if (rv == COSRet::OK) rv = answer.resetInData();
    if (rv == COSRet::OK) rv = Link::send(m_baseAPI, handle, use, MocExchange{}, command, answer, m_recvParser);
    if (rv != COSRet::OK) return rv;
    return RecvParser_SModule::receiveData2COSRet(answer.m_status);
}

template <class Link>
uint32_t FPAPI_SensorModule<Link>::capture(void* handle, _cosDeviceContext* ctx, uint32_t timeoutMs, uint8_t cmd,
                                           const uint8_t* data, size_t dataLen, uint8_t* out, size_t* len) {
    CmdSet_SModule answer;
    const uint32_t rv = exchange(handle, ctx, timeoutMs, cmd, data, dataLen, answer);
    if (rv != COSRet::OK) return rv;
    // An answer without a data buffer counts as zero bytes.
    const size_t n = answer.m_inData != nullptr ? answer.m_inLen : 0;
    if (out == nullptr) {
        *len = n;
        return COSRet::OK;
    }
    // On BUFFER_TOO_SMALL *len keeps the caller's capacity. For example, a 100-byte image with
    // *len 64 gives BUFFER_TOO_SMALL with *len still 64; a call with a null buffer returns 100.
    if (*len < n) return COSRet::BUFFER_TOO_SMALL;
    if (n != 0) std::memcpy(out, answer.m_inData, n);
    *len = n;
    return COSRet::OK;
}

template <class Link>
uint32_t FPAPI_SensorModule<Link>::abortFP(void* handle, _cosDeviceContext* ctx) {
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    CmdSet_SModule answer;
    // Cancel has no timeout of its own and runs on the caller's context.
    return exchange(handle, ctx, 0, CMD_CANCEL, nullptr, 0, answer);
}

template <class Link>
uint32_t FPAPI_SensorModule<Link>::calibrateFP(void* handle, _cosDeviceContext* ctx) {
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    CmdSet_SModule answer;
    // The row decides the context: kSensorRowSerialBios passes 0 (caller's context), every other
    // row passes CALIBRATE_MS (a 5000 ms copy).
    return exchange(handle, ctx, m_row.calibrateCallerCtx ? 0 : CALIBRATE_MS, CMD_CALIBRATE, nullptr, 0, answer);
}

template <class Link>
uint32_t FPAPI_SensorModule<Link>::getSensorImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out,
                                                  size_t* len) {
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    // A null length is refused before the type is looked at, so a null length with type 3 gives
    // ARGUMENTBAD, not NOT_SUPPORTED.
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    static const uint8_t kFrameData = 0x00;
    // Types 0, 1 and 2 map to commands 0x43, 0x44 and 0x45. Type 4 maps to frame 0x22 with data
    // 00, on rows with imageType4 only. Every other type is NOT_SUPPORTED and nothing is sent.
    if (type <= 2) return capture(handle, ctx, IMAGE_MS, static_cast<uint8_t>(CMD_IMAGE + type), nullptr, 0, out, len);
    if (type == 4 && m_row.imageType4) return capture(handle, ctx, IMAGE_MS, CMD_FRAME, &kFrameData, 1, out, len);
    return COSRet::NOT_SUPPORTED;
}

template <class Link>
uint32_t FPAPI_SensorModule<Link>::captureFrame(void* handle, _cosDeviceContext* ctx, uint8_t mode, uint8_t* out,
                                                size_t* len) {
    // The row is checked before the objects, so a family without frames answers NOT_SUPPORTED even
    // without a binding or parser; the two sensor parameter methods follow the same order.
    if (!m_row.captureFrame) return COSRet::NOT_SUPPORTED;
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    return capture(handle, ctx, FRAME_MS, CMD_FRAME, &mode, 1, out, len);
}

template <class Link>
uint32_t FPAPI_SensorModule<Link>::setFPSensorParam(void* handle, _cosDeviceContext* ctx,
                                                    const _COSAPI_FPSensorParam* p) {
    if (!m_row.sensorParams) return COSRet::NOT_SUPPORTED;
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    if (p == nullptr) return COSRet::ARGUMENTBAD;
    // Only the low byte of each parameter travels. For example, param1 0x1234 is sent as 0x34, and
    // bytes 3 to 15 of the 16-byte block stay zero.
    uint8_t block[PARAM_BLOCK] = {};
    block[0] = static_cast<uint8_t>(p->param1 & 0xFF);
    block[1] = static_cast<uint8_t>(p->param2 & 0xFF);
    block[2] = static_cast<uint8_t>(p->param3 & 0xFF);
    CmdSet_SModule answer;
    return exchange(handle, ctx, 0, CMD_PARAM_WRITE, block, sizeof block, answer);
}

template <class Link>
uint32_t FPAPI_SensorModule<Link>::getFPSensorParam(void* handle, _cosDeviceContext* ctx, _COSAPI_FPSensorParam* p) {
    if (!m_row.sensorParams) return COSRet::NOT_SUPPORTED;
    uint32_t rv = checkObjects();
    if (rv != COSRet::OK) return rv;
    if (p == nullptr) return COSRet::ARGUMENTBAD;
    CmdSet_SModule answer;
    rv = exchange(handle, ctx, 0, CMD_PARAM_READ, nullptr, 0, answer);
    if (rv != COSRet::OK) return rv;
    // An answer shorter than three bytes leaves *p untouched; any bytes after the third are
    // ignored.
    if (answer.m_inData == nullptr || answer.m_inLen < 3) return COSRet::RECEIVE_DATA_INVALID;
    p->param1 = answer.m_inData[0];
    p->param2 = answer.m_inData[1];
    p->param3 = answer.m_inData[2];
    return COSRet::OK;
}

