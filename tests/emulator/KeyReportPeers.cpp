/*
 * Answers frames for three kinds of key device behind the HID report emulator, each object
 * guarding its own logs with its own mutex so tests can read them while frames arrive. WalletPeer
 * decides per frame whether to open and seal an envelope, using a snapshot of the smart-key
 * model's channel state. FidoPeer answers by CTAPHID command byte. MultiCardReader routes reader
 * commands to per-slot card models and tracks power per slot. The getters return copies taken
 * under the lock.
 */
#include "KeyReportPeers.h"

namespace fpemu {

HidBytes WalletPeer::answer(uint8_t channel, const HidBytes& frame) {
    const SmartKeyState s = m_key.snapshot();
    // A frame is sealed only when a channel is open and the frame came on that channel's byte, so
    // frames on other channel bytes stay in clear even while the channel is open.
    const bool sealed = s.channelOpen && channel == s.channelByte;
    HidBytes plain = frame;
    static const HidBytes kZeroIv(16, 0);
    // A frame that will not open is counted and answered in clear with 6A80; it never reaches the
    // model and is not added to the plain frames.
    if (sealed && !ApduPeer::open(s.channelKey, kZeroIv, frame, plain)) {
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_bad;
        return {0x6A, 0x80};
    }
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // The plain log holds what the model sees: the opened bytes for sealed frames, the frame
        // itself otherwise.
        if (sealed) ++m_sealed;
        m_plain.push_back(plain);
    }
    const HidBytes reply = m_key.apdu(plain);
    // Sealing uses the snapshot taken before the APDU ran, so an APDU that opens the channel gets
    // its own answer in clear.
    return sealed ? ApduPeer::seal(s.channelKey, kZeroIv, reply) : reply;
}

unsigned WalletPeer::sealedFrames() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_sealed;
}

unsigned WalletPeer::badEnvelopes() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_bad;
}

std::vector<HidBytes> WalletPeer::plainFrames() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_plain;
}

// ---------------------------------------------------------------------------

HidBytes FidoPeer::answer(uint8_t cmd, const HidBytes& payload) {
    {
        // Every payload is logged before dispatch, including INIT payloads of the wrong length and
        // unknown commands.
        std::lock_guard<std::mutex> l(m_mutex);
        m_payloads.push_back(payload);
    }
    switch (cmd) {
        case CMD_PING: return payload;
        case CMD_INIT: {
            // INIT needs exactly an 8-byte nonce; the answer is that nonce followed by nine fixed
            // bytes, 17 in all.
            if (payload.size() != 8) return {0x01};  // invalid length
            HidBytes r = payload;                     // nonce
            r.insert(r.end(), {0x0C, 0x0D, 0x0E, 0x0F});  // the new channel id
            r.insert(r.end(), {0x02, 0x01, 0x00, 0x00, 0x05});  // protocol, device version, capabilities
            return r;
        }
        case CMD_CBOR: return {0x00, 0xA1, 0x01, 0x81, 0x66, 'F', 'I', 'D', 'O', '_', '2'};
        default: return {0x01};  // invalid command
    }
}

std::vector<HidBytes> FidoPeer::payloads() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_payloads;
}

// ---------------------------------------------------------------------------

void MultiCardReader::insert(uint8_t slot, HidBytes atr, CardModel card) {
    std::lock_guard<std::mutex> l(m_mutex);
    // Inserting into a taken slot replaces its ATR and card and leaves it powered off.
    m_slots[slot] = Slot{std::move(atr), std::move(card), false};
}

HidBytes MultiCardReader::answer(const HidBytes& f) {
    std::lock_guard<std::mutex> l(m_mutex);
    // Byte 4 (Lc) must equal the data count exactly: 80 22 01 00 04 plus four bytes is 9 bytes and
    // passes, while any other size gets 6700 before the slot is logged.
    if (f.size() < 5 || f[0] != 0x80 || f.size() != 5u + f[4]) return {0x67, 0x00};
    // The slot byte is logged before the lookup, so slotsSeen() also lists slots that hold no
    // card.
    m_slotsSeen.push_back(f[2]);
    auto it = m_slots.find(f[2]);
    if (it == m_slots.end()) return {0x6A, 0x82};
    Slot& s = it->second;
    switch (f[1]) {
        case 0x20: {
            s.powered = true;
            HidBytes r = s.atr;
            r.insert(r.end(), {0x90, 0x00});
            return r;
        }
        case 0x22: {
            // An APDU reaches the card only after a power-on (20) and before a power-off (24).
            if (!s.powered) return {0x69, 0x85};
            const HidBytes apdu(f.begin() + 5, f.end());
            m_apdus.push_back(apdu);
            return s.card(apdu);
        }
        case 0x24: s.powered = false; return {0x00, 0x90, 0x00};
        default: return {0x6D, 0x00};
    }
}

std::vector<uint8_t> MultiCardReader::slotsSeen() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_slotsSeen;
}

std::vector<HidBytes> MultiCardReader::apdusSeen() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_apdus;
}

}  // namespace fpemu
