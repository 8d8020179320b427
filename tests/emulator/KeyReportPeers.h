// Inner peers of the HID report emulator for the key devices that are not
// plain APDU keys, written from the wire formats:
//
//   WalletPeer       the e-wallet: APDUs to the smart-key model; once the
//                    model has agreed a channel key (80 7A), frames on the
//                    agreed channel byte arrive and leave in the AES-256-CBC
//                    envelope (zero IV), frames on the plain channels (D0/C0)
//                    in clear.
//   FidoPeer         a CTAPHID authenticator: PING echoes, INIT answers the
//                    nonce with a new channel id, CBOR answers status 00 and
//                    a fixed map; any other command an ERROR payload.
//   MultiCardReader  the reader commands 80 cmd slot 00 Lc data: 20 power on
//                    (ATR 9000), 22 APDU (the card's answer, its status word
//                    last), 24 power off (a data byte and 9000); a slot
//                    without a card answers 6A82.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "HidReportEmulator.h"
#include "SmartKeyEmulator.h"

namespace fpemu {

class WalletPeer {
public:
    explicit WalletPeer(SmartKeyEmulator& key) : m_key(key) {}
    HidBytes answer(uint8_t channel, const HidBytes& frame);
    // Frames that arrived sealed and opened well; frames that did not open.
    unsigned sealedFrames() const;
    unsigned badEnvelopes() const;
    std::vector<HidBytes> plainFrames() const;  // the frames as the model saw them

private:
    SmartKeyEmulator& m_key;
    mutable std::mutex m_mutex;
    unsigned m_sealed = 0;
    unsigned m_bad = 0;
    std::vector<HidBytes> m_plain;
};

class FidoPeer {
public:
    static constexpr uint8_t CMD_PING = 0x81;
    static constexpr uint8_t CMD_INIT = 0x86;
    static constexpr uint8_t CMD_CBOR = 0x90;
    HidBytes answer(uint8_t cmd, const HidBytes& payload);
    std::vector<HidBytes> payloads() const;

private:
    mutable std::mutex m_mutex;
    std::vector<HidBytes> m_payloads;
};

// A card: command APDU in, answer (data, SW1 SW2) out.
using CardModel = std::function<HidBytes(const HidBytes& apdu)>;

class MultiCardReader {
public:
    void insert(uint8_t slot, HidBytes atr, CardModel card);
    HidBytes answer(const HidBytes& frame);
    std::vector<uint8_t> slotsSeen() const;
    std::vector<HidBytes> apdusSeen() const;

private:
    struct Slot {
        HidBytes atr;
        CardModel card;
        bool powered = false;
    };
    mutable std::mutex m_mutex;
    std::map<uint8_t, Slot> m_slots;
    std::vector<uint8_t> m_slotsSeen;
    std::vector<HidBytes> m_apdus;
};

}  // namespace fpemu
