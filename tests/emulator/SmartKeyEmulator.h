// Smart-key emulator: one APDU key model (a command table over the key's
// state) that stands behind every transport a smart key uses, written from
// the wire formats independently of the library's codecs (the frame helpers
// of FpModuleFrame.h, OpenSSL called directly).
//
// Model:
//   - APDUs arrive in short or extended form; each is answered as data then
//     SW1 SW2. The table is keyed by CLA INS; a handler gets the key's state
//     and the decoded APDU. A fault table answers a given CLA INS with a
//     status word instead.
//   - Module commands (a one-byte command and data) are answered with a
//     status byte and data (A9: the firmware text).
//   - Everything the key "is" lives in one SmartKeyState, so further command
//     groups (SKF containers, keys, PINs) add handlers and state fields.
//
// Built-in commands:
//   80 04  device-information record (recordLen bytes; serial at 164, the two
//          version bytes at 198)
//   80 ED  clear COS: the data must be the authorization value in force
//   80 30  HID key serial answer; 80 3A / 80 39 / FE 77 module-key version,
//          serial and firmware text; 00 FA challenge; 80 38 serial write
//   80 4A / 80 4E / 80 7A / 80 7B  the e-wallet key exchange: the device RSA
//          key's modulus, its signature by the test root key, the wrapped
//          channel key (raw RSA, block 00 n key BB..), closing the channel
//
// Adapters (one per transport of the key families):
//   answerFrame     HID reports' inner peer: a module frame, else an APDU
//   SerialKeyLine   bare module frames on a serial line (body: an APDU, or a
//                   module command when under 4 bytes), SM4-CBC when flagged
//   SpiKeyBridge    the SPI bridge: tag frames, the answer handed out as the
//                   bridge is read (at most a chunk per read)
//   SmartKeyUsbPeer vendor-class USB: tag frames, or C1/C0 pieces (UART keys,
//                   whose payload is a module frame around the APDU)
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FpModuleFrame.h"
#include "harness/UsbEmulation.h"

namespace fpemu {

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    size_t le = 0;
    bool extended = false;
};

// Decodes a command APDU in short or extended form; false when it fits
// neither.
bool parseApdu(const Bytes& wire, Apdu* out);

struct ApduReply {
    Bytes data;
    uint16_t sw = 0x9000;
};

struct SmartKeyState {
    // Device-information record (80 04).
    std::array<uint8_t, 32> serial{};
    std::array<uint8_t, 2> version = {0xB1, 0x98};
    size_t recordLen = 234;
    std::string firmwareText = "VXEMU SKF KEY 2.3.1";  // A9
    // HID keys.
    Bytes serialAnswer;        // 80 30 (25 bytes by default)
    Bytes moduleVersion = {0x03, 0x02, 0x01, 0x00};  // 80 3A
    Bytes moduleSerial = {0x4D, 0x4B, 0x30, 0x30, 0x30, 0x30, 0x30, 0x37};  // 80 39
    std::string moduleFirmware = "VXEMU MODULE KEY 1.0";  // FE 77
    Bytes challenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Bytes writtenSerial;
    // Clear COS.
    Bytes clearValue;  // the value the key accepts (the one in force)
    unsigned clears = 0;
    // E-wallet.
    Bytes walletModulus;    // device RSA modulus (80 4A)
    Bytes walletExponentD;  // its private exponent
    Bytes walletSignature;  // root key's signature of the modulus (80 4E)
    uint8_t channelByte = 0x35;
    bool channelOpen = false;
    Bytes channelKey;
    // Faults: CLA INS -> status word answered instead (no data).
    std::map<uint16_t, uint16_t> failWith;
    // Module commands: command byte -> status byte answered instead.
    std::map<uint8_t, uint8_t> moduleFailWith;

    SmartKeyState();
};

