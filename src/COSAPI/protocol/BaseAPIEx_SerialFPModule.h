// Binding of the serial fingerprint modules and serial SKF keys: wraps a
// command with CmdProtocal_SerialFPModule, writes it (behind the wake-up
// bytes FF FF when the low-power prefix is on), hunts for the sync bytes
// EF 01 FF FF in what the line delivers, reads the rest of the frame by its
// length field and unwraps it.
//
// - Answers are never taken for another command's (LateAnswers.h): both
//   sendCommand forms hold the exchange lock from the write to the read (the
//   module exchange across all its repeats); any answer read that ends
//   without a whole answer (time-out, I/O error, a frame broken off, no sync
//   within the mismatch limit) counts an answer outstanding; before every
//   write of sendCommand, a repeat included, outstanding answers are read
//   and dropped with short reads (the sync hunt skipping noise as usual),
//   and a new connection first reads until the line is quiet; an answer
//   still overdue is checked for after the next whole answer.
// - sendOutput takes only the write lock and sendInput only the read lock,
//   so a cancel can be written while another thread waits for an answer.
//   Draining never waits for another thread's read.
// - waitInput, the threaded workers' read, waits for a finger as long as the
//   user needs: a wait (the serial worker row of ReadWaits.h) that ends with
//   nothing read is made again while the caller's waitOn() says so. The
//   transport holds the port for each read, so the first byte of the answer
//   is read in slices of WORKER_SLICE_MS: a cancel goes out between two
//   slices, at once, not after the worker's wait.
// - The sync hunt reads one byte at a time. A byte that breaks a partial
//   match is tested again as a first sync byte (so "EF EF 01 FF FF" is
//   found). After SYNC_MAX_MISMATCHES mismatching bytes the read gives up
//   with RECEIVE_DATA_INVALID.
// - The module exchange repeats on CRYPTO_FAIL or DEV_TIMEOUT (up to
//   MAX_FAILURE_REPEATS times, the command wrapped and sent again) and while
//   the module answers busy (up to MAX_BUSY_REPEATS times); after the last
//   busy answer it returns 0 with the busy status in the answer set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "BaseAPIEx_SerialLine.h"
#include "CmdProtocal_SerialFPModule.h"
#include "LateAnswers.h"
#include "ReadWaits.h"
#include "WipedBuffer.h"
#include "RecvParser.h"

class COSFeature_FPModule;

class BaseAPIEx_SerialFPModule : public BaseAPIEx_SerialLine<ProtocalParam_SerialFPModule> {
public:
    static constexpr size_t SYNC_MAX_MISMATCHES = 1024;
    static constexpr unsigned MAX_FAILURE_REPEATS = 4;
    static constexpr unsigned MAX_BUSY_REPEATS = 10;
    // The longest a worker's read holds the port while no byte comes.
    static constexpr uint64_t WORKER_SLICE_MS = 50;

    BaseAPIEx_SerialFPModule();
    ~BaseAPIEx_SerialFPModule() override;

    void setLowPowerPrefix(bool on);

    // Names the port of the connection: answers an earlier connection of the
    // same port left outstanding are drained like this one's own.
    uint32_t initCommunicateMutex(const uint8_t* devPath, size_t len) override;

    uint32_t sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_SerialFPModule* param, const CmdSet* command) override;
    uint32_t sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_SerialFPModule* param, CmdSet* answer) override;
    // Reads one answer that may wait for a finger (a threaded worker's read,
    // read lock only): each wait is the context's time-out, or the worker
    // row's when it gives none; a wait that ends with nothing read is made
    // again while waitOn() is true, else DEV_TIMEOUT (also when the
    // transport ends its waits at once, ReadWaitRun). *answered: a whole
    // frame was read (whatever unwrapping it gave). Nothing is counted
    // outstanding here: the worker channel accounts for its own answers.
    uint32_t waitInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, ProtocalParam_SerialFPModule* param,
                       CmdSet* answer, const ReadWaitOn& waitOn, bool* answered);
    // The plain exchange: write, 5 ms, read, 5 ms, under the exchange lock.
    uint32_t sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_SerialFPModule* param, const CmdSet* command, CmdSet* answer);
    // The module exchange with its repeats.
    uint32_t sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_SerialFPModule* param, const CmdSet_SModule* command, CmdSet_SModule* answer,
                         RecvParser_SModule* parser);

    // The answer just unwrapped cannot belong to the command it was read
    // for: the command's own answer is counted outstanding and drained.
    void markAnswerOutOfStep();
    // Answers that may still come, and answers overdue.
    size_t answersOutstanding() const { return m_ledger.outstanding(); }
    size_t answersOverdue() const { return m_ledger.overdue(); }

    CmdCryptParam m_crypt;           // the connection's channel key
    CmdCryptParam* m_cryptInUse;     // set by the device objects; not read here
    COSFeature_FPModule* m_feature;  // set by the device objects; not read here
    FairRecursiveMutex m_exchangeMutex;
    std::recursive_mutex m_sendMutex;
    std::recursive_mutex m_recvMutex;
    bool m_lowPowerPrefix;

private:
    // One frame as read (buffer kept between reads, under m_recvMutex; wiped,
    // its capacity kept, when the read that used it ends).
    struct InFrame {
        WipedBuffer bytes;
        size_t len = 0;
    };

    using Deadline = std::chrono::steady_clock::time_point;
    // Reads bytes until the codec's sync bytes have been seen; they are left
    // at the start of `frame`. *matched: sync bytes matched when it ended.
    // With a `huntUntil`, noise that goes on past it ends the hunt as a
    // time-out.
    // `first`: a byte already read from the line (-1: none), taken first.
    uint32_t huntSync(void* devHandle, const _deviceContext& dc, uint8_t* frame, size_t syncLen, size_t* matched,
                      const Deadline* huntUntil, int first = -1);
    // Reads one whole frame; *partial: it ended inside a frame.
    uint32_t readFrame(void* devHandle, const _deviceContext& dc, size_t syncLen, InFrame& in, bool* partial,
                       const Deadline* huntUntil = nullptr, int first = -1);
    // readFrame's reads into `frame` (FRAME_CAPACITY bytes); *touched: how
    // far the reads may have written, whole frame or not.
    uint32_t readFrameInto(void* devHandle, const _deviceContext& dc, size_t syncLen, uint8_t* frame, size_t* touched,
                           bool* partial, const Deadline* huntUntil, int first);
    // readFrame that counts an answer outstanding when no whole frame came.
    uint32_t readAnswer(void* devHandle, const _deviceContext& dc, size_t syncLen, InFrame& in);
    // One short drain read into m_spare.
    LateAnswerLedger::Read shortRead(void* devHandle, const _deviceContext& dc, size_t syncLen);
    void drain(void* devHandle, const _deviceContext& dc, size_t syncLen);

    LateAnswerLedger m_ledger;  // counts under m_recvMutex
    InFrame m_in;
    InFrame m_spare;
    WipedBuffer m_outFrame;  // the written frame's buffer, under m_sendMutex
};
