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
// - m_sendMutex covers one whole write (all pieces and the pause after it),
//   m_recvMutex one whole answer read; no lock covers the pair.
// - A transfer whose caller gives no time-out still gets one (default 30 s),
//   so a module that stops answering cannot block the caller's thread forever.
// - An answer read that times out (or breaks off after some pieces) leaves
//   an answer outstanding: the module may still send it, and it would then be
//   read as the answer of the next command. So the next sendCommand (of any
//   object sharing the binding) first reads and drops the outstanding answers,
//   each read waiting LATE_ANSWER_DRAIN_MS, and gives up on an answer that
//   has not come LATE_ANSWER_WINDOW_MS after the failed read (at most
//   MAX_LATE_ANSWER_READS reads). The drain holds both locks, so no other
//   thread's command goes out (and has its answer dropped) meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "BaseAPIEx.h"
#include "CmdProtocal_WBFKey.h"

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
    static constexpr uint64_t DEFAULT_TIMEOUT_MS = 30000;
    // Dropping late answers: how long after the failed read a late answer is
    // still awaited, how long each read waits, and how many reads at most.
    static constexpr uint64_t LATE_ANSWER_WINDOW_MS = 500;
    static constexpr uint64_t LATE_ANSWER_DRAIN_MS = 200;
    static constexpr size_t MAX_LATE_ANSWER_READS = 4;

    BaseAPIEx_WBFKey();
    explicit BaseAPIEx_WBFKey(unsigned long sleepAfterMs);
    ~BaseAPIEx_WBFKey() override;

    void set_cascade_communicate(bool on);
    void set_wait_interrupt_before_input(bool on);
    // Time-out given to transfers whose caller's context has none
    // (0: none, the transport's own default applies).
    void set_default_timeout(uint64_t ms);

    uint32_t sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_WBFKey* param, const CmdSet* command);
    uint32_t sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_WBFKey* param, CmdSet* answer);
    uint32_t sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_WBFKey* param, const CmdSet* command, CmdSet* answer);

    CascadeConfig m_cascadeConfig;
    bool m_cascade;
    bool m_waitInterrupt;
    std::recursive_mutex m_sendMutex;
    std::recursive_mutex m_recvMutex;
    CmdCryptParam* m_cryptInUse;     // null: plaintext frames
    CmdCryptParam m_crypt;           // the connection's session key record
    COSFeature_FPModule* m_feature;  // set by the device-management object; not read here
    uint64_t m_sleepAfterMs;
    uint64_t m_defaultTimeoutMs;
    // Answers of timed-out or broken-off reads that may still come, and when
    // the last such read ended (both under m_recvMutex).
    size_t m_answersOutstanding;
    std::chrono::steady_clock::time_point m_outstandingSince;

private:
    uint32_t prepareContext(void* ctx, _deviceContext* dc) const;
    // The command wrapped by the codec: the whole frame, or with cascade the
    // pieces it is cut into, each written as one transfer.
    uint32_t frameUnits(const CmdCryptParam* crypt, ProtocalParam_WBFKey* param, const CmdSet* command,
                        std::vector<std::vector<uint8_t>>& units) const;
    // Writes the units under m_sendMutex (a copy of `dc` in write mode), then
    // pauses as sendOutput does.
    uint32_t writeUnits(_deviceIoHandle* dev, _deviceContext dc, const ProtocalParam_WBFKey* param,
                        const std::vector<std::vector<uint8_t>>& units);
    // *pieces: the number of pieces read (also on failure).
    uint32_t readChunked(_deviceIoHandle* dev, _deviceContext* dc, std::vector<uint8_t>& frame, size_t* frameLen,
                         size_t* pieces);
    // Reads and drops late answers when one is outstanding (see above).
    void discardLateAnswers(_deviceIoHandle* dev, const _deviceContext& dc);
    // Reads and drops one interrupt report, into the caller's scratch buffer.
    uint32_t interruptRead(_deviceIoHandle* dev, _deviceContext* dc, std::vector<uint8_t>& discard);
};
