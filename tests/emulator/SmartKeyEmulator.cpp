/*
 * Implements the key model as tables of handlers keyed by CLA INS (APDUs) or by a command byte
 * (module commands), all run over one SmartKeyState under one mutex. apdu and moduleCommand log
 * each request, let the fault tables answer first, then dispatch and append the status. The
 * transport adapters (SerialKeyLine, SpiKeyBridge, SmartKeyUsbPeer, and answerFrame for HID) take
 * their framing apart, feed each body to apdu or moduleCommand, and queue the framed answers until
 * the host reads them. makeWalletKeys must run before the e-wallet rows can answer, since 80 7A
 * unwraps with the device key it stores.
 */
#include "SmartKeyEmulator.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "VendorConstants.h"

namespace fpemu {

namespace {

// Table key with CLA in the high byte and INS in the low one, e.g. 80 7A gives 0x807A.
uint16_t key2(uint8_t a, uint8_t b) { return uint16_t((a << 8) | b); }

// Appends SW1 then SW2, so 0x6A80 ends the answer with 6A 80.
Bytes withSw(Bytes data, uint16_t sw) {
    data.push_back(uint8_t(sw >> 8));
    data.push_back(uint8_t(sw));
    return data;
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Frames that are shorter than ten bytes or lack these five leading bytes are taken as APDUs by
// answerFrame.
bool isModuleFrame(const Bytes& f) {
    static const uint8_t kSync[5] = {0xEF, 0x01, 0xFF, 0xFF, 0x00};
    return f.size() >= 10 && std::equal(kSync, kSync + 5, f.begin());
}

// Raw RSA: c^d mod n, big-endian, as long as n.
bool rsaRaw(const Bytes& n, const Bytes& d, const Bytes& in, Bytes& out) {
    // A ciphertext not numerically below n fails, as does any allocation or exponentiation
    // failure; the output is left-padded with zeros to n's length.
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* bd = BN_bin2bn(d.data(), int(d.size()), nullptr);
    BIGNUM* bc = BN_bin2bn(in.data(), int(in.size()), nullptr);
    BIGNUM* r = BN_new();
    bool ok = ctx && bn && bd && bc && r && BN_cmp(bc, bn) < 0 && BN_mod_exp(r, bc, bd, bn, ctx.get()) == 1;
    if (ok) {
        out.assign(n.size(), 0);
        ok = BN_bn2binpad(r, out.data(), int(out.size())) == int(out.size());
    }
    BN_free(bn);
    BN_clear_free(bd);
    BN_free(bc);
    BN_clear_free(r);
    return ok;
}

// When the parameter cannot be read, the zero-filled buffer of len bytes is returned.
Bytes bnParam(EVP_PKEY* k, const char* name, size_t len) {
    BIGNUM* b = nullptr;
    Bytes out(len, 0);
    if (EVP_PKEY_get_bn_param(k, name, &b) == 1) BN_bn2binpad(b, out.data(), int(len));
    BN_clear_free(b);
    return out;
}

// Success reply with status 9000 and optional data.
ApduReply ok(Bytes data = {}) { return ApduReply{std::move(data), 0x9000}; }

}  // namespace

// Output fields are reset before any case returns, so a reused Apdu keeps no data or Le from a
// previous call.
bool parseApdu(const Bytes& w, Apdu* a) {
    const size_t n = w.size();
    if (n < 4) return false;
    a->cla = w[0];
    a->ins = w[1];
    a->p1 = w[2];
    a->p2 = w[3];
    a->data.clear();
    a->hasLe = false;
    a->le = 0;
    a->extended = false;
    // Header only: no data and no Le.
    if (n == 4) return true;
    // Header plus one Le byte, stored raw; an Le of 00 stays 0 here.
    if (n == 5) {
        a->hasLe = true;
        a->le = w[4];
        return true;
    }
    // Short form when byte 4 is nonzero or the APDU is under 7 bytes. E.g. 80 38 00 00 02 AA BB
    // has lc 2 and n 7, giving data AA BB and no Le. Byte 4 of zero with n 6 gives lc 0 and is
    // rejected.
    if (w[4] != 0 || n < 7) {
        const size_t lc = w[4];
        if (lc == 0 || (n != 5 + lc && n != 6 + lc)) return false;
        a->data.assign(w.begin() + 5, w.begin() + 5 + lc);
        if (n == 6 + lc) {
            a->hasLe = true;
            a->le = w[5 + lc];
        }
        return true;
    }
    // Byte 4 is zero and at least seven bytes remain, so bytes 5 and 6 hold a two-byte length.
    a->extended = true;
    const size_t l = (size_t(w[5]) << 8) | w[6];
    // Exactly seven bytes: the two bytes are an extended Le with no data.
    if (n == 7) {
        a->hasLe = true;
        a->le = l;
        return true;
    }
    // Extended data of length l, optionally followed by a two-byte Le. E.g. l 0x0100 needs n 263,
    // or 265 with Le.
    if (n != 7 + l && n != 9 + l) return false;
    a->data.assign(w.begin() + 7, w.begin() + 7 + l);
    if (n == 9 + l) {
        a->hasLe = true;
        a->le = (size_t(w[7 + l]) << 8) | w[8 + l];
    }
    return true;
}

// The 32 serial bytes cycle through 'A' to 'Z' and then 'A' to 'F'. The serial answer is 25 bytes
// running A0 to B8. The clear value starts as the vendor device secret.
SmartKeyState::SmartKeyState() {
    for (size_t i = 0; i < serial.size(); ++i) serial[i] = uint8_t('A' + i % 26);
    serialAnswer.assign(25, 0);
    for (size_t i = 0; i < serialAnswer.size(); ++i) serialAnswer[i] = uint8_t(0xA0 + i);
    const VendorKeyDeviceSecrets s = vendorKeyDeviceSecrets();
    clearValue.assign(s.clearCosValue, s.clearCosValue + sizeof s.clearCosValue);
}

// Registers the built-in rows; a later setCommand with the same CLA INS replaces them.
SmartKeyEmulator::SmartKeyEmulator() {
    setCommand(0x80, 0x04, [](SmartKeyState& s, const Apdu&) {
        Bytes record(s.recordLen, 0);
        // The serial is written from offset 164 only as far as the record reaches; the default 234
        // bytes hold all 32.
        for (size_t i = 0; i < s.serial.size() && 164 + i < record.size(); ++i) record[164 + i] = s.serial[i];
        // The version bytes go at 198 and 199 only when the record is at least 200 bytes long.
        if (record.size() >= 200) {
            record[198] = s.version[0];
            record[199] = s.version[1];
        }
        return ok(record);
    });
    setCommand(0x80, 0xED, [](SmartKeyState& s, const Apdu& a) {
        // Anything but an exact byte match answers 6982 and leaves the clear counter alone.
        if (a.data != s.clearValue) return ApduReply{{}, 0x6982};
        ++s.clears;
        return ok();
    });
    setCommand(0x80, 0x30, [](SmartKeyState& s, const Apdu&) { return ok(s.serialAnswer); });
    setCommand(0x80, 0x3A, [](SmartKeyState& s, const Apdu&) { return ok(s.moduleVersion); });
    setCommand(0x80, 0x39, [](SmartKeyState& s, const Apdu&) { return ok(s.moduleSerial); });
    setCommand(0xFE, 0x77, [](SmartKeyState& s, const Apdu&) { return ok(textBytes(s.moduleFirmware)); });
    setCommand(0x00, 0xFA, [](SmartKeyState& s, const Apdu&) { return ok(s.challenge); });
    setCommand(0x80, 0x38, [](SmartKeyState& s, const Apdu& a) {
        s.writtenSerial = a.data;
        return ok();
    });
    setCommand(0x80, 0x4A, [](SmartKeyState& s, const Apdu&) { return ok(s.walletModulus); });
    setCommand(0x80, 0x4E, [](SmartKeyState& s, const Apdu&) { return ok(s.walletSignature); });
    // The data must be as long as the modulus. The RSA result must read 00, a length byte n, n key
    // bytes, then BB up to the end. E.g. a 128-byte block with n 16 holds the key at bytes 2 to 17
    // and BB at bytes 18 to 127. The answer byte is channelByte plus 0x40 (0x75 by default).
    setCommand(0x80, 0x7A, [](SmartKeyState& s, const Apdu& a) {
        Bytes block;
        if (s.walletModulus.empty() || a.data.size() != s.walletModulus.size() ||
            !rsaRaw(s.walletModulus, s.walletExponentD, a.data, block))
            return ApduReply{{}, 0x6A80};
        const size_t n = block[1];
        if (block[0] != 0x00 || 2 + n > block.size()) return ApduReply{{}, 0x6A80};
        for (size_t i = 2 + n; i < block.size(); ++i)
            if (block[i] != 0xBB) return ApduReply{{}, 0x6A80};
        s.channelKey.assign(block.begin() + 2, block.begin() + 2 + n);
        s.channelOpen = true;
        return ok({uint8_t(s.channelByte + 0x40)});
    });
    // Only clears the open flag; the channel key stays stored.
    setCommand(0x80, 0x7B, [](SmartKeyState& s, const Apdu&) {
        s.channelOpen = false;
        return ok();
    });
    // Module status byte 0x00 with the firmware text as data.
    setModuleCommand(0xA9, [](SmartKeyState& s, const Bytes&) { return ApduReply{textBytes(s.firmwareText), 0x00}; });
}

// The lock keeps a row from being swapped while apdu dispatches.
void SmartKeyEmulator::setCommand(uint8_t cla, uint8_t ins, Handler h) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_table[key2(cla, ins)] = std::move(h);
}

void SmartKeyEmulator::setModuleCommand(uint8_t cmd, ModuleHandler h) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_moduleTable[cmd] = std::move(h);
}

