#include "BaseAPIEx_WBFKey.h"

#include <algorithm>
#include <cstring>

#include "COSCommon.h"
#include "CommUtil.h"

namespace {
const uint8_t kVxrdC1[5] = {0x56, 0x58, 0x52, 0x44, 0xC1};
const uint8_t kVxrdC0[5] = {0x56, 0x58, 0x52, 0x44, 0xC0};
constexpr size_t kTagHead = 7;  // the frame's own head: 5 header bytes + BE16 length

void putBe(uint8_t* p, size_t width, size_t v) {
    for (size_t i = 0; i < width; ++i) p[width - 1 - i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

bool startsWith(const uint8_t* data, size_t len, const std::vector<uint8_t>& prefix) {
    return len >= prefix.size() && (prefix.empty() || std::memcmp(data, prefix.data(), prefix.size()) == 0);
}

void sleepMs(uint64_t ms) {
    if (ms > 0) CommUtil_Sleep(ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
}

// A plain answer is whole when it holds the tag head and the payload its
// length field announces (the header itself is the codec's business).
// Answers of the raw stream carry no frame to check their length against.
bool isFramedAnswer(const CmdSet* answer) {
    return answer == nullptr || answer->kind() != CmdSetKind::PureBinStream;
}

bool wholeTagFrame(const uint8_t* p, size_t len) {
    if (len < kTagHead) return false;
    const size_t announced = (static_cast<size_t>(p[5]) << 8) | p[6];
    return announced <= len - kTagHead;
}

}  // namespace

// ---------------------------------------------------------------------------
CascadeConfig::CascadeConfig()
    : chunkHeader(kVxrdC1, kVxrdC1 + 5),
      chunkLenWidth(2),
      lastChunkHeader(kVxrdC0, kVxrdC0 + 5),
      lastChunkLenWidth(2),
      chunkSize(53) {}

BaseAPIEx_WBFKey::BaseAPIEx_WBFKey() : BaseAPIEx_WBFKey(0) {}

BaseAPIEx_WBFKey::BaseAPIEx_WBFKey(unsigned long sleepAfterMs)
    : m_cascade(false),
      m_waitInterrupt(false),
      m_cryptInUse(nullptr),
      m_feature(nullptr),
      m_sleepAfterMs(sleepAfterMs),
      m_defaultTimeoutMs(0) {
    m_protocol.reset(new CmdProtocal_WBFKey());
}

BaseAPIEx_WBFKey::~BaseAPIEx_WBFKey() { m_ledger.leave(); }

uint32_t BaseAPIEx_WBFKey::initCommunicateMutex(const uint8_t* devPath, size_t len) {
    std::lock_guard<std::recursive_mutex> recv(m_recvMutex);
    return m_ledger.name(devPath, len);
}

void BaseAPIEx_WBFKey::set_cascade_communicate(bool on) { m_cascade = on; }
void BaseAPIEx_WBFKey::set_wait_interrupt_before_input(bool on) { m_waitInterrupt = on; }
void BaseAPIEx_WBFKey::set_default_timeout(uint64_t ms) { m_defaultTimeoutMs = ms; }

uint32_t BaseAPIEx_WBFKey::readInto(_deviceIoHandle* dev, _deviceContext* dc, uint32_t mode, WipedBuffer& v,
                                    size_t* len) {
    uint8_t* p = frameRoom(v);
    *len = FRAME_CAPACITY;
    dc->mode = mode;
    const uint32_t io = DeviceIo_SendCmd_Ex(dev, dc, nullptr, 0, p, len);
    // A read that failed may have left anything in the buffer.
    v.written(io == 0 ? *len : 0, io == 0 ? *len : FRAME_CAPACITY);
    if (io != 0) *len = 0;
    return io == 0 ? COSRet::OK : COSCommon_DeviceIoRetConvert(io);
}

uint32_t BaseAPIEx_WBFKey::prepareContext(void* ctx, _deviceContext* dc) const {
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(ctx), dc);
    if (ret != COSRet::OK) return ret;
    // A time-out of 0 would mean "wait forever" to the transport: it is
    // taken as no caller time-out, like an absent one.
    ReadWaits::apply(ReadRoad::VendorClass, dc, m_defaultTimeoutMs);
    return COSRet::OK;
}

uint32_t BaseAPIEx_WBFKey::frameUnits(const CmdCryptParam* crypt, ProtocalParam_WBFKey* param, const CmdSet* command,
                                      OutFrame& out) const {
    size_t len = FRAME_CAPACITY;
    uint32_t ret = m_protocol->wrapCmd(crypt, param, command, frameRoom(out.wrapped), &len);
    // A wrap that failed may have left anything in the buffer.
    out.wrapped.written(ret == COSRet::OK ? len : 0, ret == COSRet::OK ? len : FRAME_CAPACITY);
    if (ret != COSRet::OK) return ret;
    out.units.clear();
    out.chunked = m_cascade;
    if (!out.chunked) return COSRet::OK;  // one transfer: the frame as wrapped

    const CascadeConfig& cc = m_cascadeConfig;
    if (len < kTagHead || cc.chunkSize == 0 || cc.chunkLenWidth == 0 || cc.chunkLenWidth > sizeof(size_t) ||
        cc.lastChunkLenWidth == 0 || cc.lastChunkLenWidth > sizeof(size_t))
        return COSRet::ARGUMENTBAD;
    const uint8_t* payload = out.wrapped.data() + kTagHead;
    const size_t payloadLen = len - kTagHead;
    out.bytes.clear();
    size_t off = 0;
    do {
        const size_t n = std::min(cc.chunkSize, payloadLen - off);
        const bool last = off + n >= payloadLen;
        const std::vector<uint8_t>& head = last ? cc.lastChunkHeader : cc.chunkHeader;
        const size_t width = last ? cc.lastChunkLenWidth : cc.chunkLenWidth;
        const size_t at = out.bytes.size();
        out.bytes.resize(at + head.size() + width + n);
        uint8_t* c = out.bytes.data() + at;
        if (!head.empty()) std::memcpy(c, head.data(), head.size());
        putBe(c + head.size(), width, n);
        if (n > 0) std::memcpy(c + head.size() + width, payload + off, n);
        out.units.emplace_back(at, head.size() + width + n);
        off += n;
    } while (off < payloadLen);
    return COSRet::OK;
}

uint32_t BaseAPIEx_WBFKey::writeUnits(_deviceIoHandle* dev, _deviceContext& dc, const ProtocalParam_WBFKey* param,
                                      const OutFrame& out) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
        dc.mode = DEVCTX_MODE_WRITE;
        if (!out.chunked) {
            uint32_t io = DeviceIo_SendCmd_Ex(dev, &dc, out.wrapped.data(), out.wrapped.size(), nullptr, nullptr);
            if (io != 0) return COSCommon_DeviceIoRetConvert(io);
        }
        for (const auto& u : out.units) {
            uint32_t io = DeviceIo_SendCmd_Ex(dev, &dc, out.bytes.data() + u.first, u.second, nullptr, nullptr);
            if (io != 0) return COSCommon_DeviceIoRetConvert(io);
        }
        if (param != nullptr && param->delayAfterSendMs > 0) sleepMs(param->delayAfterSendMs);
    }
    sleepMs(m_sleepAfterMs);
    return COSRet::OK;
}