class SmartKeyEmulator {
public:
    using Handler = std::function<ApduReply(SmartKeyState&, const Apdu&)>;
    using ModuleHandler = std::function<ApduReply(SmartKeyState&, const Bytes& data)>;  // sw low byte = status

    SmartKeyEmulator();

    void setCommand(uint8_t cla, uint8_t ins, Handler h);
    void setModuleCommand(uint8_t cmd, ModuleHandler h);

    // One APDU in wire form: answer data then SW1 SW2.
    Bytes apdu(const Bytes& wire);
    // One module command: status byte then data.
    Bytes moduleCommand(uint8_t cmd, const Bytes& data);
    // HID inner peer: module frame in, module frame out; else APDU.
    Bytes answerFrame(const Bytes& frame);

    template <class F>
    void withState(F f) {
        std::lock_guard<std::mutex> l(m_mutex);
        f(m_state);
    }
    SmartKeyState snapshot() const;
    std::vector<Bytes> apdus() const;        // every APDU received, as sent
    std::vector<uint8_t> moduleCommands() const;

private:
    mutable std::mutex m_mutex;
    SmartKeyState m_state;
    std::map<uint16_t, Handler> m_table;
    std::map<uint8_t, ModuleHandler> m_moduleTable;
    std::vector<Bytes> m_apdus;
    std::vector<uint8_t> m_moduleCmds;
};

// Gives the key an RSA-1024 device key signed by a root key made here; the
// root's modulus is returned (big-endian, 128 bytes).
Bytes makeWalletKeys(SmartKeyEmulator& key, bool signWithOtherRoot = false);

// Serial line: bare module frames. SM4-CBC bodies under `key`/`iv` when the
// host flags them (answers are then flagged and encrypted too).
class SerialKeyLine {
public:
    explicit SerialKeyLine(SmartKeyEmulator& key) : m_key(key) {}
    void setChannel(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv);
    void hostWrite(const uint8_t* data, size_t len);
    bool hostRead(Bytes& out, std::chrono::milliseconds wait);
    unsigned encryptedFrames() const;
    unsigned badFrames() const;

private:
    SmartKeyEmulator& m_key;
    mutable std::mutex m_mutex;
    Bytes m_in;
    std::deque<Bytes> m_out;
    bool m_keyed = false;
    std::array<uint8_t, 16> m_sm4Key{}, m_sm4Iv{};
    unsigned m_encrypted = 0;
    unsigned m_bad = 0;
};

// SPI bridge: a tag frame written in one call; answers read back at most
// `chunk` bytes per read (the bridge hands out what it has).
class SpiKeyBridge {
public:
    explicit SpiKeyBridge(SmartKeyEmulator& key, size_t chunk = 4096) : m_key(key), m_chunk(chunk) {}
    // Write: one tag frame. Returns false for a frame that is not one.
    bool write(const Bytes& frame);
    Bytes read(size_t max);

private:
    SmartKeyEmulator& m_key;
    size_t m_chunk;
    std::mutex m_mutex;
    std::deque<uint8_t> m_out;
};

// Vendor-class USB: OUT 0x01 transfers are tag frames or C1/C0 pieces; each
// IN 0x81 transfer takes one answer unit.
class SmartKeyUsbPeer : public usbemu::UsbBytePeer {
public:
    // cascade: the UART keys (pieces both ways, module frame around the APDU).
    SmartKeyUsbPeer(SmartKeyEmulator& key, bool cascade) : m_key(key), m_cascade(cascade) {}
    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override;
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override;
    std::vector<Bytes> transfers() const;  // every OUT transfer
    bool cascadeMode() const { return m_cascade; }

private:
    Bytes answerPayload(const Bytes& payload);
    SmartKeyEmulator& m_key;
    bool m_cascade;
    mutable std::mutex m_mutex;
    Bytes m_pieces;
    std::deque<Bytes> m_out;
    std::vector<Bytes> m_transfers;
};

}  // namespace fpemu
