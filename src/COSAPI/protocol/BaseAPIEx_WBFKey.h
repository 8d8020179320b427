// Binding of the vendor-class USB devices (fingerprint modules, UART-bridged
// keys and the other vendor-class families): wraps a command with
// CmdProtocal_WBFKey, writes it through DeviceIo_SendCmd_Ex, reads the answer
// and unwraps it.
//
// - Cascade transfer (UART-bridged keys): the frame's payload travels in
//   pieces of at most 53 bytes, each "VXRD" C1 + BE16 length, the last one
//   "VXRD" C0; the answer comes back the same way and is rebuilt into one
//   "VXRD" C0 frame before unwrapping.
// - Optional interrupt read before every answer read (discarded).
// - sendCommand wraps the command once (nothing is sent when that fails) and
//   resends the same bytes (up to 4 attempts in all) only while the answer
//   read fails with COMMUNICATE_FAIL.
// - A transfer whose caller gives no time-out (or a time-out of 0) still gets
//   one (the vendor-class row of ReadWaits.h, 30 s), so a silent module
//   cannot block a thread forever.
// - waitInput, the threaded workers' read, waits for a finger as long as the
//   user needs: a wait (the worker row of ReadWaits.h) that ends with nothing
//   read is made again while the caller's waitOn() says so; a cancel ends it.
//
// Answers are never taken for another command's (the bookkeeping and the
// exchange lock are LateAnswers.h's, shared with the serial module binding):
// - sendCommand holds the exchange lock from before its first write to after
//   its last read, so answers are read in the order their commands were
//   written. The lock is fair (first come, first served): a cancel from
//   another thread waits for the one exchange in progress, not for a whole
//   stream of polls.
// - Any answer read that ends without a whole answer (time-out, I/O error,
//   stall, a read that stops inside a frame) leaves an answer outstanding:
//   the module may still send it. Before the next command is written (and
//   before a command is written again) the outstanding answers are read and
//   dropped, each drain read waiting LATE_ANSWER_DRAIN_MS, for at most
//   LATE_ANSWER_WINDOW_MS after the failed read.
// - An answer that has not come within that window is overdue: it may never
//   come, or come later still. The next answer read is then followed by one
//   short read; when another answer follows, the first was the overdue one
//   and is dropped.
// - A new binding (a new connection) first reads and drops whatever the
//   device still holds from an earlier connection, until the line is quiet.
//   Answers an earlier connection of the same device path left outstanding
//   (it was closed while waiting for them) are taken over when the device
//   path is named (initCommunicateMutex), so that they are drained, or
//   checked for, like the connection's own.
// - An answer whose shape cannot belong to its command is refused by the API
//   class, which reports it with markAnswerOutOfStep(); the answer of that
//   command is then outstanding and is drained like a late one.
// - Draining never waits for another thread's read (a threaded operation's
//   worker waiting for a finger owns the answer channel): it only drains when
//   it can take the read lock at once.
//
// Locks: the exchange lock is taken before the write and read locks, never
// while holding either. sendOutput takes only the write lock and sendInput
// only the read lock: a threaded operation's worker reads with sendInput
// while a cancel is written with sendOutput from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BaseAPIEx.h"
#include "CmdProtocal_WBFKey.h"
#include "LateAnswers.h"
#include "ReadWaits.h"
#include "WipedBuffer.h"

class COSFeature_FPModule;

struct CascadeConfig {
    CascadeConfig();
    std::vector<uint8_t> chunkHeader;      // "VXRD" C1
    size_t chunkLenWidth;                  // 2
    std::vector<uint8_t> lastChunkHeader;  // "VXRD" C0
    size_t lastChunkLenWidth;              // 2
    size_t chunkSize;                      // 53
};

class BaseAPIEx_WBFKey : public BaseAPIEx {
public:
    static constexpr size_t FRAME_CAPACITY = 102400;
    static constexpr size_t MAX_ATTEMPTS = 4;
    static constexpr uint64_t DEFAULT_TIMEOUT_MS = ReadWaits::row(ReadRoad::VendorClass).ms;
    // Draining answers that may still come: how long after the failed read an
    // answer is still awaited, how long each drain read waits, and how many
    // drain reads one drain makes at most (beyond one per outstanding answer).
    static constexpr uint64_t LATE_ANSWER_WINDOW_MS = LateAnswerLedger::WINDOW_MS;
    static constexpr uint64_t LATE_ANSWER_DRAIN_MS = LateAnswerLedger::DRAIN_READ_MS;
    static constexpr size_t MAX_LATE_ANSWER_READS = LateAnswerLedger::MAX_EXTRA_READS;

    BaseAPIEx_WBFKey();
    explicit BaseAPIEx_WBFKey(unsigned long sleepAfterMs);
    ~BaseAPIEx_WBFKey() override;

    // Names the device path of the connection (see above).
    uint32_t initCommunicateMutex(const uint8_t* devPath, size_t len) override;

    void set_cascade_communicate(bool on);
    void set_wait_interrupt_before_input(bool on);
    // Time-out given to transfers whose caller's context has none
    // (0: the vendor-class row of ReadWaits.h).
    void set_default_timeout(uint64_t ms);