uint32_t BaseAPIEx_WBFKey::sendOutput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                      const CmdControlParam* /*control*/, ProtocalParam_WBFKey* param,
                                      const CmdSet* command) {
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = prepareContext(ctx, &dc);
    if (ret != COSRet::OK) return ret;
    std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
    WipeAtExit wipe{&m_plainOut.wrapped, &m_plainOut.bytes};
    ret = frameUnits(crypt, param, command, m_plainOut);
    if (ret != COSRet::OK) return ret;
    return writeUnits(static_cast<_deviceIoHandle*>(devHandle), dc, param, m_plainOut);
}

uint32_t BaseAPIEx_WBFKey::interruptRead(_deviceIoHandle* dev, _deviceContext* dc, WipedBuffer& discard) {
    size_t len = 0;
    return readInto(dev, dc, DEVCTX_MODE_INTERRUPT_READ, discard, &len);
}

uint32_t BaseAPIEx_WBFKey::readChunked(_deviceIoHandle* dev, _deviceContext* dc, InFrame& in, size_t* pieces) {
    size_t total = 0;
    const uint32_t ret = readPieces(dev, dc, frameRoom(in.frame), &total, in.scratch, pieces);
    in.frame.written(total, total);  // what was rebuilt, whole or not
    if (ret == COSRet::OK) in.len = total;
    return ret;
}