// The wire bytes are logged before parsing, so malformed APDUs appear in apdus() too.
Bytes SmartKeyEmulator::apdu(const Bytes& wire) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_apdus.push_back(wire);
    Apdu a;
    if (!parseApdu(wire, &a)) return withSw({}, 0x6700);
    const uint16_t k = key2(a.cla, a.ins);
    // The fault table is checked before the command table, so it can also answer a CLA INS that
    // has no handler.
    auto fail = m_state.failWith.find(k);
    if (fail != m_state.failWith.end()) return withSw({}, fail->second);
    auto it = m_table.find(k);
    if (it == m_table.end()) return withSw({}, 0x6D00);
    // The handler runs under m_mutex, which is a non-recursive std::mutex, so a handler must not
    // call apdu, withState or the other locking members.
    ApduReply r = it->second(m_state, a);
    return withSw(r.data, r.sw);
}

// A faulted command answers its status byte alone, an unknown one answers 0xFC, and otherwise the
// low byte of the handler's sw comes first, followed by its data.
Bytes SmartKeyEmulator::moduleCommand(uint8_t cmd, const Bytes& data) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_moduleCmds.push_back(cmd);
    auto fail = m_state.moduleFailWith.find(cmd);
    if (fail != m_state.moduleFailWith.end()) return {fail->second};
    auto it = m_moduleTable.find(cmd);
    if (it == m_moduleTable.end()) return {0xFC};
    ApduReply r = it->second(m_state, data);
    Bytes out = {uint8_t(r.sw)};
    out.insert(out.end(), r.data.begin(), r.data.end());
    return out;
}

