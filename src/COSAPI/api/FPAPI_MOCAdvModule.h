// Threaded match-on-chip fingerprint operations: enrolment and verification
// are followed by a worker thread of their own instead of by the caller's
// polls. A start call sends the base class's start command and, when the
// module accepts it, starts a worker that owns the module's answer channel
// until the operation ends:
//   - the enrolment worker writes the state poll (0xF1) write-only, reads
//     the answer read-only, stores the state, and asks again while the state
//     is one of the continue set (waiting, no finger, partial finger, bad
//     image, redundant, good, lift finger, partial accepted, similar,
//     several fingers); any other state, or a failure, ends it;
//   - the verification worker makes one such exchange and stores the slot,
//     score and status.
// Polls do no device traffic: they hand over what the worker stored
// (FpWorkerHandover.h). An enrolment state is handed over once; a
// verification result stays until the next accepted start.
//
// abortFP writes the cancel (0xF2) write-only on a context with the row's
// time-out; while a worker waits, the module's answer to it reaches the
// worker's read and ends the operation. With no worker running, the
// cancel's answer is drained before the next command. On the serial line
// the transport lets the cancel out only between two reads: a worker read
// that times out while the cancel's answer is owed reads again for it.
// After a cancel, an answer that reports success without carrying a result
// (an enrolment state 00, a match without slot and score) is the module's
// acknowledgement of the cancel: the operation ends with DEV_OP_CANCEL, so
// a cancelled enrolment is never taken for a finished one.
//
// A start that finds its kind's worker still running cancels it and waits
// for it a short while (DEV_BUSY, nothing started, when it is still there:
// a silent module); so does the connection's close (endOperationsSoon),
// which then leaves the object to a thread of its own; the destructor
// cancels and waits for it without bound; starts of one kind from two
// threads at once take turns (FpWorkerThread's claim). A worker's
// read waits for the finger as long as the user needs: no clock ends it, a
// cancel does (the worker rows of ReadWaits.h: each wait that brings nothing
// is made again until a cancel is out). The start copies the caller's
// context and hands the copy to the worker.
//
// Each class is one row (MocAdvRow): the pause the binding makes after each
// worker write, the cancel's time-out, and a pause before the enrolment
// start. The serial classes use the serial binding's write-only and
// read-only calls for the worker channel.
#pragma once

#include <cstdint>

#include "FPAPI_MOCDataModule.h"
#include "FPAPI_MOCVariants.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "FpWorkerHandover.h"
#include "MocLinks.h"

struct MocAdvRow {
    const char* name;
    uint64_t workerWriteDelayMs;  // pause inside the binding after each worker write
    uint64_t cancelTimeoutMs;     // time-out of the cancel write
    uint64_t enrollPauseMs;       // pause before the enrolment start command
};

extern const MocAdvRow kMocAdvRowWbf;
extern const MocAdvRow kMocAdvRowWbfData;
extern const MocAdvRow kMocAdvRowSerial;
extern const MocAdvRow kMocAdvRowSerialData;

// True for the enrolment states on which the worker asks again.
bool mocAdvContinues(uint32_t state);
// The code of a completion read after the worker's final state: a device
// that answers it with a state that would keep the caller polling is a bad
// answer (the final state is already taken, so the caller would poll for
// ever).
uint32_t mocAdvCompletion(uint32_t ret);

template <class Base>
class FPAPI_MOCAdvModule : public Base {
public:
    using Link = typename Base::LinkType;
    using Binding = typename Base::Binding;

    FPAPI_MOCAdvModule(Binding* baseAPI, const MocAdvRow& adv) : Base(baseAPI), m_adv(adv) {}
    ~FPAPI_MOCAdvModule() override;
    FPAPI_MOCAdvModule(const FPAPI_MOCAdvModule&) = delete;
    FPAPI_MOCAdvModule& operator=(const FPAPI_MOCAdvModule&) = delete;