uint32_t BaseAPIEx_WBFKey::readPieces(_deviceIoHandle* dev, _deviceContext* dc, uint8_t* frame, size_t* total,
                                      WipedBuffer& chunk, size_t* pieces) {
    const CascadeConfig& cc = m_cascadeConfig;
    // Rebuilt frame: "VXRD" C0, BE16 total, payload.
    std::memcpy(frame, kVxrdC0, sizeof(kVxrdC0));
    *total = kTagHead;
    // A sender that keeps the format fills every C1 piece; more pieces than
    // a full frame needs means the answer never ends.
    const size_t maxPieces = FRAME_CAPACITY / (cc.chunkSize > 0 ? cc.chunkSize : 1) + 2;
    for (*pieces = 0;; ++*pieces) {
        if (*pieces >= maxPieces) return COSRet::RECEIVE_DATA_INVALID;
        if (m_waitInterrupt) {
            uint32_t ret = interruptRead(dev, dc, chunk);
            if (ret != COSRet::OK) return ret;
        }
        size_t len = 0;
        uint32_t ret = readInto(dev, dc, DEVCTX_MODE_READ, chunk, &len);
        if (ret != COSRet::OK) return ret;
        if (len == 0) return COSRet::ARGUMENTBAD;
        const bool more = startsWith(chunk.data(), len, cc.chunkHeader);
        if (!more && !startsWith(chunk.data(), len, cc.lastChunkHeader)) return COSRet::RECEIVE_DATA_INVALID;
        const size_t head = more ? cc.chunkHeader.size() + cc.chunkLenWidth
                                 : cc.lastChunkHeader.size() + cc.lastChunkLenWidth;
        if (len < head) return COSRet::RECEIVE_DATA_INVALID;
        const size_t n = len - head;  // the piece's own length field is not consulted
        if (n > FRAME_CAPACITY - *total) return COSRet::BUFFER_TOO_SMALL;
        if (n > 0) std::memcpy(frame + *total, chunk.data() + head, n);
        *total += n;
        if (!more) break;
    }
    const size_t payload = *total - kTagHead;
    if (payload > 0xFFFF) return COSRet::RECEIVE_DATA_INVALID;  // cannot be expressed in the rebuilt frame
    putBe(frame + 5, 2, payload);
    return COSRet::OK;
}

uint32_t BaseAPIEx_WBFKey::readOnce(_deviceIoHandle* dev, _deviceContext* dc, InFrame& in, bool* partial,
                                    bool framed) {
    *partial = false;
    in.len = 0;
    if (m_cascade) {
        size_t pieces = 0;
        uint32_t ret = readChunked(dev, dc, in, &pieces);
        *partial = ret != COSRet::OK && pieces > 0;
        return ret;
    }
    if (m_waitInterrupt) {
        uint32_t ret = interruptRead(dev, dc, in.scratch);
        if (ret != COSRet::OK) return ret;
    }
    size_t len = 0;
    uint32_t ret = readInto(dev, dc, DEVCTX_MODE_READ, in.frame, &len);
    if (ret != COSRet::OK) return ret;
    in.len = len;
    // Fewer bytes than the frame announces: the rest may still come.
    if (framed && len > 0 && !wholeTagFrame(in.frame.data(), len)) *partial = true;
    return COSRet::OK;
}

// Every answer of an exchange is read here: the reads it makes are compiled
// into it (no call per level).
[[gnu::flatten]] uint32_t BaseAPIEx_WBFKey::readAnswer(_deviceIoHandle* dev, _deviceContext* dc, InFrame& in, bool framed) {
    bool partial = false;
    uint32_t ret = readOnce(dev, dc, in, &partial, framed);
    // No whole answer: it (or its rest) may still come.
    if (ret != COSRet::OK || partial) m_ledger.countOutstanding();
    return ret;
}

void BaseAPIEx_WBFKey::markAnswerOutOfStep() {
    std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
    m_ledger.countOutstanding();
}

LateAnswerLedger::Read BaseAPIEx_WBFKey::shortRead(_deviceIoHandle* dev, const _deviceContext& dc) {
    using Read = LateAnswerLedger::Read;
    _deviceContext shortDc = dc;
    shortDc.timeout.hasTimeout = 1;
    shortDc.timeout.timeoutMs = LATE_ANSWER_DRAIN_MS;
    bool partial = false;
    const uint32_t ret = readOnce(dev, &shortDc, m_spare, &partial);
    if (partial) return Read::Partial;
    if (ret == COSRet::OK) return m_spare.len == 0 ? Read::Empty : Read::Whole;
    return ret == COSRet::DEV_TIMEOUT ? Read::Quiet : Read::Broken;
}

void BaseAPIEx_WBFKey::drain(_deviceIoHandle* dev, const _deviceContext& dc) {
    if (!m_ledger.needsDrain()) return;
    // Another thread's read owns the answer channel (a read that may wait
    // for a finger): never wait for it.
    std::unique_lock<std::recursive_mutex> recv(m_recvMutex, std::try_to_lock);
    if (!recv.owns_lock()) return;
    WipeAtExit wipe{&m_spare.frame, &m_spare.scratch};
    m_ledger.drain([&] { return shortRead(dev, dc); });
}

