/*
 * Emulates the module side of two serial firmware loaders and records everything it receives in
 * one SerialLoaderState under a mutex. handle() is the single entry point. install() routes
 * emulator commands into it, and lockModuleBody() does the same for lock-module bodies. Encrypted
 * blocks are decrypted with Triple-DES and appended to the image. A final digest command compares
 * SHA-256 of that image. block() and finish() touch the state without locking, so they must only
 * run from handle(), which holds the lock.
 */
#include "SerialLoaderDevice.h"

#include <openssl/evp.h>

#include <memory>

#include "VendorConstants.h"

namespace fpemu {

namespace {

// Runs one Triple-DES EDE3 ECB pass. It returns nullopt on any OpenSSL failure, which includes bad
// PKCS#7 padding when decrypting with padding on.
std::optional<Bytes> tdes(const uint8_t* key, const Bytes& in, bool padding, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // Eight spare bytes leave room for the extra padding block that encryption with padding can
    // add.
    Bytes out(in.size() + 8);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return std::nullopt;
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

Bytes sha256(const Bytes& in) {
    Bytes d(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

}  // namespace

Bytes SerialLoaderDevice::workingKey() {
    const VendorLoaderSecrets& s = vendorLoaderSecrets();
    // Unwraps with padding off, so the wrapped key must be whole 8-byte blocks. Only a 16-byte
    // result is accepted; anything else yields an empty key.
    const auto plain = tdes(s.tdesKey, Bytes(s.wrappedKey, s.wrappedKey + sizeof s.wrappedKey), false, false);
    if (!plain || plain->size() != 16) return {};
    Bytes key = *plain;
    // Extends the 16-byte key K1|K2 to the 24-byte K1|K2|K1 form that EDE3 takes.
    key.insert(key.end(), plain->begin(), plain->begin() + 8);
    return key;
}

// Decodes one encrypted block. handle() only calls it with at least 7 data bytes, so the head and
// length reads stay in range.
std::pair<uint8_t, Bytes> SerialLoaderDevice::block(const Bytes& data) {
    LoaderBlock b;
    // E0 02 x 00 00 | LE16 n | n bytes
    b.head.assign(data.begin(), data.begin() + 5);
    // Little-endian: bytes 10 00 give 16.
    b.cipherLen = static_cast<size_t>(data[5] | (data[6] << 8));
    const Bytes cipher(data.begin() + 7, data.end());
    const Bytes key = workingKey();
    const auto plain = cipher.size() == b.cipherLen && !key.empty() ? tdes(key.data(), cipher, true, false)
                                                                    : std::nullopt;
    // A wrong length field, an empty working key or a decryption failure refuses the block. The
    // block is still logged, with plainLen left at 0.
    if (!plain) {
        ++m_state.badBlocks;
        m_state.blocks.push_back(b);
        return {kStatusRefused, {}};
    }
    b.plainLen = plain->size();
    m_state.blocks.push_back(b);
    m_state.image.insert(m_state.image.end(), plain->begin(), plain->end());
    return {kStatusOk, {}};
}

// Expects 40 data bytes: 7 head bytes, 32 digest bytes and a trailing 01. The 21 00 field is 33
// read little-endian, that is the digest plus the trailing byte. The digest is checked against the
// image decrypted so far, and any mismatch leaves `finished` untouched.
std::pair<uint8_t, Bytes> SerialLoaderDevice::finish(const Bytes& data) {
    // E0 02 03 01 00 21 00 | 32 digest bytes | 01
    if (data.size() != 7 + 32 + 1 || data[5] != 0x21 || data[6] != 0x00 || data.back() != 0x01 ||
        Bytes(data.begin() + 7, data.begin() + 39) != sha256(m_state.image)) {
        ++m_state.badDigests;
        return {kStatusBadImage, {}};
    }
    m_state.finished = true;
    return {kStatusOk, {}};
}

// Logs the command, then picks the answer: failure injection first, then record commands, then the
// EE loader subcommands.
std::pair<uint8_t, Bytes> SerialLoaderDevice::handle(uint8_t cmd, const Bytes& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Bytes whole = {cmd};
    whole.insert(whole.end(), data.begin(), data.end());
    // The index counts every command, including refused ones, so failCommand = 2 refuses the third
    // command received.
    const size_t index = m_state.commands.size();
    m_state.commands.push_back(whole);
    // An injected failure returns before any other state changes.
    if (m_state.failCommand && *m_state.failCommand == index) return {kStatusRefused, {}};

    // Any command byte other than EE is a record, kept with its command byte.
    if (cmd != kCmdLoader) {
        m_state.records.push_back(whole);
        return {kStatusOk, {}};
    }
    // Loader subcommands need the E0 prefix and at least 7 data bytes. Shorter or other EE data
    // falls through to the record path.
    if (data.size() >= 7 && data[0] == 0xE0) {
        switch (data[1]) {
            case 0x01:
                // The held-record count goes out high byte first, then two zero bytes. For
                // example, 300 becomes 01 2C 00 00.
                return {kStatusOk,
                        {static_cast<uint8_t>(m_state.heldRecords >> 8), static_cast<uint8_t>(m_state.heldRecords), 0, 0}};
            case 0x04:
                return {kStatusOk, m_state.versionAnswer};
            case 0xEE:
                return {kStatusOk, {m_state.versionByte}};
            case 0x02:
                if (data[2] == 0x03) return finish(data);
                return block(data);
            default:
                break;
        }
    }
    // EE records are kept without the command byte, unlike the records of other commands.
    m_state.records.push_back(data);
    return {kStatusOk, {}};
}

// The handler captures this, so the device must outlive the emulator's use of these commands. The
// emulator's ModuleState is ignored, because all state lives in m_state.
void SerialLoaderDevice::install(FpModuleEmulator& emu, const std::vector<uint8_t>& recordCommands) {
    auto handler = [this](ModuleState&, const Request& r) {
        const auto answer = handle(r.cmd, r.data);
        Reply reply;
        reply.status = answer.first;
        reply.data = answer.second;
        return reply;
    };
    emu.setCommand(kCmdLoader, handler);
    for (uint8_t c : recordCommands) emu.setCommand(c, handler);
}

// The first body byte is the command and the rest is its data. The answer is the status byte
// followed by the answer data, and an empty body is refused.
Bytes SerialLoaderDevice::lockModuleBody(const Bytes& body) {
    if (body.empty()) return {kStatusRefused};
    const auto answer = handle(body[0], Bytes(body.begin() + 1, body.end()));
    Bytes out = {answer.first};
    out.insert(out.end(), answer.second.begin(), answer.second.end());
    return out;
}

// Returns a copy taken under the lock, so the caller can inspect it without racing the line
// thread.
SerialLoaderState SerialLoaderDevice::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

}  // namespace fpemu
