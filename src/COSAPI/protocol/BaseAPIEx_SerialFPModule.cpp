#include "BaseAPIEx_SerialFPModule.h"

#include <algorithm>

#include <utility>

#include "BareFrameRules.h"
#include "COSCommon.h"
#include "SerialLine.h"

namespace {
constexpr size_t kHead = 8;  // sync, 00, flag, BE16 N
}  // namespace

BaseAPIEx_SerialFPModule::BaseAPIEx_SerialFPModule()
    : BaseAPIEx_SerialLine(new CmdProtocal_SerialFPModule(), SerialLine::PAUSE_MS),
      m_cryptInUse(nullptr),
      m_feature(nullptr),
      m_lowPowerPrefix(false)
{
}

BaseAPIEx_SerialFPModule::~BaseAPIEx_SerialFPModule() { m_ledger.leave(); }

void BaseAPIEx_SerialFPModule::setLowPowerPrefix(bool on) { m_lowPowerPrefix = on; }

uint32_t BaseAPIEx_SerialFPModule::initCommunicateMutex(const uint8_t* devPath, size_t len)
{
    std::lock_guard<std::recursive_mutex> recv(m_recvMutex);
    return m_ledger.name(devPath, len);
}

void BaseAPIEx_SerialFPModule::markAnswerOutOfStep()
{
    std::lock_guard<std::recursive_mutex> recv(m_recvMutex);
    m_ledger.countOutstanding();
}

uint32_t BaseAPIEx_SerialFPModule::sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                              const CmdControlParam*, ProtocalParam_SerialFPModule* param,
                                              const CmdSet* command)
{
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    return SerialLine::wrapAndWrite(m_protocol.get(), devHandle, ctx, crypt, param, command, m_lowPowerPrefix,
                                    m_outFrame);
}

uint32_t BaseAPIEx_SerialFPModule::huntSync(void* devHandle, const _deviceContext& dc, uint8_t* frame,
                                            size_t syncLen, size_t* matched, const Deadline* huntUntil, int first)
{
    size_t& m = *matched;
    m = 0;
    size_t mismatches = 0;
    while (m < syncLen) {
        uint8_t b = 0;
        if (first >= 0) {
            b = static_cast<uint8_t>(first);
            first = -1;
        } else {
            const uint32_t ret = SerialLine::read(devHandle, dc, &b, 1);
            if (ret != COSRet::OK) return ret;
        }
        if (m_protocol->checkSyncByte(b, m) == COSRet::OK) {
            frame[m++] = b;
            continue;
        }
        if (++mismatches >= SYNC_MAX_MISMATCHES) return COSRet::RECEIVE_DATA_INVALID;
        if (huntUntil != nullptr && std::chrono::steady_clock::now() >= *huntUntil) {
            m = 0;  // what was matched was noise
            return COSRet::DEV_TIMEOUT;
        }
        // The byte that broke a partial match may itself start the frame.
        m = 0;
        if (m_protocol->checkSyncByte(b, 0) == COSRet::OK) frame[m++] = b;
    }
    return COSRet::OK;
}

uint32_t BaseAPIEx_SerialFPModule::readFrame(void* devHandle, const _deviceContext& dc, size_t syncLen, InFrame& in,
                                             bool* partial, const Deadline* huntUntil, int first)
{
    *partial = false;
    in.len = 0;
    // Allocated once; each read wipes only the bytes it may have written.
    size_t touched = 0;
    const uint32_t ret = readFrameInto(devHandle, dc, syncLen, in.bytes.room(SerialLine::FRAME_CAPACITY), &touched,
                                       partial, huntUntil, first);
    in.bytes.written(ret == COSRet::OK ? touched : 0, touched);
    if (ret == COSRet::OK) in.len = touched;
    return ret;
}