uint32_t BaseAPIEx_WBFKey::settleOverdue(_deviceIoHandle* dev, const _deviceContext& dc, InFrame& in) {
    WipeAtExit wipe{&m_spare.frame, &m_spare.scratch};
    m_ledger.settle([&] { return shortRead(dev, dc); },
                    [&] {
                        std::swap(in.frame, m_spare.frame);
                        std::swap(in.len, m_spare.len);
                    });
    return COSRet::OK;
}

uint32_t BaseAPIEx_WBFKey::sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                     const CmdControlParam* /*control*/, ProtocalParam_WBFKey* param,
                                     CmdSet* answer) {
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = prepareContext(ctx, &dc);
    if (ret != COSRet::OK) return ret;
    {
        std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
        WipeAtExit wipe{&m_in.frame, &m_in.scratch};
        ret = readAnswer(static_cast<_deviceIoHandle*>(devHandle), &dc, m_in, isFramedAnswer(answer));
        if (ret != COSRet::OK) return ret;
        ret = m_protocol->unwrapCmd(crypt, param, m_in.frame.data(), m_in.len, answer);
        if (ret != COSRet::OK) return ret;
    }
    sleepMs(m_sleepAfterMs);  // outside the read lock
    return COSRet::OK;
}

uint32_t BaseAPIEx_WBFKey::waitInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                     ProtocalParam_WBFKey* param, CmdSet* answer, const ReadWaitOn& waitOn,
                                     bool* answered) {
    *answered = false;
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(ctx), &dc);
    if (ret != COSRet::OK) return ret;
    ReadWaits::apply(ReadRoad::VendorClassWorker, &dc);
    _deviceIoHandle* dev = static_cast<_deviceIoHandle*>(devHandle);
    {
        std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
        bool partial = false;
        ReadWaitRun waits(dc.timeout.timeoutMs);
        for (;;) {
            _deviceContext rd = dc;
            waits.start();
            ret = readOnce(dev, &rd, m_in, &partial, isFramedAnswer(answer));
            // Nothing came within one wait: the finger has not come yet.
            if (ret == COSRet::DEV_TIMEOUT && !partial && waits.again(waitOn)) continue;
            break;
        }
        if (ret != COSRet::OK) return ret;
        // A frame cut short is no answer: its rest may still come.
        *answered = !partial;
        ret = m_protocol->unwrapCmd(crypt, param, m_in.frame.data(), m_in.len, answer);
        if (ret != COSRet::OK) return ret;
    }
    sleepMs(m_sleepAfterMs);  // outside the read lock
    return COSRet::OK;
}

// The exchange of every command: the steps of this file it takes (framing,
// writing, reading, the ledger's checks) are compiled into it, no call each.
[[gnu::flatten]] uint32_t BaseAPIEx_WBFKey::sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                       const CmdControlParam* /*control*/, ProtocalParam_WBFKey* param,
                                       const CmdSet* command, CmdSet* answer) {
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = prepareContext(ctx, &dc);
    if (ret != COSRet::OK) return ret;
    _deviceIoHandle* dev = static_cast<_deviceIoHandle*>(devHandle);

    LockOf<FairRecursiveMutex> exchange(m_exchangeMutex);
    WipeAtExit wipeCommand{&m_cmdOut.wrapped, &m_cmdOut.bytes};
    // Wrapped once, before anything is sent: a command that cannot be wrapped
    // never goes out, and every attempt writes the same bytes.
    ret = frameUnits(crypt, param, command, m_cmdOut);
    if (ret != COSRet::OK) return ret;
    // One context for every transfer of the exchange: each sets the mode it
    // needs, nothing else of it changes.
    for (size_t attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        if (m_ledger.needsDrain()) drain(dev, dc);
        ret = writeUnits(dev, dc, param, m_cmdOut);
        if (ret != COSRet::OK) return ret;
        {
            std::lock_guard<std::recursive_mutex> recv(m_recvMutex);
            WipeAtExit wipeAnswer{&m_in.frame, &m_in.scratch};
            ret = readAnswer(dev, &dc, m_in, isFramedAnswer(answer));
            if (ret == COSRet::OK && m_ledger.overdue() > 0) settleOverdue(dev, dc, m_in);
            if (ret == COSRet::OK) {
                ret = m_protocol->unwrapCmd(crypt, param, m_in.frame.data(), m_in.len, answer);
                if (ret != COSRet::OK) return ret;
                break;
            }
        }
        if (ret != COSRet::COMMUNICATE_FAIL) return ret;
    }
    if (ret == COSRet::OK) sleepMs(m_sleepAfterMs);
    return ret;
}
