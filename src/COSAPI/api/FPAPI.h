// Fingerprint operations: enrol, verify, list, delete, calibrate, capture and
// the secure-connection (SDCP) exchange. Every operation defaults to
// NOT_SUPPORTED except isFPRecordsEqual, which compares the two records.
#pragma once

#include "APICommon.h"

#define FPAPI_NS(...) \
    { return COSRet::NOT_SUPPORTED; }

class FPAPI {
public:
    FPAPI() = default;
    FPAPI(const FPAPI&) = delete;
    FPAPI& operator=(const FPAPI&) = delete;
    virtual ~FPAPI() = default;

    // Ends every operation still running in the background (a worker thread
    // following an enrolment or a verification) while the device is still
    // open: a connection calls it before it closes its transport, since a
    // worker talks to the device on its own. Waits for them as long as they
    // run.
    virtual void endOperations() {}
    // The same, but waits for them only as long as a command waits for a
    // cancelled worker (commandMayGo), and not at all for one cancelled
    // before the call: false when one still runs (it reads the answers a
    // silent device owes it); endOperations() is then still to be called
    // before the transport is closed.
    virtual bool endOperationsSoon() {
        endOperations();
        return true;
    }
    // Whether a command of the connection may be sent now: a cancelled
    // background operation's worker still reads the answers the device owes
    // it on the channel every command shares, and would take the command's
    // answer as one of them. Waits a short while for it: OK, or DEV_BUSY
    // (then nothing is to be sent).
    virtual uint32_t commandMayGo() { return COSRet::OK; }

    virtual uint32_t enrollFP(void*, _cosDeviceContext*, const _COSAPI_EnrollFPMessage*) FPAPI_NS()
    virtual uint32_t getEnrollFPState(void*, _cosDeviceContext*, const _COSAPI_GetFPStatusParam*,
                                      _COSAPI_FPRecord* /*out*/) FPAPI_NS()
    virtual uint32_t verifyFP(void*, _cosDeviceContext*, const _COSAPI_VerifyFPMessage*) FPAPI_NS()
    virtual uint32_t verifyFP(void*, _cosDeviceContext*, uint16_t /*id*/) FPAPI_NS()
    // count: capacity in, number of results out.
    virtual uint32_t getVerifyFPState(void*, _cosDeviceContext*, const _COSAPI_GetFPStatusParam*,
                                      _COSAPI_VerifyFPResult* /*out*/, size_t* /*count*/) FPAPI_NS()
    virtual uint32_t abortFP(void*, _cosDeviceContext*) FPAPI_NS()
    virtual uint32_t calibrateFP(void*, _cosDeviceContext*) FPAPI_NS()
    virtual uint32_t getFPList(void*, _cosDeviceContext*, _COSAPI_FPRecord* /*out*/, size_t* /*count*/) FPAPI_NS()
    virtual uint32_t getFPListBios(void*, _cosDeviceContext*, _COSAPI_FPRecord* /*out*/,
                                   size_t* /*count*/) FPAPI_NS()
    virtual uint32_t deleteFP(void*, _cosDeviceContext*, const _COSAPI_FPRecord* /*list*/,
                              size_t /*count*/) FPAPI_NS()
    virtual uint32_t getEnrollFPData(void*, _cosDeviceContext*, uint8_t* /*out*/, size_t* /*len*/) FPAPI_NS()
    virtual uint32_t getEnrollFPModule(void*, _cosDeviceContext*, uint8_t* /*out*/, size_t* /*len*/) FPAPI_NS()
    virtual uint32_t importFPData(void*, _cosDeviceContext*, const uint8_t* /*data*/, size_t /*len*/) FPAPI_NS()
    virtual uint32_t importFPModule(void*, _cosDeviceContext*, const uint8_t* /*data*/, size_t /*len*/) FPAPI_NS()
    virtual uint32_t enrollImage(void*, _cosDeviceContext*) FPAPI_NS()
    virtual uint32_t getSensorImage(void*, _cosDeviceContext*, uint8_t /*type*/, uint8_t* /*out*/,
                                    size_t* /*len*/) FPAPI_NS()
    virtual uint32_t writeFPName(void*, _cosDeviceContext*, const _COSAPI_FPRecord*, const char* /*name*/) FPAPI_NS()
    virtual uint32_t readFPName(void*, _cosDeviceContext*, const _COSAPI_FPRecord*, char* /*out*/,
                                size_t* /*len*/) FPAPI_NS()
    // Default: isFPRecordsIdentical(a, b); handle and ctx are not used.
    virtual uint32_t isFPRecordsEqual(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPRecord* a,
                                      const _COSAPI_FPRecord* b);
    virtual uint32_t getFPVerifyState(void*, _cosDeviceContext*, const _COSAPI_FPRecord*,
                                      uint8_t* /*state*/) FPAPI_NS()
    virtual uint32_t setFPSensorParam(void*, _cosDeviceContext*, const _COSAPI_FPSensorParam*) FPAPI_NS()
    virtual uint32_t getFPSensorParam(void*, _cosDeviceContext*, _COSAPI_FPSensorParam*) FPAPI_NS()

    // Secure connection.
    virtual uint32_t get_cert_sizes(void*, _cosDeviceContext*, size_t*, size_t*, size_t*) FPAPI_NS()
    virtual uint32_t connect_secure(void*, _cosDeviceContext*, const _COSAPI_SDCP_Handshake_Host*,
                                    _COSAPI_SDCP_Handshake_Device** /*out*/) FPAPI_NS()
    virtual uint32_t reconnect_secure(void*, _cosDeviceContext*, const _COSAPI_SDCP_Reconnect_Host*,
                                      _COSAPI_SDCP_Reconnect_Device** /*out*/) FPAPI_NS()
    virtual uint32_t enroll_begin(void*, _cosDeviceContext*, _COSAPI_DATA_BLOB** /*out*/) FPAPI_NS()
    virtual uint32_t enroll_commit(void*, _cosDeviceContext*, const _COSAPI_DATA_BLOB*) FPAPI_NS()
    virtual uint32_t enroll_discard(void*, _cosDeviceContext*) FPAPI_NS()
    virtual uint32_t identify_confirm(void*, _cosDeviceContext*, const _COSAPI_DATA_BLOB* /*in*/,
                                      _COSAPI_DATA_BLOB** /*out1*/, _COSAPI_DATA_BLOB** /*out2*/) FPAPI_NS()
    virtual uint32_t get_secure_fp_list(void*, _cosDeviceContext*, _COSAPI_SDCP_SecureFingerType,
                                        _COSAPI_FPRecord* /*out*/, size_t* /*count*/) FPAPI_NS()
    virtual uint32_t set_cert_protect(void*, _cosDeviceContext*, bool /*on*/) FPAPI_NS()

    // 0 when both records have the same kind and value; DEV_FP_COMMON_ERROR when
    // the values differ; ARGUMENTBAD for NULL, different kinds or another kind.
    static uint32_t isFPRecordsIdentical(const _COSAPI_FPRecord* a, const _COSAPI_FPRecord* b);
    // Copies to out (while fewer than the capacity *count were copied) every
    // record of a that has no identical record in b; *count receives the
    // number of such records; BUFFER_TOO_SMALL when they exceeded the capacity.
    // out NULL only counts.
    static uint32_t findDiff(const _COSAPI_FPRecord* a, size_t na, const _COSAPI_FPRecord* b, size_t nb,
                             _COSAPI_FPRecord* out, size_t* count);
};

#undef FPAPI_NS
