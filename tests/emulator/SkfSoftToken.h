// SKF soft token: the key-management commands of an SKF smart key (device
// authentication, PINs, applications, files, containers, certificates) as
// rows of the smart-key emulator's command table, carried out with the
// token's own OpenSSL calls over one SkfTokenState per key.
//
// What the token chooses where the host only carries bytes (all values here):
//   - GET CHALLENGE (80 50, Le n) answers n random bytes; the first 8 are the
//     challenge of the next devAuth or secured command, used once.
//   - devAuth (80 10 00 00): data = SM4-ECB(device key, challenge | 8 zeros).
//     A wrong value: 6300; the session stays unauthenticated.
//   - changeDevAuthKey (84 12 00 00): SM4-ECB of the new key under the current
//     one and the command MAC (SM4-CBC over the challenge); needs devAuth.
//     80 12 takes the new key in plain, also after devAuth.
//   - createApplication / deleteApplication need devAuth (6982). The name is
//     AppName up to its first zero byte. Ids: 0x0101, 0x0102, ... in order of
//     creation. openApplication answers rights (BE32), ExtraByte1, ExtraByte2,
//     ExtraWord (BE16), then the application id (BE16): the id is OpenWord2.
//   - Lists (applications, files, containers): each name followed by one zero
//     byte; an empty list is an empty answer.
//   - PINs: the key is SHA-1 of the PIN zero-padded to 16 bytes. A wrong PIN
//     takes one try: 63Cx with x the tries left, 6983 once none is left (the
//     try that uses the last one included) and for every PIN command of that
//     type after. getPinInfo answers max tries, tries left, 1 while the PIN is
//     the one the application was created with.
//   - Files and certificates need the user PIN verified (6982); a transfer
//     outside the file's size gives 6B00.
//   - Container ids: 0x0011, 0x0012, ... per token. getContainerInfo answers
//     00, BE32 0, BE32 0, then 1/0 for a signing and an encryption certificate.
//   - Status words: 6A8B no application, 698A application not open, 6A89
//     application exists, 6A82 no file, 6A92 file exists, 6A91 no container,
//     6E02 container exists, 6A96 no certificate, 6988 MAC wrong, 6985 no
//     challenge, 6700 a data field of the wrong length, 6A88 no session key
//     of that id.
//   - Session keys: ids 0x0021, 0x0022, ... per token, kept in the container
//     that the request names, until destroySessionKey.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SmartKeyEmulator.h"

namespace fpemu {

struct SkfFile {
    uint32_t readRights = 0, writeRights = 0;
    Bytes data;
};

// A session key held by the token. The cryptographic command groups keep
// what else they need per key (cipher and MAC contexts) beside it.
struct SkfSessionKey {
    uint32_t alg = 0;
    Bytes key;
};

struct SkfContainer {
    uint16_t id = 0;
    std::array<Bytes, 2> certs;  // [0] encryption, [1] signing
    std::map<uint16_t, SkfSessionKey> sessionKeys;
};

struct SkfPin {
    std::array<uint8_t, 16> pin{};  // zero-padded
    uint32_t maxTries = 0, triesLeft = 0;
    bool isDefault = true;
};

struct SkfApp {
    uint16_t id = 0;
    bool open = false;
    std::array<SkfPin, 2> pins;  // [0] administrator, [1] user
    std::array<bool, 2> verified{};
    uint32_t createRights = 0;
    uint8_t extra1 = 0, extra2 = 0;
    uint16_t extraWord = 0;
    std::map<std::string, SkfFile> files;
    std::map<std::string, SkfContainer> containers;
};

struct SkfTokenState {
    std::array<uint8_t, 16> devKey{};  // device authentication key
    bool authenticated = false;
    Bytes challenge;                   // valid for one command
    std::string label;
    std::map<std::string, SkfApp> apps;
    uint16_t nextAppId = 0x0101;
    uint16_t nextContainerId = 0x0011;
    uint16_t nextKeyId = 0x0021;
    unsigned macFailures = 0;

    SkfTokenState();
    SkfApp* appById(uint16_t id);
    uint16_t addSessionKey(SkfContainer& c, uint32_t alg, Bytes key);
};

// Wire helpers shared by the token's command groups.
namespace skfwire {
inline ApduReply sw(uint16_t s) { return ApduReply{{}, s}; }
inline ApduReply okData(Bytes d = {}) { return ApduReply{std::move(d), 0x9000}; }
inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v);
}
// The open application of this id (6A8B none, 698A not open).
SkfApp* openApp(SkfTokenState& t, uint16_t id, ApduReply& err);
SkfContainer* containerById(SkfApp& app, uint16_t id);
// The container named by application id and container id (4 bytes, 6A91
// none of that id).
SkfContainer* containerOf(SkfTokenState& t, const uint8_t* appAndContainer, ApduReply& err);
// The session key named by a six-byte key prefix (6A88 none of that id).
SkfSessionKey* sessionKeyOf(SkfTokenState& t, const uint8_t* prefix, ApduReply& err);
}  // namespace skfwire

// Installs the token's command rows on `key`; the state is read and changed
// under the emulator's lock (SmartKeyEmulator::withState).
std::shared_ptr<SkfTokenState> installSkfToken(SmartKeyEmulator& key);

// The token side of the secure messaging, for tests that build secured
// commands themselves.
Bytes skfPinKey(const Bytes& pin);
Bytes skfSm4(const Bytes& key, const Bytes& in, bool encrypt);  // ECB, no padding
Bytes skfCommandMac(const Bytes& key, const Bytes& challenge, const Apdu& a);

// The Q9D4 module's frames around the token: "SAFE" command frames in, one
// "EFAS" answer frame per read (a busy answer while none is ready).
class Q9D4KeyPeer {
public:
    explicit Q9D4KeyPeer(SmartKeyEmulator& key) : m_key(key) {}
    // One command frame; false when it is not one.
    bool write(const Bytes& frame);
    Bytes read();
    std::vector<uint16_t> tags() const;

private:
    SmartKeyEmulator& m_key;
    mutable std::mutex m_mutex;
    std::deque<Bytes> m_out;
    std::vector<uint16_t> m_tags;
    uint16_t m_lastTag = 0;
};

}  // namespace fpemu
