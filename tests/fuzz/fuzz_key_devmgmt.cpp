// The key, wallet and reader API classes reading device answers: device
// information of the HID and SKF keys, the reader's ATR and APDU answers,
// FIDO messages and the e-wallet's key exchange and sealed answers, over the
// scripted transport.
//
// Input:
//   byte 0  the operation (see kOps)
//   byte 1  bit0: the answers are raw reports (one length byte, then the
//           report) instead of answer frames packed into reports here
//   then    answer frames: BE16 length, then the frame; each is cut into the
//           operation's report layout (header, id, BE16 length, data; then
//           continuation reports) followed by an acknowledgement report
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "COSCommon.h"
#include "DevAPI_HIDEWallet.h"
#include "DevAPI_HIDKey.h"
#include "DevAPI_SKFKey.h"
#include "FuzzCommon.h"
#include "ReaderAPI_HIDMultiCard.h"

using fuzz::Bytes;

namespace {

// Each value is both the operation byte of the input, after reduction modulo OpCount, and the key
// that layoutOf uses; every value below OpCount has its own case in the dispatch.
enum Op : uint8_t { HidSerial, LegacySerial, ModuleInfo, SkfInfo, ReaderOn, ReaderApdu, Fido, WalletOpen, WalletSealed, Challenge, OpCount };

// How one answer frame is cut into reports. Every report starts with header. The first report also
// carries idByte when id is set, then the BE16 frame length. Each report is zero-padded to report
// bytes, and ack adds a final report that holds only the header.
struct Layout {
    Bytes header;
    bool id = true;
    uint8_t idByte = 0xC0;
    size_t report = 64;
    bool ack = true;
};

// Starts from the default layout (four-byte header, id 0xC0, 64-byte reports, acknowledgement) and
// changes only what differs. HidSerial, ModuleInfo, ReaderOn, ReaderApdu and Challenge keep the
// default.
Layout layoutOf(uint8_t op) {
    Layout l;
    l.header = {'V', 'X', 'R', 'D'};
    switch (op) {
        case LegacySerial:
            // LegacySerial has a one-byte header, no id byte and 255-byte reports, so its first
            // report has 3 bytes of overhead and carries up to 252 frame bytes; each continuation
            // carries up to 253.
            l.header = {0xF2};
            l.id = false;
            l.report = 255;
            break;
        // SkfInfo's answers end without an acknowledgement report.
        case SkfInfo: l.idByte = 0xD0; l.ack = false; break;
        case Fido: l.header = {0x01, 0x02, 0x03, 0x04}; l.idByte = 0x90; break;
        case WalletOpen: l.idByte = 0xD0; break;
        case WalletSealed: l.idByte = 0x31; break;
        default: break;
    }
    return l;
}

// Queues the reads for one frame. With the default layout the first report has 7 bytes of overhead
// and carries 57 frame bytes, and each continuation carries 64 - 4 - 1 = 59. A 200-byte frame
// splits as 57 + 59 + 59 + 25: the first report, continuations 0 to 2, then the acknowledgement,
// five reads in all. An empty frame gives a single report with length 0.
void packFrame(const Layout& l, const Bytes& frame) {
    fuzz::Script& s = fuzz::script();
    const size_t h = l.header.size();
    Bytes r = l.header;
    if (l.id) r.push_back(l.idByte);
    fuzz::putBe16(r, frame.size());
    size_t sent = std::min(frame.size(), l.report - r.size());
    r.insert(r.end(), frame.begin(), frame.begin() + static_cast<long>(sent));
    r.resize(l.report, 0);
    s.reads.push_back({0, r});
    // seq numbers the continuation reports from 0 in the byte after the header, where the first
    // report has the id byte.
    for (uint8_t seq = 0; sent < frame.size(); ++seq) {
        Bytes c = l.header;
        c.push_back(seq);
        const size_t take = std::min(frame.size() - sent, l.report - h - 1);
        c.insert(c.end(), frame.begin() + static_cast<long>(sent), frame.begin() + static_cast<long>(sent + take));
        c.resize(l.report, 0);
        s.reads.push_back({0, c});
        sent += take;
    }
    if (l.ack) {
        Bytes a = l.header;
        a.resize(l.report, 0);
        s.reads.push_back({0, a});
    }
}

// Takes at most 64 answers and stops earlier when the input runs out. Framed lengths are reduced
// modulo 2048, so a 2047-byte frame needs at most 34 continuations (57 + 33 × 59 + 43), and seq
// never wraps.
void load(fuzz::Reader& r, uint8_t op, bool raw) {
    const Layout l = layoutOf(op);
    for (size_t k = 0; r.left() > 0 && k < 64; ++k) {
        // In raw mode a length byte is followed by that many bytes, pushed as one read with no
        // layout applied.
        if (raw) {
            const uint8_t n = r.u8();
            fuzz::script().reads.push_back({0, r.bytes(n)});
        } else {
            const size_t n = r.be16() % 2048;
            packFrame(l, r.bytes(n));
        }
    }
}

// Builds a seed for framed mode: the op byte, flag byte 0, then each frame as a BE16 length and
// its bytes. This is the shape that load reads back when raw is false.
Bytes frameSeed(uint8_t op, std::vector<Bytes> frames) {
    Bytes s = {op, 0};
    for (const Bytes& f : frames) {
        fuzz::putBe16(s, f.size());
        fuzz::append(s, f);
    }
    return s;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    Bytes serial(25, 0xA5);
    serial.insert(serial.end(), {0x90, 0x00});
    out.push_back(frameSeed(HidSerial, {serial}));
    out.push_back(frameSeed(LegacySerial, {serial}));
    // Three frames, each packed with its own acknowledgement report, are queued in order.
    out.push_back(frameSeed(ModuleInfo, {{3, 2, 1, 0, 0x90, 0}, {'S', 'N', 0x90, 0}, {'F', 'W', 0x90, 0}}));
    Bytes record(234, 0x11);
    record.insert(record.end(), {0x90, 0x00});
    Bytes a9 = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x00, 'F', 'W'};
    // The CRC-16 covers the three bytes from offset 8 with initial value 0 and is appended high
    // byte first.
    const uint16_t crc = CommUtil_CRC16(a9.data() + 8, 3, 0);
    a9.push_back(uint8_t(crc >> 8));
    a9.push_back(uint8_t(crc));
    out.push_back(frameSeed(SkfInfo, {record, a9}));
    out.push_back(frameSeed(ReaderOn, {{0x3B, 0x02, 0x14, 0x50, 0x90, 0x00}}));
    out.push_back(frameSeed(ReaderApdu, {{0x6A, 0x82}}));
    out.push_back(frameSeed(Fido, {{0x00, 0xA1, 0x01}}));
    Bytes modulus(128, 0xC3);
    modulus.insert(modulus.end(), {0x90, 0x00});
    out.push_back(frameSeed(WalletOpen, {modulus, modulus}));
    // This answer is 32 bytes with no trailing 0x90 0x00.
    out.push_back(frameSeed(WalletSealed, {Bytes(32, 0x5A)}));
    out.push_back(frameSeed(Challenge, {{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}}));
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader r(data, size);
    // Any first byte picks a valid operation after the modulo. Bit 0 of the second byte selects
    // raw mode.
    const uint8_t op = r.u8() % OpCount;
    const bool raw = (r.u8() & 1) != 0;
    // Clears reads left from an earlier input, so only this input's answers are consumed.
    fuzz::script().clear();
    load(r, op, raw);
    _deviceIoHandle* dev = fuzz::device();
    _COSAPI_DevInfo info{};
    // The 300-byte buffer, with n as its capacity, serves Challenge, the reader, Fido and the
    // wallet's sendCommand. Each input runs one operation, so n is used only once.
    Bytes out(300);
    size_t n = out.size();
    switch (op) {
        case HidSerial:
        case LegacySerial:
        case ModuleInfo:
        case Challenge: {
            BaseAPIEx_HIDKey binding;
            binding.setMaxSkippedReports(8);
            if (op == HidSerial) fuzz::trace("hid key", DevAPI_HIDKey(&binding).getDeviceInfo(dev, nullptr, 0x8, &info));
            if (op == LegacySerial)
                fuzz::trace("legacy key", DevAPI_HIDLegacyKey(&binding).getDeviceInfo(dev, nullptr, 0x8, &info));
            if (op == ModuleInfo)
                fuzz::trace("module key", DevAPI_ModuleKey(&binding).getDeviceInfo(dev, nullptr, 0x8018, &info));
            if (op == Challenge)
                fuzz::trace("challenge", DevAPI_HIDKey(&binding).getChallenge(dev, nullptr, out.data(), &n));
            break;
        }
        // SkfInfo's reports carry id 0xD0 and no acknowledgement, following its layout.
        case SkfInfo: {
            BaseAPIEx_HIDKey binding(0);
            binding.setMaxSkippedReports(8);
            fuzz::trace("skf key", DevAPI_SKFKey(&binding).getDeviceInfo(dev, nullptr, 0x129818, &info));
            break;
        }
        case ReaderOn:
        case ReaderApdu: {
            BaseAPIEx_HIDKey binding;
            binding.setMaxSkippedReports(8);
            ReaderAPI_HIDMultiCard reader(&binding);
            static const uint8_t kApdu[5] = {0x00, 0xCA, 0x9F, 0x7F, 0x00};
            // ReaderOn calls powerOn, and ReaderApdu sends the fixed five-byte kApdu. Both write
            // into out with n as its capacity.
            fuzz::trace("reader", op == ReaderOn ? reader.powerOn(dev, nullptr, 1, out.data(), &n)
                                                 : reader.sendAPDU(dev, nullptr, 1, kApdu, sizeof kApdu, out.data(), &n));
            break;
        }
        case Fido: {
            BaseAPIEx_HIDKey binding;
            binding.setMaxSkippedReports(8);
            // kMsg begins with the same four bytes as the Fido layout's report header.
            static const uint8_t kMsg[9] = {0x01, 0x02, 0x03, 0x04, 0x90, 0x00, 0x02, 0x04, 0x00};
            fuzz::trace("fido", DevAPI_HIDFido(&binding).sendCommand(dev, nullptr, kMsg, sizeof kMsg, out.data(), &n));
            break;
        }
        case WalletOpen:
        case WalletSealed: {
            BaseAPIEx_HIDEWallet binding;
            binding.setMaxSkippedReports(8);
            DevAPI_HIDEWallet wallet(&binding);
            static const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
            if (op == WalletOpen) {
                // WalletOpen runs with no session key set on the binding.
                fuzz::trace("wallet open", wallet.setCommCryptKey(dev, nullptr, kKey, sizeof kKey));
            } else {
                static const uint8_t kIv[16] = {};
                // Sets an AES-256-CBC session key (kKey, zero IV) with channel id 0x31, which is
                // the id byte layoutOf gives WalletSealed, and sets m_cryptInUse to it before
                // sendCommand.
                binding.m_crypt.setSymmKey(CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_CBC, kKey, 32, kIv, 16);
                binding.m_crypt.m_channelId = 0x31;
                binding.m_cryptInUse = &binding.m_crypt;
                static const uint8_t kCmd[5] = {0x80, 0xCA, 0x00, 0x00, 0x00};
                fuzz::trace("wallet sealed", wallet.sendCommand(dev, nullptr, kCmd, sizeof kCmd, out.data(), &n));
            }
            break;
        }
        default: break;
    }
    return 0;
}
