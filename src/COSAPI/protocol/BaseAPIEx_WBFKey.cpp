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
}  // namespace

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
      m_defaultTimeoutMs(DEFAULT_TIMEOUT_MS),
      m_answersOutstanding(0) {
    m_protocol.reset(new CmdProtocal_WBFKey());
}

BaseAPIEx_WBFKey::~BaseAPIEx_WBFKey() = default;

void BaseAPIEx_WBFKey::set_cascade_communicate(bool on) { m_cascade = on; }
void BaseAPIEx_WBFKey::set_wait_interrupt_before_input(bool on) { m_waitInterrupt = on; }
void BaseAPIEx_WBFKey::set_default_timeout(uint64_t ms) { m_defaultTimeoutMs = ms; }

uint32_t BaseAPIEx_WBFKey::prepareContext(void* ctx, _deviceContext* dc) const {
    uint32_t ret = init_devctx(static_cast<const _cosDeviceContext*>(ctx), dc);
    if (ret != COSRet::OK) return ret;
    if (!dc->timeout.hasTimeout && m_defaultTimeoutMs > 0) {
        dc->timeout.hasTimeout = 1;
        dc->timeout.timeoutMs = m_defaultTimeoutMs;
    }
    return COSRet::OK;
}

uint32_t BaseAPIEx_WBFKey::frameUnits(const CmdCryptParam* crypt, ProtocalParam_WBFKey* param, const CmdSet* command,
                                      std::vector<std::vector<uint8_t>>& units) const {
    std::vector<uint8_t> frame(FRAME_CAPACITY);
    size_t len = frame.size();
    uint32_t ret = m_protocol->wrapCmd(crypt, param, command, frame.data(), &len);
    if (ret != COSRet::OK) return ret;
    frame.resize(len);
    units.clear();
    if (!m_cascade) {
        units.push_back(std::move(frame));
        return COSRet::OK;
    }

    const CascadeConfig& cc = m_cascadeConfig;
    if (len < kTagHead || cc.chunkSize == 0 || cc.chunkLenWidth == 0 || cc.chunkLenWidth > sizeof(size_t) ||
        cc.lastChunkLenWidth == 0 || cc.lastChunkLenWidth > sizeof(size_t))
        return COSRet::ARGUMENTBAD;
    const uint8_t* payload = frame.data() + kTagHead;
    const size_t payloadLen = len - kTagHead;
    size_t off = 0;
    do {
        const size_t n = std::min(cc.chunkSize, payloadLen - off);
        const bool last = off + n >= payloadLen;
        const std::vector<uint8_t>& head = last ? cc.lastChunkHeader : cc.chunkHeader;
        const size_t width = last ? cc.lastChunkLenWidth : cc.chunkLenWidth;
        std::vector<uint8_t> c(head.size() + width + n);
        if (!head.empty()) std::memcpy(c.data(), head.data(), head.size());
        putBe(c.data() + head.size(), width, n);
        if (n > 0) std::memcpy(c.data() + head.size() + width, payload + off, n);
        units.push_back(std::move(c));
        off += n;
    } while (off < payloadLen);
    return COSRet::OK;
}

uint32_t BaseAPIEx_WBFKey::writeUnits(_deviceIoHandle* dev, _deviceContext dc, const ProtocalParam_WBFKey* param,
                                      const std::vector<std::vector<uint8_t>>& units) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_sendMutex);
        dc.mode = DEVCTX_MODE_WRITE;
        for (const auto& u : units) {
            uint32_t io = DeviceIo_SendCmd_Ex(dev, &dc, u.data(), u.size(), nullptr, nullptr);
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
    std::vector<std::vector<uint8_t>> units;
    ret = frameUnits(crypt, param, command, units);
    if (ret != COSRet::OK) return ret;
    return writeUnits(static_cast<_deviceIoHandle*>(devHandle), dc, param, units);
}

uint32_t BaseAPIEx_WBFKey::interruptRead(_deviceIoHandle* dev, _deviceContext* dc, std::vector<uint8_t>& discard) {
    size_t len = discard.size();
    dc->mode = DEVCTX_MODE_INTERRUPT_READ;
    uint32_t io = DeviceIo_SendCmd_Ex(dev, dc, nullptr, 0, discard.data(), &len);
    return io == 0 ? COSRet::OK : COSCommon_DeviceIoRetConvert(io);
}

uint32_t BaseAPIEx_WBFKey::readChunked(_deviceIoHandle* dev, _deviceContext* dc, std::vector<uint8_t>& frame,
                                       size_t* frameLen, size_t* pieces) {
    const CascadeConfig& cc = m_cascadeConfig;
    // Rebuilt frame: "VXRD" C0, BE16 total, payload.
    std::memcpy(frame.data(), kVxrdC0, sizeof(kVxrdC0));
    size_t total = kTagHead;
    std::vector<uint8_t> chunk(FRAME_CAPACITY);
    // A sender that keeps the format fills every C1 piece; more pieces than
    // a full frame needs means the answer never ends.
    const size_t maxPieces = FRAME_CAPACITY / (cc.chunkSize > 0 ? cc.chunkSize : 1) + 2;
    for (*pieces = 0;; ++*pieces) {
        if (*pieces >= maxPieces) return COSRet::RECEIVE_DATA_INVALID;
        if (m_waitInterrupt) {
            uint32_t ret = interruptRead(dev, dc, chunk);
            if (ret != COSRet::OK) return ret;
        }
        size_t len = chunk.size();
        dc->mode = DEVCTX_MODE_READ;
        uint32_t io = DeviceIo_SendCmd_Ex(dev, dc, nullptr, 0, chunk.data(), &len);
        if (io != 0) return COSCommon_DeviceIoRetConvert(io);
        if (len == 0) return COSRet::ARGUMENTBAD;
        const bool more = startsWith(chunk.data(), len, cc.chunkHeader);
        if (!more && !startsWith(chunk.data(), len, cc.lastChunkHeader)) return COSRet::RECEIVE_DATA_INVALID;
        const size_t head = more ? cc.chunkHeader.size() + cc.chunkLenWidth
                                 : cc.lastChunkHeader.size() + cc.lastChunkLenWidth;
        if (len < head) return COSRet::RECEIVE_DATA_INVALID;
        const size_t n = len - head;  // the piece's own length field is not consulted
        if (n > frame.size() - total) return COSRet::BUFFER_TOO_SMALL;
        if (n > 0) std::memcpy(frame.data() + total, chunk.data() + head, n);
        total += n;
        if (!more) break;
    }
    const size_t payload = total - kTagHead;
    if (payload > 0xFFFF) return COSRet::RECEIVE_DATA_INVALID;  // cannot be expressed in the rebuilt frame
    putBe(frame.data() + 5, 2, payload);
    *frameLen = total;
    return COSRet::OK;
}