    // Writes one command (write lock only).
    uint32_t sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_WBFKey* param, const CmdSet* command);
    // Reads one answer (read lock only).
    uint32_t sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_WBFKey* param, CmdSet* answer);
    // Reads one answer that may wait for a finger (a threaded worker's read,
    // read lock only): each wait is the context's time-out, or the worker
    // row's when it gives none; a wait that ends with nothing read is made
    // again while waitOn() is true, else DEV_TIMEOUT (also when the
    // transport ends its waits at once, ReadWaitRun). *answered: a whole
    // answer was read (whatever unwrapping it gave). Nothing is counted
    // outstanding here: the worker channel accounts for its own answers.
    uint32_t waitInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, ProtocalParam_WBFKey* param,
                       CmdSet* answer, const ReadWaitOn& waitOn, bool* answered);
    // One whole exchange under the exchange lock (see above).
    uint32_t sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_WBFKey* param, const CmdSet* command, CmdSet* answer);

    // The answer just unwrapped cannot belong to the command it was read
    // for: the command's own answer is counted outstanding, so the next
    // exchange drains it first.
    void markAnswerOutOfStep();

    // Answers that may still come, and answers overdue (see above).
    size_t answersOutstanding() const { return m_ledger.outstanding(); }
    size_t answersOverdue() const { return m_ledger.overdue(); }

    CascadeConfig m_cascadeConfig;
    bool m_cascade;
    bool m_waitInterrupt;
    FairRecursiveMutex m_exchangeMutex;
    std::recursive_mutex m_sendMutex;
    std::recursive_mutex m_recvMutex;
    CmdCryptParam* m_cryptInUse;     // null: plaintext frames
    CmdCryptParam m_crypt;           // the connection's session key record
    COSFeature_FPModule* m_feature;  // set by the device-management object; not read here
    uint64_t m_sleepAfterMs;
    uint64_t m_defaultTimeoutMs;

private:
    // A wrapped command: the frame (one transfer), or with cascade
    // (`chunked`) its pieces, laid out one after the other in `bytes`; each
    // unit (offset, length) is one transfer.
    struct OutFrame {
        WipedBuffer wrapped;
        WipedBuffer bytes;
        std::vector<std::pair<size_t, size_t>> units;
        bool chunked = false;
    };
    // One answer as read: the whole frame in `frame` (rebuilt from its pieces
    // with cascade), and scratch space for pieces and interrupt reports.
    struct InFrame {
        WipedBuffer frame;
        size_t len = 0;
        WipedBuffer scratch;
    };

    uint32_t prepareContext(void* ctx, _deviceContext* dc) const;
    uint32_t frameUnits(const CmdCryptParam* crypt, ProtocalParam_WBFKey* param, const CmdSet* command,
                        OutFrame& out) const;
    // Writes the frame, or its units, under m_sendMutex (`dc` set to write
    // mode), then pauses as sendOutput does.
    uint32_t writeUnits(_deviceIoHandle* dev, _deviceContext& dc, const ProtocalParam_WBFKey* param,
                        const OutFrame& out);
    // Reads one whole answer (interrupt read first when asked). The caller
    // holds m_recvMutex. A read that ends without a whole answer counts one
    // answer outstanding. An answer with no framing at all (`framed` false:
    // the raw stream of a boot ROM) is whole as one read brings it.
    uint32_t readAnswer(_deviceIoHandle* dev, _deviceContext* dc, InFrame& in, bool framed = true);
    // One plain or chunked read without the outstanding bookkeeping;
    // *partial: some bytes of the answer came.
    uint32_t readOnce(_deviceIoHandle* dev, _deviceContext* dc, InFrame& in, bool* partial, bool framed = true);
    uint32_t readChunked(_deviceIoHandle* dev, _deviceContext* dc, InFrame& in, size_t* pieces);
    // Drops outstanding (and, on a new connection, stale) answers.
    void drain(_deviceIoHandle* dev, const _deviceContext& dc);
    // After a whole answer while answers are overdue: drops `in` when another
    // answer follows it at once (it was the overdue one).
    uint32_t settleOverdue(_deviceIoHandle* dev, const _deviceContext& dc, InFrame& in);
    // Reads and drops one interrupt report, into `discard`.
    uint32_t interruptRead(_deviceIoHandle* dev, _deviceContext* dc, WipedBuffer& discard);
    // The kept buffer `v` made ready for a writer of up to FRAME_CAPACITY
    // bytes (see WipedBuffer::room). Allocated once; later exchanges find it
    // wiped with its capacity kept, and each use wipes only what it wrote.
    static uint8_t* frameRoom(WipedBuffer& v) {
        if (v.empty() && v.capacity() >= FRAME_CAPACITY) return v.data();
        return v.room(FRAME_CAPACITY);
    }
    // One read of `mode` into the kept buffer `v`; *len: the bytes read.
    static uint32_t readInto(_deviceIoHandle* dev, _deviceContext* dc, uint32_t mode, WipedBuffer& v, size_t* len);
    // The pieces of a cascade answer rebuilt into `frame` (FRAME_CAPACITY
    // bytes); *total: the bytes of it written so far, whole or not.
    uint32_t readPieces(_deviceIoHandle* dev, _deviceContext* dc, uint8_t* frame, size_t* total, WipedBuffer& chunk,
                        size_t* pieces);

    // One short drain read into m_spare, classified.
    LateAnswerLedger::Read shortRead(_deviceIoHandle* dev, const _deviceContext& dc);

    LateAnswerLedger m_ledger;  // counts under m_recvMutex

    // Buffers kept between exchanges (allocated on first use; wiped, their
    // capacity kept, when the exchange that used them ends): m_cmdOut under
    // the exchange lock, m_plainOut under the write lock, m_in and m_spare
    // under the read lock.
    OutFrame m_cmdOut;
    OutFrame m_plainOut;
    InFrame m_in;
    InFrame m_spare;
};
