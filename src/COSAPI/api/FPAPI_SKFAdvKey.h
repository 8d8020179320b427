// Threaded fingerprint operations of the SKF keys: enrolment and
// verification are followed by a worker thread of their own instead of by
// the caller's polls (the hand-over of FpWorkerHandover.h, as for the
// threaded match-on-chip classes). The start calls are the key's own
// (enrolment: the list before, then 80 F1; verification: 80 F2, or 80 F2
// with the BE16 finger id); when the key accepts, a worker follows the
// operation:
//   - enrolment: the state APDU 80 F5 00 00 written, its answer read, the
//     state byte mapped and stored, asked again while the state is one of
//     the continue set (mocAdvContinues). The UART-bridged key sends its
//     states by itself: its worker only reads. A frame the binding cannot
//     unwrap makes that worker write the cancel twice and end with
//     DEV_OP_CANCEL;
//   - verification: one state; on a match (0 or DEV_FP_VERIFY_OK_WITHOUT_AUTH)
//     the matched slots (80 F5 01 00). Failures of the state are stored as
//     UNKOWN; a failed slot list leaves the list empty and the state kept.
// Polls do no device traffic while the operation runs. A finished
// enrolment's poll lists the fingers again (2000 ms), takes the one new
// finger and returns it as an index record, or as a data record of the
// key's 32-byte user identifier when the caller asks for one; a matched
// verification's poll returns the slots in the key's order (two-call rule;
// DEV_FP_VERIFY_OK_WITHOUT_AUTH is returned without results).
//
// An answer whose status word 6F xx carries a state is taken like the state
// byte (the worker goes on for a continue-set state). After a cancel, an
// answer 9000 without a state byte is the key's acknowledgement of the
// cancel: the operation ends with DEV_OP_CANCEL (before any cancel it is
// RECEIVE_DATA_INVALID).
//
// abortFP writes 80 F4 00 00 write-only (64 ms); the key's answer reaches
// the running worker's read. A command while a cancelled worker still reads
// what it is owed waits for it a short while, then answers DEV_BUSY with
// nothing written (FpWorkerWire::commandMayGo). Starts of a kind whose
// worker still runs cancel it and wait for it as long (DEV_BUSY when it is
// still there), and so does the connection's close (endOperationsSoon); the
// destructor cancels and joins without bound; starts of one kind from two
// threads at once take turns (FpWorkerThread's claim).
// Each class is one row (SkfAdvRow).
#pragma once

#include <cstdint>

#include "FPAPI_SKFKey.h"
#include "FpWorkerHandover.h"

struct SkfAdvRow {
    const char* name;
    bool listens;              // the worker reads the states the key sends by itself
    uint64_t cancelTimeoutMs;  // time-out of the cancel write
};

extern const SkfAdvRow kSkfAdvRowSerial;
extern const SkfAdvRow kSkfAdvRowUKey;
extern const SkfAdvRow kSkfAdvRowUartUKey;

template <class F>
class FPAPI_SKFAdvKey : public SKFKeyFingerOps<F> {
public:
    using Base = SKFKeyFingerOps<F>;
    using Binding = typename F::Binding;
    using Command = typename F::Command;

    static constexpr uint64_t COMPLETION_TIMEOUT_MS = 2000;

    FPAPI_SKFAdvKey(Binding* baseAPI, const SkfAdvRow& row) : Base(baseAPI), m_adv(row) {}
    ~FPAPI_SKFAdvKey() override;
    FPAPI_SKFAdvKey(const FPAPI_SKFAdvKey&) = delete;
    FPAPI_SKFAdvKey& operator=(const FPAPI_SKFAdvKey&) = delete;

    const SkfAdvRow& advRow() const { return m_adv; }
    // Each wait of a worker read lasts `ms` (0: the binding's worker row of
    // ReadWaits.h, as shipped); a worker read waits for the finger until the
    // key answers or a cancel is out.
    void setWorkerReadTimeout(uint64_t ms) { m_workerReadTimeoutMs = ms; }

    uint32_t enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) override;
    uint32_t getEnrollFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_FPRecord* record) override;
    uint32_t verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) override;
    uint32_t verifyFP(void* handle, _cosDeviceContext* ctx, uint16_t id) override;
    uint32_t getVerifyFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_VerifyFPResult* results, size_t* count) override;
    uint32_t abortFP(void* handle, _cosDeviceContext* ctx) override;
    // Cancels and joins the workers (a cancel is sent while one runs).
    void endOperations() override;
    // The same within a command's wait for a cancelled worker.
    bool endOperationsSoon() override;
    uint32_t commandMayGo() override { return m_workers.wire.commandMayGo(); }

protected:
    uint32_t beforeExchange() override { return commandMayGo(); }

private:
    // What one worker read gave.
    enum class Got {
        State,            // *code: the key's state byte
        StatusWordState,  // *code: the state the status word 6F xx carries
        Failure,          // *code: the exchange's failure (or the end after a cancel)
        Unreadable,       // the UART key's frame could not be unwrapped; cancelled twice
    };
    void enrollWorker(void* handle, _cosDeviceContext ctx);
    void verifyWorker(void* handle, _cosDeviceContext ctx);
    // One state on the worker channel (`ctx`: the worker's context; `own`:
    // the copy of the caller's, for the UART key's cancels).
    Got workerState(void* handle, _cosDeviceContext* ctx, _cosDeviceContext* own, uint32_t* code);
    // 80 F5 01 00 on the worker channel: the matched slots (empty on failure).
    std::vector<uint16_t> matchedSlots(void* handle, _cosDeviceContext* ctx);
    uint32_t writeCancel(void* handle, _cosDeviceContext* ctx, bool stop);
    // Writes the cancel that ends the running workers.
    void cancelWorkers();
    // Takes `worker`'s claim, cancels it when it runs and waits for it.
    std::unique_lock<std::mutex> claimStopped(FpWorkerThread& worker);
    // The same for a start: *ret DEV_BUSY when the worker did not end soon.
    std::unique_lock<std::mutex> claimForStart(FpWorkerThread& worker, uint32_t* ret);
    void leave();
    uint32_t startVerifyWorker(void* handle, _cosDeviceContext* ctx);

    const SkfAdvRow& m_adv;
    uint64_t m_workerReadTimeoutMs = 0;
    FpWorkerPair m_workers;
};

class FPAPI_SKFAdvSerial : public FPAPI_SKFAdvKey<SKFFamily_Serial> {
public:
    explicit FPAPI_SKFAdvSerial(BaseAPIEx_SerialFPModule* baseAPI) : FPAPI_SKFAdvKey(baseAPI, kSkfAdvRowSerial) {}
};

class FPAPI_SKFAdvUKey : public FPAPI_SKFAdvKey<SKFFamily_UKey> {
public:
    explicit FPAPI_SKFAdvUKey(BaseAPIEx_WBFKey* baseAPI) : FPAPI_SKFAdvKey(baseAPI, kSkfAdvRowUKey) {}
};

class FPAPI_SKFAdvUartUKey : public FPAPI_SKFAdvKey<SKFFamily_UartUKey> {
public:
    explicit FPAPI_SKFAdvUartUKey(BaseAPIEx_WBFKey* baseAPI) : FPAPI_SKFAdvKey(baseAPI, kSkfAdvRowUartUKey) {}
};