uint32_t BaseAPIEx_SerialFPModule::readFrameInto(void* devHandle, const _deviceContext& dc, size_t syncLen,
                                                 uint8_t* frame, size_t* touched, bool* partial,
                                                 const Deadline* huntUntil, int first)
{
    size_t matched = 0;
    *touched = syncLen;
    uint32_t ret = huntSync(devHandle, dc, frame, syncLen, &matched, huntUntil, first);
    // Bytes skipped as noise are no part of a frame; sync bytes are.
    *partial = matched > 0;
    if (ret != COSRet::OK) return ret;
    *touched = kHead;
    ret = SerialLine::read(devHandle, dc, frame + syncLen, kHead - syncLen);
    if (ret != COSRet::OK) return ret;
    const size_t rest = BareFrame::be16(frame + 6) + 2u;  // body and CRC; always fits the buffer
    *touched = kHead + rest;
    ret = SerialLine::read(devHandle, dc, frame + kHead, rest);
    if (ret != COSRet::OK) return ret;
    *partial = false;
    return COSRet::OK;
}

uint32_t BaseAPIEx_SerialFPModule::readAnswer(void* devHandle, const _deviceContext& dc, size_t syncLen, InFrame& in)
{
    bool partial = false;
    uint32_t ret = readFrame(devHandle, dc, syncLen, in, &partial);
    // No whole answer: it (or a whole one behind what came) may still come.
    if (ret != COSRet::OK) m_ledger.countOutstanding();
    return ret;
}

LateAnswerLedger::Read BaseAPIEx_SerialFPModule::shortRead(void* devHandle, const _deviceContext& dc,
                                                           size_t syncLen)
{
    using Read = LateAnswerLedger::Read;
    _deviceContext shortDc = dc;
    shortDc.timeout.hasTimeout = 1;
    shortDc.timeout.timeoutMs = LateAnswerLedger::DRAIN_READ_MS;
    // Noise trickling in slower than the read's time-out could otherwise
    // hold one drain read for a thousand byte time-outs.
    const Deadline huntUntil =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(LateAnswerLedger::DRAIN_READ_MS);
    bool partial = false;
    const uint32_t ret = readFrame(devHandle, shortDc, syncLen, m_spare, &partial, &huntUntil);
    if (ret == COSRet::OK) return Read::Whole;
    if (partial) return Read::Partial;
    // Only noise before the line went quiet is no answer: a late answer may
    // still follow it.
    return ret == COSRet::DEV_TIMEOUT ? Read::Quiet : Read::Broken;
}

void BaseAPIEx_SerialFPModule::drain(void* devHandle, const _deviceContext& dc, size_t syncLen)
{
    if (!m_ledger.needsDrain()) return;
    // Another thread's read owns the line (it may wait for a finger): never
    // wait for it.
    std::unique_lock<std::recursive_mutex> recv(m_recvMutex, std::try_to_lock);
    if (!recv.owns_lock()) return;
    WipeAtExit wipe{&m_spare.bytes};
    m_ledger.drain([&] { return shortRead(devHandle, dc, syncLen); });
}

uint32_t BaseAPIEx_SerialFPModule::sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                             const CmdControlParam*, ProtocalParam_SerialFPModule* param,
                                             CmdSet* answer)
{
    std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
    WipeAtExit wipe{&m_in.bytes};
    _deviceContext dc;
    size_t syncLen = 0;
    uint32_t ret = SerialLine::readSetup(m_protocol.get(), ctx, answer, kHead, &dc, &syncLen);
    if (ret != COSRet::OK) return ret;
    ret = readAnswer(devHandle, dc, syncLen, m_in);
    if (ret != COSRet::OK) return ret;
    return m_protocol->unwrapCmd(crypt, param, m_in.bytes.data(), m_in.len, answer);
}