// Takes no lock itself; apdu and moduleCommand lock. A module frame that does not parse or has a
// nonzero flag gets an empty answer.
Bytes SmartKeyEmulator::answerFrame(const Bytes& frame) {
    if (!isModuleFrame(frame)) return apdu(frame);
    ModuleFrame mf;
    if (parseModuleFrame(frame.data(), frame.size(), &mf) != FrameError::None || mf.flag != 0) return {};
    return buildModuleFrame(0, moduleCommand(mf.body[0], Bytes(mf.body.begin() + 1, mf.body.end())));
}

// Returns a copy taken under the lock, so tests can inspect the state while other threads keep
// using the key.
SmartKeyState SmartKeyEmulator::snapshot() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_state;
}

std::vector<Bytes> SmartKeyEmulator::apdus() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_apdus;
}

std::vector<uint8_t> SmartKeyEmulator::moduleCommands() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_moduleCmds;
}

// Makes three fresh RSA-1024 keys. Passing true signs the device modulus with the other key, while
// the root's modulus is still returned, so a check against that root fails. Any failure returns
// empty and leaves the state unchanged.
Bytes makeWalletKeys(SmartKeyEmulator& key, bool signWithOtherRoot) {
    auto gen = [] { return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(EVP_RSA_gen(1024), EVP_PKEY_free); };
    auto root = gen();
    auto other = gen();
    auto device = gen();
    if (!root || !other || !device) return {};
    const Bytes n = bnParam(device.get(), OSSL_PKEY_PARAM_RSA_N, 128);
    const Bytes d = bnParam(device.get(), OSSL_PKEY_PARAM_RSA_D, 128);
    EVP_PKEY* signer = signWithOtherRoot ? other.get() : root.get();
    // Sized to the signer's maximum signature length and trimmed to the actual length after
    // signing.
    Bytes sig(EVP_PKEY_get_size(signer));
    size_t sigLen = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, signer) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &sigLen, n.data(), n.size()) != 1)
        return {};
    sig.resize(sigLen);
    key.withState([&](SmartKeyState& s) {
        s.walletModulus = n;
        s.walletExponentD = d;
        s.walletSignature = sig;
    });
    return bnParam(root.get(), OSSL_PKEY_PARAM_RSA_N, 128);
}

