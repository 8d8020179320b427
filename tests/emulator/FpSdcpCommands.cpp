/*
 * Builds canned SDCP answers and serves them. sdcpConnectAnswer lays out the connect reply, and
 * sdcpScramble XORs data with a SHA-256 chain. SdcpModule::onCommand answers D1-D4, D6 and D7 from
 * the test-set SdcpAnswers under its mutex and records each request. sdcpCommandTable routes those
 * six bytes to one shared module.
 */
#include "FpSdcpCommands.h"

#include <openssl/evp.h>

#include <memory>

namespace fpemu {

namespace {
constexpr size_t kFixedLens[6] = {65, 65, 32, 64, 64, 32};

Bytes sha256(const Bytes& in) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}
}  // namespace

// The index must be 0-5; field 2, for example, is 32 bytes of 0xA2.
Bytes sdcpFixedField(size_t i) { return Bytes(kFixedLens[i], static_cast<uint8_t>(0xA0 + i)); }

Bytes sdcpConnectAnswer(const Bytes& fieldA, const Bytes& fieldB, size_t extra) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(fieldA.size()));
    out.insert(out.end(), fieldA.begin(), fieldA.end());
    out.push_back(static_cast<uint8_t>(fieldB.size() >> 8));
    out.push_back(static_cast<uint8_t>(fieldB.size()));
    out.insert(out.end(), fieldB.begin(), fieldB.end());
    // The six fixed fields add 322 bytes, so an A of 16 bytes and a B of 300 give 1 + 16 + 2 + 300
    // + 322 = 641 bytes before the extra ones.
    for (size_t i = 0; i < 6; ++i) {
        const Bytes f = sdcpFixedField(i);
        out.insert(out.end(), f.begin(), f.end());
    }
    out.insert(out.end(), extra, 0xEE);
    return out;
}

void sdcpScramble(const Bytes& seed, Bytes& data) {
    Bytes d = sha256(seed);
    // Blocks start at 32k below size - 32. For 100 bytes k runs 0, 1, 2: the block at 64 covers
    // bytes 64-95 and bytes 96-99 stay as they are. Data of 32 bytes or fewer is left untouched,
    // and the first XOR key is already SHA-256 applied twice to the seed.
    for (size_t k = 0; data.size() > 32 && 32 * k < data.size() - 32; ++k) {
        d = sha256(d);
        for (size_t i = 0; i < 32 && 32 * k + i < data.size(); ++i) data[32 * k + i] ^= d[i];
    }
}

Reply SdcpModule::onCommand(const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back({r.cmd, r.data});
    const SdcpAnswers& a = m_answers;
    auto data = [&a](Bytes b) {
        Reply rep;
        rep.status = a.status;
        if (a.status == kStatusOk) rep.data = std::move(b);
        return rep;
    };
    switch (r.cmd) {
        case kCmdSdcpConnect: {
            // Scrambles a copy, so the stored answer stays unscrambled and every connect answer is
            // the same.
            Bytes c = a.connect;
            if (a.seed) sdcpScramble(*a.seed, c);
            return data(c);
        }
        case kCmdSdcpReconnect: return data(a.reconnect);
        case kCmdSdcpEnrollBegin: return data(a.enrollBegin);
        // Takes commitStatus, not the shared status.
        case kCmdSdcpEnrollCommit: return statusReply(a.commitStatus);
        case kCmdSdcpIdentifyConfirm: return data(a.identify);
        case kCmdSdcpSecureList: return data(a.kinds);
        default: return statusReply(kStatusUnknownCommand);
    }
}

CommandTable sdcpCommandTable(const std::shared_ptr<SdcpModule>& sdcp) {
    CommandTable t;
    for (uint8_t cmd : {kCmdSdcpConnect, kCmdSdcpReconnect, kCmdSdcpEnrollBegin, kCmdSdcpEnrollCommit,
                        kCmdSdcpIdentifyConfirm, kCmdSdcpSecureList})
        t[cmd] = [sdcp](ModuleState&, const Request& r) { return sdcp->onCommand(r); };
    return t;
}

}  // namespace fpemu
