// What the two HID bindings (keys and e-wallets) share: the members the
// device objects use, the per-device lock, and the exchange around the
// report layer (wrap, write, read, unwrap, the lock held throughout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "BaseAPIEx.h"
#include "COSCommon.h"
#include "HidReportLayer.h"
#include "WipedBuffer.h"

class COSFeature;

// Code of the operations the HID and Bluetooth bindings do not offer.
constexpr uint32_t HID_BINDING_NOT_OFFERED = 0x8000000C;

class BaseAPIEx_HIDBase : public BaseAPIEx {
public:
    // Working buffers of one exchange: the frame and the answer (wiped when
    // the exchange ends).
    static constexpr size_t EXCHANGE_CAPACITY = 102400;

    ~BaseAPIEx_HIDBase() override;

    // Creates the per-device lock ("COSAPI_Lock_" and the path tail); a
    // second call releases the first lock.
    uint32_t initCommunicateMutex(const uint8_t* devPath, size_t len) override;
    // Reports skipped while waiting for the first answer report before a
    // read gives up with DEV_TIMEOUT.
    void setMaxSkippedReports(size_t n) { m_maxSkipped = n; }
    const HidReports::CommunicateMutex& communicateMutex() const { return m_communicateMutex; }

    bool m_forceAckReport;
    uint8_t m_ackReport;
    CmdCryptParam* m_cryptInUse;  // set by the device objects; not read here
    CmdCryptParam m_crypt;        // the connection's channel key
    COSFeature* m_feature;        // set by the device objects; not read here

protected:
    // Takes the codec; the one-byte form forces the acknowledgement value.
    explicit BaseAPIEx_HIDBase(CmdProtocal* codec);
    BaseAPIEx_HIDBase(CmdProtocal* codec, uint8_t ackReport);

    // Header, report size and acknowledgement of a parameter record.
    template <class Param>
    HidReports::Layout baseLayout(const Param& p) const
    {
        HidReports::Layout l;
        l.sendHeader = p.sendHeader;
        l.sendHeaderLen = p.sendHeaderLen;
        l.recvHeader = p.recvHeader;
        l.recvHeaderLen = p.recvHeaderLen;
        l.reportSize = p.reportSize;
        l.ackReport = p.ackReport != 0;
        l.maxSkipped = m_maxSkipped;
        return l;
    }

    // One exchange: write(frame, n) and read(out, ioLen) are the family's
    // report calls; retry(readResult) says whether to write the same frame
    // once more and read again.
    template <class Param, class Write, class Read, class Retry>
    uint32_t exchange(const CmdCryptParam* crypt, Param* param, const CmdSet* command, CmdSet* answer, Write write,
                      Read read, Retry retry)
    {
        if (m_protocol == nullptr) return COSRet::ARGUMENTBAD;
        if (param != nullptr && m_forceAckReport) param->ackReport = m_ackReport;
        HidReports::CommunicateMutex::Hold hold(m_communicateMutex);
        // The binding's own buffers, kept between exchanges (the per-device
        // lock above may be none): each exchange wipes what it wrote.
        std::lock_guard<std::mutex> buffers(m_buffersMutex);
        WipeAtExit wipe{&m_frame, &m_reply};

        size_t frameLen = EXCHANGE_CAPACITY;
        uint32_t ret = m_protocol->wrapCmd(crypt, param, command, m_frame.room(EXCHANGE_CAPACITY), &frameLen);
        // A wrap that failed may have left anything in the buffer.
        m_frame.written(ret == COSRet::OK ? frameLen : 0, ret == COSRet::OK ? frameLen : EXCHANGE_CAPACITY);
        if (ret != COSRet::OK) return ret;
        for (bool again = true;; again = false) {
            ret = write(m_frame.data(), frameLen);
            if (ret != COSRet::OK) return ret;
            size_t replyLen = EXCHANGE_CAPACITY;
            ret = read(m_reply.room(EXCHANGE_CAPACITY), &replyLen);
            // A read that failed may have written part of an answer.
            m_reply.written(ret == COSRet::OK ? replyLen : 0, ret == COSRet::OK ? replyLen : EXCHANGE_CAPACITY);
            if (again && retry(ret)) continue;
            if (ret != COSRet::OK) return ret;
            return m_protocol->unwrapCmd(crypt, param, m_reply.data(), replyLen, answer);
        }
    }

private:
    HidReports::CommunicateMutex m_communicateMutex;
    size_t m_maxSkipped;
    std::mutex m_buffersMutex;  // over m_frame and m_reply
    WipedBuffer m_frame;
    WipedBuffer m_reply;
};