// ---------------------------------------------------------------------------

void SerialKeyLine::setChannel(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv) {
    // Once keyed, the line stays keyed. Encrypted frames that arrive before this call are counted
    // as bad.
    std::lock_guard<std::mutex> l(m_mutex);
    m_keyed = true;
    m_sm4Key = key;
    m_sm4Iv = iv;
}

void SerialKeyLine::hostWrite(const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_in.insert(m_in.end(), data, data + len);
    // Each pass handles at most one frame; a partial frame stays in m_in until later writes
    // complete it.
    for (;;) {
        // Skip to a sync, then take a whole frame when it is there.
        size_t at = 0;
        // Stops when fewer than five bytes remain after the position, so a sync split across
        // writes is not discarded.
        while (at + 5 <= m_in.size() &&
               !(m_in[at] == 0xEF && m_in[at + 1] == 0x01 && m_in[at + 2] == 0xFF && m_in[at + 3] == 0xFF))
            ++at;
        m_in.erase(m_in.begin(), m_in.begin() + std::min(at, m_in.size()));
        if (m_in.size() < kModuleHeadLen) return;
        // Header, then the big-endian length from bytes 6 and 7, then two trailing bytes. E.g. a
        // length of 0x0005 gives kModuleHeadLen plus 7.
        const size_t total = kModuleHeadLen + ((size_t(m_in[6]) << 8) | m_in[7]) + 2;
        if (m_in.size() < total) return;
        Bytes frame(m_in.begin(), m_in.begin() + total);
        m_in.erase(m_in.begin(), m_in.begin() + total);
        ModuleFrame mf;
        // The frame has already been taken out of m_in, so an unparseable one is counted and
        // dropped and the scan goes on.
        if (parseModuleFrame(frame.data(), frame.size(), &mf) != FrameError::None) {
            ++m_bad;
            continue;
        }
        Bytes body = mf.body;
        const bool encrypted = (mf.flag & 1) != 0;
        // Bit 0 of the flag marks an SM4-CBC body. An unkeyed line or a failed decryption drops
        // the frame without an answer.
        if (encrypted) {
            auto plain = m_keyed ? sm4CbcDecrypt(m_sm4Key, m_sm4Iv, body) : std::nullopt;
            if (!plain) {
                ++m_bad;
                continue;
            }
            ++m_encrypted;
            body = *plain;
        }
        // A module command is one byte (and its data); an APDU has at least four.
        Bytes answer = body.size() < 4 ? m_key.moduleCommand(body[0], Bytes(body.begin() + 1, body.end()))
                                       : m_key.apdu(body);
        // The answer is sealed with the same key and IV as the request; if sealing fails, no
        // answer is queued for this frame.
        if (encrypted) {
            auto sealed = sm4CbcEncrypt(m_sm4Key, m_sm4Iv, answer);
            if (!sealed) continue;
            m_out.push_back(buildModuleFrame(1, *sealed));
        } else {
            m_out.push_back(buildModuleFrame(0, answer));
        }
    }
}

// The wait is ignored: it returns false at once when nothing is queued, and otherwise hands out
// one whole frame.
bool SerialKeyLine::hostRead(Bytes& out, std::chrono::milliseconds) {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_out.empty()) return false;
    out = m_out.front();
    m_out.pop_front();
    return true;
}

unsigned SerialKeyLine::encryptedFrames() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_encrypted;
}