uint32_t BaseAPIEx_SerialFPModule::waitInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                             ProtocalParam_SerialFPModule* param, CmdSet* answer,
                                             const ReadWaitOn& waitOn, bool* answered)
{
    *answered = false;
    std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
    _deviceContext dc;
    size_t syncLen = 0;
    uint32_t ret = SerialLine::readSetup(m_protocol.get(), ctx, answer, kHead, &dc, &syncLen);
    if (ret != COSRet::OK) return ret;
    ReadWaits::apply(ReadRoad::SerialLineWorker, &dc);
    const uint64_t waitMs = dc.timeout.timeoutMs;
    _deviceContext sliceDc = dc;
    sliceDc.timeout.hasTimeout = 1;
    sliceDc.timeout.timeoutMs = std::min<uint64_t>(WORKER_SLICE_MS, waitMs);
    ReadWaitRun waits(waitMs);
    for (;;) {
        bool partial = false;
        waits.start();
        // The first byte in slices: the port is let go between two, so a
        // cancel waits at most one slice. The slices make one wait. A slice
        // that ran out at once (a line that cannot be waited on) ends the
        // wait: the waits' own count of short ones then ends the read.
        uint8_t first = 0;
        for (;;) {
            const uint64_t sliceFrom = waits.elapsedMs();
            ret = SerialLine::read(devHandle, sliceDc, &first, 1);
            if (ret != COSRet::DEV_TIMEOUT) break;
            const uint64_t now = waits.elapsedMs();
            if ((now - sliceFrom) * 2 < sliceDc.timeout.timeoutMs || now >= waitMs) break;
        }
        if (ret == COSRet::OK) ret = readFrame(devHandle, dc, syncLen, m_in, &partial, nullptr, first);
        // Nothing of a frame within one wait: the finger has not come yet.
        if (ret == COSRet::DEV_TIMEOUT && !partial && waits.again(waitOn)) continue;
        break;
    }
    if (ret != COSRet::OK) return ret;
    *answered = true;
    return m_protocol->unwrapCmd(crypt, param, m_in.bytes.data(), m_in.len, answer);
}

uint32_t BaseAPIEx_SerialFPModule::sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                               const CmdControlParam* control, ProtocalParam_SerialFPModule* param,
                                               const CmdSet* command, CmdSet* answer)
{
    _deviceContext dc;
    size_t syncLen = 0;
    uint32_t ret = SerialLine::readSetup(m_protocol.get(), ctx, answer, kHead, &dc, &syncLen);
    if (ret != COSRet::OK) return ret;
    if (command == nullptr) return COSRet::ARGUMENTBAD;

    LockOf<FairRecursiveMutex> exchange(m_exchangeMutex);
    drain(devHandle, dc, syncLen);
    ret = sendOutput(devHandle, ctx, crypt, control, param, command);
    if (ret != COSRet::OK) return ret;
    CommUtil_Sleep(SerialLine::PAUSE_MS);
    {
        std::lock_guard<std::recursive_mutex> recv(m_recvMutex);
        WipeAtExit wipe{&m_in.bytes, &m_spare.bytes};
        ret = readAnswer(devHandle, dc, syncLen, m_in);
        if (ret != COSRet::OK) return ret;
        m_ledger.settle([&] { return shortRead(devHandle, dc, syncLen); },
                        [&] {
                            std::swap(m_in.bytes, m_spare.bytes);
                            std::swap(m_in.len, m_spare.len);
                        });
        ret = m_protocol->unwrapCmd(crypt, param, m_in.bytes.data(), m_in.len, answer);
        if (ret != COSRet::OK) return ret;
    }
    CommUtil_Sleep(SerialLine::PAUSE_MS);
    return COSRet::OK;
}

uint32_t BaseAPIEx_SerialFPModule::sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                               const CmdControlParam* control, ProtocalParam_SerialFPModule* param,
                                               const CmdSet_SModule* command, CmdSet_SModule* answer,
                                               RecvParser_SModule* parser)
{
    if (parser == nullptr) return COSRet::ARGUMENTBAD;
    // One exchange lock over every repeat: no other command comes between.
    LockOf<FairRecursiveMutex> exchange(m_exchangeMutex);
    unsigned failures = 0;
    unsigned busy = 0;
    for (;;) {
        // Each run drains what an earlier run left outstanding first.
        uint32_t ret = sendCommand(devHandle, ctx, crypt, control, param, static_cast<const CmdSet*>(command),
                                   static_cast<CmdSet*>(answer));
        if (ret == COSRet::CRYPTO_FAIL || ret == COSRet::DEV_TIMEOUT) {
            if (failures++ < MAX_FAILURE_REPEATS) continue;
            return ret;
        }
        if (ret != COSRet::OK) return ret;
        if (parser->receiveData2COSRet(answer->m_status) != COSRet::DEV_FP_MODULE_BUSY || busy >= MAX_BUSY_REPEATS)
            return COSRet::OK;
        ++busy;
        ret = answer->resetInData();
        if (ret != COSRet::OK) return ret;
    }
}
