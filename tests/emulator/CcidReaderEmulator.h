// A CCID smart-card reader behind the umockdev USB harness, written from the
// USB CCID class messages: PC_to_RDR_IccPowerOn (62), IccPowerOff (63),
// GetSlotStatus (65) and XfrBlock (6F) arrive on bulk OUT; RDR_to_PC_DataBlock
// (80) and SlotStatus (81) replies leave on bulk IN with the request's bSeq;
// RDR_to_PC_NotifySlotChange (50) messages leave on the interrupt endpoint.
//
// The card in the slot is a T=0 card model (ccidemu::T0Card) or any
// function from command APDU to response APDU.
//
// Fault switches, each for the next reply: time extensions (bStatus 80, a
// given number of times before the real reply), a failed command (bError FE,
// command status 1), a short reply (fewer than 10 bytes), a lying reply
// (dwLength above the bytes sent), a stale reply (a reply with another bSeq
// sent first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "harness/UsbEmulation.h"

namespace ccidemu {

using Bytes = std::vector<uint8_t>;

// A T=0 card: answers from a table by INS. A case-2 command whose Le does
// not match the answer's length is told the right one (6C xx); with chunking
// on, an answer is announced with 61 xx and handed out by GET RESPONSE
// (00 C0 00 00 Le) in pieces of at most `chunk` bytes.
class T0Card {
public:
    void setAnswer(uint8_t ins, Bytes data);
    void setWrongLeRule(bool on) { m_wrongLe = on; }
    void setChunk(size_t chunk) { m_chunk = chunk; }
    // A card that answers 61 xx to every command, GET RESPONSE included,
    // with no data, forever.
    void setEndlessMore(bool on) { m_endless = on; }
    Bytes operator()(const Bytes& apdu);
    std::vector<Bytes> commands() const { return m_commands; }

private:
    std::map<uint8_t, Bytes> m_answers;
    bool m_wrongLe = false;
    bool m_endless = false;
    size_t m_chunk = 0;
    Bytes m_pending;
    std::vector<Bytes> m_commands;
};

// One CCID message as the reader received it.
struct CcidMessage {
    uint8_t type = 0;
    uint8_t slot = 0;
    uint8_t seq = 0;
    Bytes data;
};

// Interface `number`: class 0B with bulk OUT, bulk IN and (optionally)
// interrupt IN endpoints, the 54-byte CCID functional descriptor and an
// interface string.
usbemu::UsbInterface ccidInterface(uint8_t number, uint8_t outEp, uint8_t inEp, uint8_t intEp, const char* name);
// A reader with two CCID interfaces: 0 ("Reader A": OUT 01, IN 82, INT 83)
// and 1 ("Reader B": OUT 04, IN 85, INT 86); without the interrupt
// endpoints when withInterrupt is false.
usbemu::UsbDeviceDesc ccidReaderDesc(uint16_t vendorId, uint16_t productId, bool withInterrupt = true);

class CcidReaderEmulator : public usbemu::UsbBytePeer {
public:
    explicit CcidReaderEmulator(uint8_t outEp = 0x01, uint8_t inEp = 0x82, uint8_t intEp = 0x83);

    void attach(usbemu::EmulatedUsbDevice& device) { m_device = &device; }
    void setAtr(Bytes atr);
    void setCard(std::function<Bytes(const Bytes&)> card);

    // Fault switches for the next reply.
    void timeExtensionsNext(unsigned count);
    void failNext();       // bError FE, command status 1
    void shortNext();      // 5 bytes only
    void lyingNext();      // dwLength 40 bytes above the data
    void staleNext();      // first a reply with bSeq - 1
    // Delay the next reply until release() (a reader that is slow to answer).
    void holdNext();
    void release();
    // A NotifySlotChange message on the interrupt endpoint.
    void notify(const Bytes& slotBytes);

    std::vector<CcidMessage> messages() const;

    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override;
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override;

private:
    void handle(const CcidMessage& m);  // caller holds m_mutex
    Bytes reply(uint8_t type, uint8_t seq, uint8_t status, uint8_t error, const Bytes& data) const;

    const uint8_t m_outEp, m_inEp, m_intEp;
    usbemu::EmulatedUsbDevice* m_device = nullptr;
    mutable std::mutex m_mutex;
    Bytes m_atr;
    std::function<Bytes(const Bytes&)> m_card;
    Bytes m_partial;
    std::deque<Bytes> m_bulkIn;
    std::deque<Bytes> m_held;
    std::deque<Bytes> m_interrupt;
    std::vector<CcidMessage> m_messages;
    unsigned m_timeExtensions = 0;
    bool m_fail = false, m_short = false, m_lying = false, m_stale = false, m_hold = false;
    bool m_powered = false;
};

}  // namespace ccidemu
