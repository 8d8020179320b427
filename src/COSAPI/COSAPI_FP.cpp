// Fingerprint and firmware entry points: thin forwarders to the
// connection's fingerprint and device-management objects.
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "DevAPI.h"
#include "FPAPI.h"

using cosapi_detail::forward;

extern "C" {

// ---------------------------------------------------------------------------
// Fingerprint operations

uint32_t COSAPI_EnrollFP(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) {
    // Each entry point here goes through forward. It turns a NULL connection into ARGUMENTBAD and
    // a connection without a fingerprint object into NOT_SUPPORTED, and it maps a C++ exception to
    // HOST_MEMORY or UNKOWN. ctx and the other arguments reach the object unchanged. The lambda
    // captures by reference, which holds because forward calls it before returning. Enrolment only
    // starts here; its progress comes from polling COSAPI_GetEnrollFPStateEx or
    // COSAPI_GetEnrollFPState.
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.enrollFP(h, ctx, message); });
}

uint32_t COSAPI_GetEnrollFPStateEx(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                   const _COSAPI_GetFPStatusParam* param, _COSAPI_FPRecord* out) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getEnrollFPState(h, ctx, param, out); });
}

uint32_t COSAPI_GetEnrollFPState(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_FPRecord* out) {
    // The plain form is the Ex form with a NULL status parameter, so both poll through the same
    // getEnrollFPState method.
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getEnrollFPState(h, ctx, nullptr, out); });
}

uint32_t COSAPI_VerifyFP(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) {
    // Starts a verification that the caller then polls with COSAPI_GetVerifyFPStateEx or
    // COSAPI_GetVerifyFPState until 0 or a failure.
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.verifyFP(h, ctx, message); });
}

uint32_t COSAPI_GetVerifyFPStateEx(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                   const _COSAPI_GetFPStatusParam* param, _COSAPI_VerifyFPResult* out,
                                   size_t* count) {
    // out and count pass through as given; getVerifyFPState decides how count sizes the result
    // list.
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getVerifyFPState(h, ctx, param, out, count); });
}

uint32_t COSAPI_GetVerifyFPState(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_VerifyFPResult* out,
                                 size_t* count) {
    // The same as the Ex form with a NULL status parameter.
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getVerifyFPState(h, ctx, nullptr, out, count); });
}

uint32_t COSAPI_GetFPList(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count) {
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.getFPList(h, ctx, out, count); });
}

uint32_t COSAPI_GetFPList_BIOS(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_FPRecord* out,
                               size_t* count) {
    // Reaches getFPListBios, a method of its own on the fingerprint object rather than getFPList
    // with a switch.
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getFPListBios(h, ctx, out, count); });
}

uint32_t COSAPI_AbortFP(_COSAPIContext* conn, _cosDeviceContext* ctx) {
    // Fingerprint commands skip the commandMayGo wait in forward, since the fingerprint object's
    // own commands do that wait themselves.
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.abortFP(h, ctx); });
}

uint32_t COSAPI_DeleteFP(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list,
                         size_t count) {
    // list and count go to deleteFP unchecked; this layer adds no rule for a zero count.
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.deleteFP(h, ctx, list, count); });
}

uint32_t COSAPI_CalibrateFP(_COSAPIContext* conn, _cosDeviceContext* ctx) {
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.calibrateFP(h, ctx); });
}

uint32_t COSAPI_IsFPRecordsEqual(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* a,
                                 const _COSAPI_FPRecord* b) {
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.isFPRecordsEqual(h, ctx, a, b); });
}

uint32_t COSAPI_EnrollImage(_COSAPIContext* conn, _cosDeviceContext* ctx) {
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.enrollImage(h, ctx); });
}

uint32_t COSAPI_GetSensorImage(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t type, uint8_t* out,
                               size_t* len) {
    // type is handed straight to getSensorImage, and the out/len buffer convention is the
    // object's.
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getSensorImage(h, ctx, type, out, len); });
}

uint32_t COSAPI_GetEnrollFPData(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t* out, size_t* len) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getEnrollFPData(h, ctx, out, len); });
}