    const MocAdvRow& advRow() const { return m_adv; }
    // Each wait of a worker read lasts `ms` (0: the binding's worker row of
    // ReadWaits.h, as shipped); tests shorten the waits with it.
    void setWorkerReadTimeout(uint64_t ms) { m_workerReadTimeoutMs = ms; }

    uint32_t enrollFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message) override;
    uint32_t getEnrollFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_FPRecord* out) override;
    uint32_t verifyFP(void* handle, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message) override;
    using Base::verifyFP;
    uint32_t getVerifyFPState(void* handle, _cosDeviceContext* ctx, const _COSAPI_GetFPStatusParam* param,
                              _COSAPI_VerifyFPResult* result, size_t* count) override;
    uint32_t abortFP(void* handle, _cosDeviceContext* ctx) override;
    // Cancels and joins the workers (a cancel is sent while one runs).
    void endOperations() override;
    // The same within a command's wait for a cancelled worker.
    bool endOperationsSoon() override;
    uint32_t commandMayGo() override { return m_workers.wire.commandMayGo(); }

protected:
    // A worker that was cancelled still reads the answers it is owed (the
    // cancel's among them) from the line all commands share: a command sent
    // meanwhile (the caller's check of the module's list right after a stop,
    // or the next operation's first command) could read one of them as its
    // own. Waits a short while for such workers to end; a module that has
    // gone silent keeps one reading for up to its read waits (ReadWaits.h,
    // the worker rows): the command is then DEV_BUSY, nothing written.
    uint32_t beforeExchange() override { return commandMayGo(); }

private:
    void enrollWorker(void* handle, _cosDeviceContext ctx);
    void verifyWorker(void* handle, _cosDeviceContext ctx);
    // One state exchange on the worker channel: *fromModule tells whether
    // the result is the module's state (else a failure, or the end after a
    // cancel whose answer was already read).
    uint32_t workerExchange(void* handle, _cosDeviceContext* ctx, MocAnswerShape shape, CmdSet_SModule& answer,
                            bool* fromModule);
    uint32_t writeCancel(void* handle, _cosDeviceContext* ctx, bool stop);
    // Writes the cancel that ends the running workers.
    void cancelWorkers();
    // Takes `worker`'s claim, cancels it when it runs and waits for it.
    std::unique_lock<std::mutex> claimStopped(FpWorkerThread& worker);
    // The same for a start: *ret DEV_BUSY when the worker did not end soon.
    std::unique_lock<std::mutex> claimForStart(FpWorkerThread& worker, uint32_t* ret);
    void leave();

    const MocAdvRow& m_adv;
    uint64_t m_workerReadTimeoutMs = 0;
    FpWorkerPair m_workers;
};

class FPAPI_WBFMOCAdvFPModule : public FPAPI_MOCAdvModule<FPAPI_WBFMOCFPModule> {
public:
    explicit FPAPI_WBFMOCAdvFPModule(BaseAPIEx_WBFKey* baseAPI) : FPAPI_MOCAdvModule(baseAPI, kMocAdvRowWbf) {}
};

class FPAPI_WBFMOCDataAdvFPModule : public FPAPI_MOCAdvModule<FPAPI_WBFMOCDataFPModule> {
public:
    explicit FPAPI_WBFMOCDataAdvFPModule(BaseAPIEx_WBFKey* baseAPI)
        : FPAPI_MOCAdvModule(baseAPI, kMocAdvRowWbfData) {}
};

class FPAPI_SerialMOCAdvFPModule : public FPAPI_MOCAdvModule<FPAPI_SerialMOCFPModule> {
public:
    explicit FPAPI_SerialMOCAdvFPModule(BaseAPIEx_SerialFPModule* baseAPI)
        : FPAPI_MOCAdvModule(baseAPI, kMocAdvRowSerial) {}
};

class FPAPI_SerialMOCDataAdvFPModule : public FPAPI_MOCAdvModule<FPAPI_SerialMOCDataFPModule> {
public:
    explicit FPAPI_SerialMOCDataAdvFPModule(BaseAPIEx_SerialFPModule* baseAPI)
        : FPAPI_MOCAdvModule(baseAPI, kMocAdvRowSerialData) {}
};