unsigned SerialKeyLine::badFrames() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_bad;
}

// ---------------------------------------------------------------------------

bool SpiKeyBridge::write(const Bytes& frame) {
    // The payload length is read big-endian from bytes 5 and 6 and must account for every byte
    // after byte 6.
    if (frame.size() < kTagHeader.size() + 2 || !std::equal(kTagHeader.begin(), kTagHeader.end(), frame.begin()))
        return false;
    const size_t p = (size_t(frame[5]) << 8) | frame[6];
    if (frame.size() != 7 + p) return false;
    // The key is called before the bridge lock is taken, so the two mutexes are never held
    // together here.
    const Bytes answer = buildTagFrame(kTagHeader, m_key.apdu(Bytes(frame.begin() + 7, frame.end())));
    std::lock_guard<std::mutex> l(m_mutex);
    m_out.insert(m_out.end(), answer.begin(), answer.end());
    return true;
}

Bytes SpiKeyBridge::read(size_t max) {
    std::lock_guard<std::mutex> l(m_mutex);
    Bytes out;
    // Because m_out is a byte queue, one read can end one answer and begin the next.
    while (out.size() < std::min(max, m_chunk) && !m_out.empty()) {
        out.push_back(m_out.front());
        m_out.pop_front();
    }
    return out;
}

// ---------------------------------------------------------------------------

Bytes SmartKeyUsbPeer::answerPayload(const Bytes& payload) {
    // Outside cascade mode the payload may be a module frame or a bare APDU, as for HID.
    if (!m_cascade) return m_key.answerFrame(payload);
    // UART keys: the payload is a module frame; its body an APDU or a module
    // command.
    ModuleFrame mf;
    // In cascade mode anything that is not a flag-0 module frame gets an empty answer.
    if (parseModuleFrame(payload.data(), payload.size(), &mf) != FrameError::None || mf.flag != 0) return {};
    const Bytes& body = mf.body;
    return buildModuleFrame(0, body.size() < 4 ? m_key.moduleCommand(body[0], Bytes(body.begin() + 1, body.end()))
                                               : m_key.apdu(body));
}

void SmartKeyUsbPeer::hostWrote(uint8_t ep, const uint8_t* data, size_t n) {
    // Only OUT endpoint 0x01 carries commands; every transfer on it is recorded, malformed ones
    // included.
    if (ep != 0x01) return;
    Bytes t(data, data + n);
    std::lock_guard<std::mutex> l(m_mutex);
    m_transfers.push_back(t);
    // Only the first four header bytes are compared, because byte 4 carries the C1/C0 piece
    // marker.
    if (t.size() < 7 || !std::equal(kTagHeader.begin(), kTagHeader.begin() + 4, t.begin())) return;
    const size_t p = (size_t(t[5]) << 8) | t[6];
    if (t.size() != 7 + p) return;
    m_pieces.insert(m_pieces.end(), t.begin() + 7, t.end());
    if (t[4] == 0xC1) return;  // more pieces to come
    // Any other marker discards everything gathered so far, including this transfer's bytes, which
    // were already appended.
    if (t[4] != 0xC0) {
        m_pieces.clear();
        return;
    }
    Bytes payload;
    payload.swap(m_pieces);
    const Bytes answer = answerPayload(payload);
    if (m_cascade) {
        // A cascade answer goes out as the chunks from buildChunks; otherwise it goes out as a
        // single tag frame.
        for (Bytes& piece : buildChunks(answer)) m_out.push_back(std::move(piece));
    } else {
        m_out.push_back(buildTagFrame(kTagHeader, answer));
    }
}

size_t SmartKeyUsbPeer::hostRead(uint8_t ep, uint8_t* buf, size_t max) {
    // Reads only from IN endpoint 0x81. A unit longer than max is handed out over several reads,
    // and one read never mixes two units.
    if (ep != 0x81) return 0;
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_out.empty()) return 0;
    Bytes& front = m_out.front();
    const size_t n = std::min(max, front.size());
    std::memcpy(buf, front.data(), n);
    if (n == front.size())
        m_out.pop_front();
    else
        front.erase(front.begin(), front.begin() + n);
    return n;
}

std::vector<Bytes> SmartKeyUsbPeer::transfers() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_transfers;
}

}  // namespace fpemu