uint32_t COSAPI_GetEnrollFPModule(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t* out, size_t* len) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getEnrollFPModule(h, ctx, out, len); });
}

uint32_t COSAPI_ImportFPData(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* data, size_t len) {
    return forward(conn, &COSInstance::m_fpAPI, [&](FPAPI& f, void* h) { return f.importFPData(h, ctx, data, len); });
}

uint32_t COSAPI_ImportFPModule(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* data, size_t len) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.importFPModule(h, ctx, data, len); });
}

uint32_t COSAPI_WriteFPName(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                            const char* name) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.writeFPName(h, ctx, record, name); });
}

uint32_t COSAPI_ReadFPName(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                           char* out, size_t* len) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.readFPName(h, ctx, record, out, len); });
}

uint32_t COSAPI_GetFPVerifyState(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                 uint8_t* state) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getFPVerifyState(h, ctx, record, state); });
}

uint32_t COSAPI_SetFPSensorParam(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPSensorParam* param) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.setFPSensorParam(h, ctx, param); });
}

uint32_t COSAPI_GetFPSensorParam(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_FPSensorParam* param) {
    return forward(conn, &COSInstance::m_fpAPI,
                   [&](FPAPI& f, void* h) { return f.getFPSensorParam(h, ctx, param); });
}

// ---------------------------------------------------------------------------
// Firmware

uint32_t COSAPI_FPModule_UpdateCOS(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                   ProgressCallback cb, void* cbArg) {
    // Firmware calls reach the device-management object, so forward first asks the fingerprint
    // object, when there is one, through commandMayGo. It returns DEV_BUSY and sends nothing while
    // a cancelled background fingerprint worker still reads answers on the connection. The update
    // passes COSAPI_UPDATECOS_MODE_IMAGE, the image mode the header calls 1, and hands cb and
    // cbArg to the object for its progress reports.
    return forward(conn, &COSInstance::m_devAPI, [&](DevAPI& d, void* h) {
        return d.updateCOS(h, ctx, image, len, cb, cbArg, COSAPI_UPDATECOS_MODE_IMAGE);
    });
}

uint32_t COSAPI_FPModule_DownloadCOS(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* image,
                                     size_t len, ProgressCallback cb, void* cbArg) {
    // Unlike UpdateCOS, downloadCOS takes no mode argument; the image, length and progress
    // callback go to it unchanged.
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.downloadCOS(h, ctx, image, len, cb, cbArg); });
}

uint32_t COSAPI_FPModule_ToLoader(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t a, size_t b) {
    // Both ToLoader forms share toLoader and differ only in the mode constant:
    // COSAPI_TOLOADER_MODE_V1 here and COSAPI_TOLOADER_MODE_V2 in the _V2 form, the header's modes
    // 1 and 3. a and b are passed through as given.
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.toLoader(h, ctx, a, b, COSAPI_TOLOADER_MODE_V1); });
}

uint32_t COSAPI_FPModule_ToLoader_V2(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t a, size_t b) {
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.toLoader(h, ctx, a, b, COSAPI_TOLOADER_MODE_V2); });
}

uint32_t COSAPI_FPModule_ClearCOS(_COSAPIContext* conn, _cosDeviceContext* ctx) {
    // Like every firmware call, this returns DEV_BUSY without contacting the device while a
    // cancelled fingerprint worker still reads the connection's answers.
    return forward(conn, &COSInstance::m_devAPI, [&](DevAPI& d, void* h) { return d.clearCOS(h, ctx); });
}

uint32_t COSAPI_FPModule_WriteSN(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* sn, size_t len) {
    return forward(conn, &COSInstance::m_devAPI, [&](DevAPI& d, void* h) { return d.writeSN(h, ctx, sn, len); });
}

uint32_t COSAPI_FPModule_GetChallenge(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t* out, size_t* len) {
    // The connection needs a device-management object: one that has only a fingerprint object
    // gives NOT_SUPPORTED here. out and len are filled as getChallenge decides.
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.getChallenge(h, ctx, out, len); });
}

}  // extern "C"
