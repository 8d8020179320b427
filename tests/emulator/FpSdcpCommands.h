// The SDCP commands of the emulated secure-connection module:
//   D1 connect          answer: [n][A:n][BE16 m][B:m][pub 65][pub 65][hash 32]
//                       [sig 64][sig 64][MAC 32] (plus any extra bytes),
//                       optionally scrambled with a seed (see scramble())
//   D2 reconnect        32 bytes
//   D3 enroll begin     32 bytes
//   D4 enroll commit    status only
//   D6 identify confirm 64 bytes (identity, MAC)
//   D7 secure list      one kind byte per slot
// D5 is not a command of the module. The module does no SDCP cryptography:
// every answer is a canned byte string the test sets; field B is whatever
// certificate the test hands in (a device certificate of the test CA).
// Every request is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "FpModuleEmulator.h"

namespace fpemu {

constexpr uint8_t kCmdSdcpConnect = 0xD1;
constexpr uint8_t kCmdSdcpReconnect = 0xD2;
constexpr uint8_t kCmdSdcpEnrollBegin = 0xD3;
constexpr uint8_t kCmdSdcpEnrollCommit = 0xD4;
constexpr uint8_t kCmdSdcpIdentifyConfirm = 0xD6;
constexpr uint8_t kCmdSdcpSecureList = 0xD7;

struct SdcpAnswers {
    Bytes connect;                   // as composed (before scrambling)
    std::optional<Bytes> seed;       // 8 bytes: scramble the connect answer
    Bytes reconnect = Bytes(32, 0x52);
    Bytes enrollBegin = Bytes(32, 0x53);
    uint8_t commitStatus = kStatusOk;
    Bytes identify = Bytes(64, 0x56);
    Bytes kinds;                     // D7
    uint8_t status = kStatusOk;      // status of every data answer
};

struct SdcpRequest {
    uint8_t cmd;
    Bytes data;
};

// A connect answer: field A, field B, the six fixed fields filled with
// distinct bytes (0xA0 + field number), then `extra` bytes 0xEE.
Bytes sdcpConnectAnswer(const Bytes& fieldA, const Bytes& fieldB, size_t extra = 0);
// The fixed field `i` (0-5) of sdcpConnectAnswer().
Bytes sdcpFixedField(size_t i);
// The firmware's scrambler (its own inverse): D = SHA-256(seed); each 32-byte
// block that starts below length - 32 is XORed with the next D = SHA-256(D).
void sdcpScramble(const Bytes& seed, Bytes& data);

class SdcpModule {
public:
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_answers);
    }
    std::vector<SdcpRequest> requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    Reply onCommand(const Request& r);

private:
    mutable std::mutex m_mutex;
    SdcpAnswers m_answers;
    std::vector<SdcpRequest> m_requests;
};

CommandTable sdcpCommandTable(const std::shared_ptr<SdcpModule>& sdcp);

}  // namespace fpemu