uint32_t BaseAPIEx_WBFKey::sendInput(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                     const CmdControlParam* /*control*/, ProtocalParam_WBFKey* param,
                                     CmdSet* answer) {
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = prepareContext(ctx, &dc);
    if (ret != COSRet::OK) return ret;
    _deviceIoHandle* dev = static_cast<_deviceIoHandle*>(devHandle);

    std::vector<uint8_t> frame(FRAME_CAPACITY);
    size_t len = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
        size_t pieces = 0;
        if (!m_cascade) {
            if (m_waitInterrupt) ret = interruptRead(dev, &dc, frame);
            if (ret == COSRet::OK) {
                len = frame.size();
                dc.mode = DEVCTX_MODE_READ;
                uint32_t io = DeviceIo_SendCmd_Ex(dev, &dc, nullptr, 0, frame.data(), &len);
                if (io != 0) ret = COSCommon_DeviceIoRetConvert(io);
            }
        } else {
            ret = readChunked(dev, &dc, frame, &len, &pieces);
        }
        // The answer (or its rest) may still come: the next command drops it.
        if (ret == COSRet::DEV_TIMEOUT || (ret != COSRet::OK && pieces > 0)) {
            ++m_answersOutstanding;
            m_outstandingSince = std::chrono::steady_clock::now();
        }
        if (ret != COSRet::OK) return ret;
    }
    ret = m_protocol->unwrapCmd(crypt, param, frame.data(), len, answer);
    if (ret != COSRet::OK) return ret;
    sleepMs(m_sleepAfterMs);
    return COSRet::OK;
}

void BaseAPIEx_WBFKey::discardLateAnswers(_deviceIoHandle* dev, const _deviceContext& dc) {
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    std::lock_guard<std::recursive_mutex> recvLock(m_recvMutex);
    if (m_answersOutstanding == 0) return;
    const auto windowEnd = m_outstandingSince + std::chrono::milliseconds(LATE_ANSWER_WINDOW_MS);
    std::vector<uint8_t> discard(FRAME_CAPACITY);
    for (size_t reads = 0; reads < MAX_LATE_ANSWER_READS && m_answersOutstanding > 0; ++reads) {
        _deviceContext shortRead = dc;
        shortRead.timeout.hasTimeout = 1;
        shortRead.timeout.timeoutMs = LATE_ANSWER_DRAIN_MS;
        uint32_t ret = COSRet::OK;
        size_t len = discard.size();
        if (m_cascade) {
            size_t pieces = 0;
            ret = readChunked(dev, &shortRead, discard, &len, &pieces);
            if (ret != COSRet::OK && pieces > 0) ret = COSRet::OK;  // part of an answer: it is gone too
        } else {
            shortRead.mode = DEVCTX_MODE_READ;
            uint32_t io = DeviceIo_SendCmd_Ex(dev, &shortRead, nullptr, 0, discard.data(), &len);
            if (io != 0) ret = COSCommon_DeviceIoRetConvert(io);
        }
        if (ret == COSRet::OK) {
            --m_answersOutstanding;  // one late answer dropped
            continue;
        }
        // Nothing yet: keep waiting while a late answer may still come. Any
        // other failure: the line is broken anyway, the command will tell.
        if (ret != COSRet::DEV_TIMEOUT || std::chrono::steady_clock::now() >= windowEnd) break;
    }
    m_answersOutstanding = 0;
}

uint32_t BaseAPIEx_WBFKey::sendCommand(void* devHandle, void* ctx, const CmdCryptParam* crypt,
                                       const CmdControlParam* control, ProtocalParam_WBFKey* param,
                                       const CmdSet* command, CmdSet* answer) {
    if (!m_protocol) return COSRet::ARGUMENTBAD;
    _deviceContext dc;
    uint32_t ret = prepareContext(ctx, &dc);
    if (ret != COSRet::OK) return ret;
    // Wrapped once, before anything is sent: a command that cannot be wrapped
    // never goes out, and every attempt writes the same bytes.
    std::vector<std::vector<uint8_t>> units;
    ret = frameUnits(crypt, param, command, units);
    if (ret != COSRet::OK) return ret;
    _deviceIoHandle* dev = static_cast<_deviceIoHandle*>(devHandle);
    discardLateAnswers(dev, dc);
    for (size_t attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        ret = writeUnits(dev, dc, param, units);
        if (ret != COSRet::OK) return ret;
        ret = sendInput(devHandle, ctx, crypt, control, param, answer);
        if (ret != COSRet::COMMUNICATE_FAIL) return ret;
    }
    return ret;
}
