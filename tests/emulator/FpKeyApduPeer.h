// The APDU side of fingerprint keys, written from the keys' command tables
// (independently of the library's composer): an APDU in, the answer data and
// SW1 SW2 out. It sits behind any framing: the HID report emulator (as its
// inner peer), the module emulator (tag-frame payloads on vendor-class USB,
// or APDU bodies of module frames on a UART bridge or a serial line), or
// the SPI-bridge peer below.
//
// APDUs are parsed in the extended form: CLA INS P1 P2, optionally
// 00 Lc(2) data or 00 Le(2).
//
// Three dialects, each a table keyed by INS:
//   Skf (CLA 80)       7F user id; F1 enrol; F2 verify (data: BE16 id);
//                      F3 P1=slot+1 delete (P1 0: all); F4 abort;
//                      F5 00 state byte; F5 01 matched slots; F6 80 list
//   HidKey (CLA FE)    71/72/73 with the tags "u2f enroll fp" / "u2f verify fp" /
//                      "u2f delete fp" (73: P1=slot+1, 0 all); 75 state byte;
//                      76 80 list; 10 abort; 77 start capture; 78 00 capture
//                      state and block count; 78 01 i image block i
//   ModuleKey (CLA FE) 71/72; 75 00 state; 75 01 matched 32-byte ids;
//                      76 80 32-byte ids; 73 01 P2=slot+1 data slot, 73 00
//                      all; 74 abort; 7F/7D read enrolment data / template;
//                      7E/7C write them; 77 enrol from image; 79 00 block
//                      count; 79 01 i block i
// A wrong class gives 6E00, an unknown INS 6D00, a wrong tag or malformed
// APDU 6A80.
//
// The key picks the slot of a new finger (DeviceFinger); the state bytes
// are the finger model's. Scripted answers win over the model: state bytes,
// list answers, matched-slot answers and status words per INS, each used
// once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "FpDeviceFinger.h"
#include "FpModuleEmulator.h"

namespace fpemu {

enum class KeyDialect { Skf, HidKey, ModuleKey };

class FpKeyApduPeer {
public:
    explicit FpKeyApduPeer(KeyDialect dialect);

    // One APDU in, answer data + SW1 SW2 out.
    Bytes answer(const Bytes& apdu);

    // --- what the key is (set up before the exchange; locked)
    void setUserId(const Bytes& id);
    void enroll(uint16_t slot, uint32_t finger);  // a finger already enrolled
    void scriptStates(std::initializer_list<uint8_t> states);
    void scriptList(const Bytes& answer);     // next list answer (slot bytes or ids as sent)
    void scriptMatched(const Bytes& answer);  // next matched-slots answer
    void scriptSw(uint8_t ins, uint16_t sw);  // next answer to INS gets this SW (no data)
    void setImageBlocks(const std::vector<Bytes>& blocks);
    void scriptCaptureStates(std::initializer_list<uint8_t> states);  // before the final E1
    DeviceFinger& finger() { return m_finger; }

    // The 32-byte identifier the module key gives slot `slot`.
    static Bytes moduleId(uint16_t slot);

    // --- what the key saw
    std::vector<Bytes> apdus() const;
    Bytes enrollData() const;
    Bytes templ() const;
    void clearApdus();

private:
    struct Apdu {
        uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
        Bytes data;
    };
    using Handler = Bytes (FpKeyApduPeer::*)(const Apdu&);

    static bool parse(const Bytes& raw, Apdu& out);
    static Bytes sw(uint16_t v, Bytes data = {});
    Bytes stateByte(bool allowScript);
    Bytes slotList();
    Bytes matchedAnswer();
    // One byte per slot, or the module key's 32-byte identifier per slot.
    Bytes encodeSlots(const std::vector<uint16_t>& slots) const;

    Bytes skfUserId(const Apdu&);
    Bytes enrollStart(const Apdu&);
    Bytes verifyStart(const Apdu&);
    Bytes skfDelete(const Apdu&);
    Bytes abort(const Apdu&);
    Bytes state(const Apdu&);
    Bytes list(const Apdu&);
    Bytes keyDelete(const Apdu&);
    Bytes captureStart(const Apdu&);
    Bytes captureState(const Apdu&);
    Bytes moduleDelete(const Apdu&);
    Bytes readEnrollData(const Apdu&);
    Bytes readTemplate(const Apdu&);
    Bytes writeEnrollData(const Apdu&);
    Bytes writeTemplate(const Apdu&);
    Bytes enrollImage(const Apdu&);
    Bytes imageBlocks(const Apdu&);

    mutable std::mutex m_mutex;
    const KeyDialect m_dialect;
    const uint8_t m_cla;
    std::map<uint8_t, Handler> m_table;
    DeviceFinger m_finger;
    Bytes m_userId;
    std::deque<uint8_t> m_states;
    std::deque<Bytes> m_lists;
    std::deque<Bytes> m_matchedScript;
    std::map<uint8_t, std::deque<uint16_t>> m_sw;
    std::vector<uint16_t> m_matched;  // slots the last verification matched
    std::vector<Bytes> m_image;
    std::deque<uint8_t> m_captureStates;
    bool m_capturing = false;
    Bytes m_enrollData;
    Bytes m_template;
    std::vector<Bytes> m_apdus;
};

// The key behind an SPI bridge, as a scripted transport peer: a write (mode
// 1) brings the tag frame "VXRD" C0 BE16 n APDU; reads (mode 2) hand out the
// answer frame "VXRD" C0 BE16 n answer a byte at a time, as the bridge does.
class SpiKeyBridge {
public:
    explicit SpiKeyBridge(FpKeyApduPeer& key) : m_key(key) {}
    // Returns the bytes for one transfer: `write` true with the frame
    // written, else a read of `want` bytes.
    Bytes transfer(bool write, const Bytes& frame, size_t want);
    unsigned badFrames() const;

private:
    mutable std::mutex m_mutex;
    FpKeyApduPeer& m_key;
    std::deque<uint8_t> m_out;
    unsigned m_bad = 0;
};

// The key as a payload hook of the module emulator: a tag-frame payload is
// the APDU, the answer's payload its answer (vendor-class USB key).
PayloadHook keyPayloadHook(FpKeyApduPeer& key);
// The key as a command of the module emulator: a module-frame body starting
// with the key's class byte is an APDU, the answer body its answer (UART
// bridge, serial line).
void registerKeyApduCommand(FpModuleEmulator& emu, FpKeyApduPeer& key, uint8_t cla = 0x80);

}  // namespace fpemu
