// Host cost of one module command against its floor: the irreducible work of
// the same command on the same bytes, measured side by side in one run.
//
// The transport is a replay: a write is dropped (its bytes kept while the
// bench checks), a read hands back the answer recorded from the module
// emulator beforehand (the exact bytes, ciphertext included), so the time is
// the library's alone.
//
// The floor does what any implementation of the protocol must do and no more:
//   command   the tag frame (header, BE16 length), the module frame head, the
//             body (command byte + data), one CRC-16 over the body as sent
//             (slice-by-8, the cheapest CRC here, as the library's);
//             on an SM4 channel the body encrypted first (SM4-CBC, PKCS#7)
//   answer    the tag header and length checked, the module frame's sync,
//             length and CRC-16 checked, the body copied out (status byte +
//             data); on an SM4 channel decrypted into place of the copy
// with one cipher context kept for each direction, keyed once, the IV reset
// for every frame, as the channel does it. Before anything is timed the bench
// checks that the floor's frame equals the library's byte for byte and that
// the floor's decoded body equals the library's answer (status and data); it
// reports nothing otherwise.
//
// Rows: the device-information read (A1, 38 bytes of answer) and the
// verification state poll (F1, the module waiting), plain and on an SM4
// channel; through the binding with the caller's command and answer sets kept
// ("binding", the exchange alone), and through the fingerprint class
// ("class": readSysPara and getVerifyFPState, the sets made per call as the
// class does). Counters (see BenchRounds.h): ratio_min and ratio_median
// (library / floor per round), lib_ns and base_ns per command, and the
// library's heap allocations per command (allocs, alloc_bytes). locks_ns is
// what the locks of one exchange cost alone on this machine (the exchange
// lock, the write lock and the read lock, each taken and given back once,
// nobody else asking; the same rounds, fastest batch of a round, median):
// part of lib_ns that no floor has, since the floor shares its line with no
// other thread.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "BenchAlloc.h"
#include "BenchRounds.h"
#include "COSCommon.h"
#include "DeviceIo.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "LateAnswers.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleFrame.h"

namespace {

constexpr uint32_t kReplayType = 107;
constexpr int kRounds = 200;
constexpr int kReps = 4;
constexpr int kBatch = 64;

// --- the replay transport -------------------------------------------------------
std::vector<uint8_t> g_answer;  // what every read hands back
bool g_keepWritten = false;     // while checking: keep the bytes written
std::array<uint8_t, 512> g_written;
size_t g_writtenLen = 0;
int g_token = 0;
uint32_t replayEnum(const _cosDeviceContext*, char*, size_t* l, size_t* n) {
    if (l) *l = 0;
    if (n) *n = 0;
    return 0;
}
uint32_t replayConnect(const char*, const _cosDeviceContext*, void** h) {
    *h = &g_token;
    return 0;
}
uint32_t replayDisConnect(void*, const _cosDeviceContext*) { return 0; }
uint32_t replaySend(void*, const _deviceContext* c, const byte* in, size_t il, byte* out, size_t* ol) {
    if (c != nullptr && c->mode == DEVCTX_MODE_WRITE) {
        if (g_keepWritten) {
            g_writtenLen = std::min(il, g_written.size());
            std::memcpy(g_written.data(), in, g_writtenLen);
        }
        return 0;
    }
    if (ol == nullptr || *ol < g_answer.size()) return 0x80000008;
    std::memcpy(out, g_answer.data(), g_answer.size());
    *ol = g_answer.size();
    return 0;
}
uint32_t replayReset(void*, const _deviceContext*, byte*, size_t*) { return 0; }
const _deviceFuncList kReplay = {replayEnum, replayConnect, replayDisConnect, replaySend, replayReset};

const std::array<uint8_t, 16> kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr uint16_t kVerifySlot = 1;

// The module's answer to `cmd`, recorded from the emulator once (for F1 with
// a verification of slot kVerifySlot running and no finger on the sensor).
std::vector<uint8_t> recordAnswer(uint8_t cmd, bool sm4) {
    fpemu::FingerModule module;
    const std::array<uint8_t, 16> iv = module.emu.snapshot().info.iv;
    if (sm4) module.emu.withState([](fpemu::ModuleState& s) { s.channel.sessionKey = kKey; });
    auto send = [&](const fpemu::Bytes& body, fpemu::Bytes& answer) {
        const fpemu::Bytes frame = sm4 ? fpemu::buildModuleFrame(1, *fpemu::sm4CbcEncrypt(kKey, iv, body))
                                       : fpemu::buildModuleFrame(0, body);
        module.emu.hostWrite(fpemu::buildTagFrame(fpemu::kTagHeader, frame));
        module.emu.hostRead(answer, std::chrono::milliseconds(100));
    };
    fpemu::Bytes answer;
    if (cmd == 0xF1) {
        module.finger.storeTemplate(kVerifySlot, 1);
        send({0x32, 0x00, kVerifySlot, 0x00, 0x00}, answer);
        answer.clear();
    }
    send({cmd}, answer);
    return answer;
}

std::array<uint8_t, 16> moduleIv() { return fpemu::FingerModule().emu.snapshot().info.iv; }

// --- the floor --------------------------------------------------------------------
// CRC-16/KERMIT (reflected 0x1021, init 0) as the library computes it, the
// cheapest form here: eight bytes per step through eight tables (slice-by-8:
// the look-ups of a step are independent), the last bytes four, two and one
// at a time. For a body of a few dozen bytes this is several times faster
// than one look-up per byte, whose look-ups wait on each other.
class Crc16 {
public:
    Crc16() {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : (c >> 1);
            m_table[0][i] = c;
        }
        for (unsigned i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k)
                m_table[k][i] = static_cast<uint16_t>((m_table[k - 1][i] >> 8) ^ m_table[0][m_table[k - 1][i] & 0xFF]);
    }
    uint16_t operator()(const uint8_t* p, size_t n) const {
        uint32_t c = 0;
        for (; n >= 8; n -= 8, p += 8) {  // little-endian: p[0] in the low bits
            uint64_t w;
            std::memcpy(&w, p, sizeof(w));
            w ^= c;
            c = m_table[7][w & 0xFF] ^ m_table[6][(w >> 8) & 0xFF] ^ m_table[5][(w >> 16) & 0xFF] ^
                m_table[4][(w >> 24) & 0xFF] ^ m_table[3][(w >> 32) & 0xFF] ^ m_table[2][(w >> 40) & 0xFF] ^
                m_table[1][(w >> 48) & 0xFF] ^ m_table[0][w >> 56];
        }
        if (n >= 4) {
            uint32_t w;
            std::memcpy(&w, p, sizeof(w));
            w ^= c;
            c = m_table[3][w & 0xFF] ^ m_table[2][(w >> 8) & 0xFF] ^ m_table[1][(w >> 16) & 0xFF] ^ m_table[0][w >> 24];
            p += 4;
            n -= 4;
        }
        if (n >= 2) {
            const uint32_t w = c ^ (static_cast<uint32_t>(p[1]) << 8 | p[0]);
            c = m_table[1][w & 0xFF] ^ m_table[0][(w >> 8) & 0xFF];
            p += 2;
            n -= 2;
        }
        if (n > 0) c = (c >> 8) ^ m_table[0][(c ^ *p) & 0xFF];
        return static_cast<uint16_t>(c);
    }

private:
    uint16_t m_table[8][256];
};

class Floor {
public:
    explicit Floor(bool sm4) : m_sm4(sm4) {
        if (!sm4) return;
        const auto iv = moduleIv();
        std::memcpy(m_iv, iv.data(), sizeof(m_iv));
        m_enc = EVP_CIPHER_CTX_new();
        m_dec = EVP_CIPHER_CTX_new();
        m_ready = m_enc != nullptr && m_dec != nullptr &&
                  EVP_EncryptInit_ex2(m_enc, EVP_sm4_cbc(), kKey.data(), m_iv, nullptr) == 1 &&
                  EVP_DecryptInit_ex2(m_dec, EVP_sm4_cbc(), kKey.data(), m_iv, nullptr) == 1;
    }
    ~Floor() {
        EVP_CIPHER_CTX_free(m_enc);
        EVP_CIPHER_CTX_free(m_dec);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;
    bool ready() const { return !m_sm4 || m_ready; }

    // The command frame of `cmd` + `data` into `out`; its length (0: failed).
    size_t command(uint8_t cmd, const uint8_t* data, size_t len, uint8_t* out) {
        static const uint8_t kHead[] = {0x56, 0x58, 0x52, 0x44, 0xC0};
        static const uint8_t kSync[] = {0xEF, 0x01, 0xFF, 0xFF, 0x00};
        uint8_t* m = out + 7;  // the module frame
        uint8_t* body = m + 8;
        size_t n = 1 + len;
        if (m_sm4) {
            uint8_t plain[64];
            plain[0] = cmd;
            if (len > 0) std::memcpy(plain + 1, data, len);
            int a = 0, b = 0;
            if (EVP_EncryptInit_ex2(m_enc, nullptr, nullptr, m_iv, nullptr) != 1 ||
                EVP_EncryptUpdate(m_enc, body, &a, plain, static_cast<int>(n)) != 1 ||
                EVP_EncryptFinal_ex(m_enc, body + a, &b) != 1)
                return 0;
            n = static_cast<size_t>(a + b);
        } else {
            body[0] = cmd;
            if (len > 0) std::memcpy(body + 1, data, len);
        }
        std::memcpy(out, kHead, sizeof(kHead));
        putBe16(out + 5, 8 + n + 2);
        std::memcpy(m, kSync, sizeof(kSync));
        m[5] = m_sm4 ? 0x01 : 0x00;
        putBe16(m + 6, n);
        putBe16(body + n, m_crc(body, n));
        return 7 + 8 + n + 2;
    }

    // The answer frame checked and its body (status + data) into `body`;
    // its length (0: refused).
    size_t answer(const uint8_t* in, size_t len, uint8_t* body) {
        if (len < 7 + 10 || std::memcmp(in, "VXRD\xC0", 5) != 0) return 0;
        const size_t p = be16(in + 5);
        if (p > len - 7) return 0;
        const uint8_t* m = in + 7;
        if (p < 10 || m[0] != 0xEF || m[1] != 0x01 || m[2] != 0xFF || m[3] != 0xFF) return 0;
        const size_t n = be16(m + 6);
        if (n == 0 || n > p - 10) return 0;
        const uint8_t* src = m + 8;
        if (be16(src + n) != m_crc(src, n)) return 0;
        if ((m[5] & 0x01) == 0) {
            if (m_sm4) return 0;
            std::memcpy(body, src, n);
            return n;
        }
        if (!m_sm4) return 0;
        int a = 0, b = 0;
        if (EVP_DecryptInit_ex2(m_dec, nullptr, nullptr, m_iv, nullptr) != 1 ||
            EVP_DecryptUpdate(m_dec, body, &a, src, static_cast<int>(n)) != 1 ||
            EVP_DecryptFinal_ex(m_dec, body + a, &b) != 1)
            return 0;
        return static_cast<size_t>(a + b);
    }

private:
    static uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
    static void putBe16(uint8_t* p, size_t v) {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }

    bool m_sm4;
    bool m_ready = false;
    uint8_t m_iv[16] = {};
    EVP_CIPHER_CTX* m_enc = nullptr;
    EVP_CIPHER_CTX* m_dec = nullptr;
    Crc16 m_crc;
};

// --- the library side ----------------------------------------------------------------
struct Library {
    PrivateDeviceIoTable table;
    _deviceIoHandle* dev = nullptr;
    BaseAPIEx_WBFKey bind;
    FPAPI_WBFMOCFPModule fp{&bind};
    ProtocalParam_WBFKey param;
    _cosDeviceContext ctx{};
    const CmdCryptParam* crypt = nullptr;
    CmdSet_SModule command;
    CmdSet_SModule answer;
    uint8_t cmd = 0;
    bool viaClass = false;
    const char* error = nullptr;

    Library(uint8_t c, bool sm4, bool cls) : cmd(c), viaClass(cls) {
        ctx.timeout.hasTimeout = 1;
        ctx.timeout.timeoutMs = 1000;
        _COSAPI_ENUM_ELEMENT e{};
        e.type = kReplayType;
        std::strcpy(e.name, "replay");
        if (DeviceIo_AddUserDeviceType(kReplayType, &kReplay) != 0 || DeviceIo_Connect_Ex(&e, nullptr, &dev) != 0) {
            error = "replay transport not reachable";
            return;
        }
        if (sm4) {
            const auto iv = moduleIv();
            bind.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, kKey.data(), kKey.size(), iv.data(),
                                    iv.size());
            bind.m_cryptInUse = &bind.m_crypt;
            crypt = bind.m_cryptInUse;
        }
        command.compose(cmd, nullptr, 0);
        if (cmd == 0xF1) {
            // The class's candidates: the slot the recorded verification asked for.
            _COSAPI_VerifyFPMessage m{};
            m.mode = COSAPI_VERIFY_MODE_RECORD;
            m.u.record.kind = COSAPI_FPDATA_INDEX;
            m.u.record.value.index = kVerifySlot;
            const std::vector<uint8_t> saved = g_answer;
            g_answer = recordStatusOnly(sm4);
            if (fp.verifyFP(dev, &ctx, &m) != COSRet::OK) error = "verification not started";
            g_answer = saved;
        }
        // The new binding's quiet read takes the first answer: one exchange
        // first, outside the timing.
        once();
    }
    ~Library() {
        if (dev != nullptr) DeviceIo_DisConnect_Ex(dev, nullptr);
    }
    // A status-only success answer (the verification start's).
    static std::vector<uint8_t> recordStatusOnly(bool sm4) {
        fpemu::FingerModule module;
        module.finger.storeTemplate(kVerifySlot, 1);
        const std::array<uint8_t, 16> iv = module.emu.snapshot().info.iv;
        if (sm4) module.emu.withState([](fpemu::ModuleState& s) { s.channel.sessionKey = kKey; });
        const fpemu::Bytes body = {0x32, 0x00, kVerifySlot, 0x00, 0x00};
        const fpemu::Bytes frame = sm4 ? fpemu::buildModuleFrame(1, *fpemu::sm4CbcEncrypt(kKey, iv, body))
                                       : fpemu::buildModuleFrame(0, body);
        module.emu.hostWrite(fpemu::buildTagFrame(fpemu::kTagHeader, frame));
        fpemu::Bytes answer;
        module.emu.hostRead(answer, std::chrono::milliseconds(100));
        return answer;
    }
    // One command; false when it failed.
    bool once() {
        if (!viaClass) {
            answer.resetInData();
            return bind.sendCommand(dev, &ctx, crypt, nullptr, &param, &command, &answer) == COSRet::OK;
        }
        if (cmd == 0xA1) return fp.readSysPara(dev, &ctx, &m_sys) == COSRet::OK;
        _COSAPI_VerifyFPResult res{};
        size_t count = 0;
        return fp.getVerifyFPState(dev, &ctx, nullptr, &res, &count) == COSRet::DEV_WAITING;
    }
    _AutoModuleSysParam m_sys{};
};

// The locks one vendor-class exchange takes, alone: ns per exchange.
double exchangeLocksNs() {
    FairRecursiveMutex exchange;
    std::recursive_mutex send;
    std::recursive_mutex recv;
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        double best = -1;
        for (int k = 0; k < kReps; ++k) {
            const auto t0 = benchrounds::Clock::now();
            for (int i = 0; i < kBatch; ++i) {
                LockOf<FairRecursiveMutex> x(exchange);
                {
                    std::lock_guard<std::recursive_mutex> w(send);
                    benchmark::ClobberMemory();
                }
                std::lock_guard<std::recursive_mutex> v(recv);
                benchmark::ClobberMemory();
            }
            const double ns = benchrounds::nsSince(t0);
            best = best < 0 ? ns : std::min(best, ns);
        }
        rounds.push_back(best);
    }
    return benchrounds::median(rounds) / kBatch;
}

// Arg 0: A1 (device information) or F1 (state poll); arg 1: 0 plain, 1 SM4;
// arg 2: 0 through the binding, 1 through the fingerprint class.
void runCommandVersusFloor(benchmark::State& state) {
    const uint8_t cmd = state.range(0) == 0 ? 0xA1 : 0xF1;
    const bool sm4 = state.range(1) == 1;
    const bool viaClass = state.range(2) == 1;
    g_answer = recordAnswer(cmd, sm4);
    if (g_answer.empty()) {
        state.SkipWithError("no answer recorded");
        return;
    }
    Library lib(cmd, sm4, viaClass);
    if (lib.error != nullptr) {
        state.SkipWithError(lib.error);
        return;
    }
    Floor floor(sm4);
    if (!floor.ready()) {
        state.SkipWithError("floor cipher not set up");
        return;
    }

    // The floor must do the library's work on the library's bytes.
    uint8_t frame[512];
    uint8_t body[512];
    g_keepWritten = true;
    g_writtenLen = 0;
    const bool libOk = viaClass ? lib.once() : (lib.once() && lib.answer.m_inData != nullptr);
    g_keepWritten = false;
    const size_t frameLen = floor.command(cmd, nullptr, 0, frame);
    const size_t bodyLen = floor.answer(g_answer.data(), g_answer.size(), body);
    if (!libOk || frameLen == 0 || frameLen != g_writtenLen || std::memcmp(frame, g_written.data(), frameLen) != 0) {
        state.SkipWithError("the floor's command frame differs from the library's");
        return;
    }
    if (!viaClass) {
        if (bodyLen == 0 || body[0] != lib.answer.m_status || bodyLen - 1 != lib.answer.m_inLen ||
            std::memcmp(body + 1, lib.answer.m_inData, bodyLen - 1) != 0) {
            state.SkipWithError("the floor's decoded answer differs from the library's");
            return;
        }
    } else if (cmd == 0xA1 && (bodyLen != 1 + sizeof(lib.m_sys.bytes) || body[0] != 0 ||
                               std::memcmp(body + 1, lib.m_sys.bytes, sizeof(lib.m_sys.bytes)) != 0)) {
        state.SkipWithError("the floor's decoded answer differs from the class's");
        return;
    } else if (cmd == 0xF1 && (bodyLen != 1 || body[0] == 0)) {
        state.SkipWithError("the floor's decoded answer is no waiting state");
        return;
    }

    benchalloc::Totals allocs{};
    uint64_t libOps = 0;
    volatile uint8_t sink = 0;
    using benchrounds::Clock;
    const auto result = benchrounds::interleave(
        kRounds, kReps,
        [&] {
            const benchalloc::Totals a0 = benchalloc::host();
            const auto t0 = Clock::now();
            bool ok = true;
            for (int i = 0; i < kBatch; ++i) ok &= lib.once();
            const double ns = benchrounds::nsSince(t0);
            const benchalloc::Totals a1 = benchalloc::host();
            allocs.count += a1.count - a0.count;
            allocs.bytes += a1.bytes - a0.bytes;
            libOps += kBatch;
            return ok ? ns : -1.0;
        },
        [&] {
            const auto t0 = Clock::now();
            bool ok = true;
            for (int i = 0; i < kBatch; ++i) {
                // Every pass does its work again: nothing of it may be kept
                // from the pass before (the inputs are the same each time).
                benchmark::ClobberMemory();
                ok &= floor.command(cmd, nullptr, 0, frame) == frameLen;
                ok &= floor.answer(g_answer.data(), g_answer.size(), body) == bodyLen;
                sink = static_cast<uint8_t>(sink + frame[frameLen - 1] + body[0]);
            }
            const double ns = benchrounds::nsSince(t0);
            return ok ? ns : -1.0;
        },
        "a library command failed", "a floor pass failed");
    benchrounds::report(state, result, kBatch);
    const double ops = libOps > 0 ? static_cast<double>(libOps) : 1.0;
    state.counters["allocs"] = static_cast<double>(allocs.count) / ops;
    state.counters["alloc_bytes"] = static_cast<double>(allocs.bytes) / ops;
    state.counters["frame_bytes"] = static_cast<double>(frameLen + g_answer.size());
    state.counters["locks_ns"] = exchangeLocksNs();
}
void BM_CommandVersusFloor(benchmark::State& state) {
    for (auto _ : state) runCommandVersusFloor(state);
}
BENCHMARK(BM_CommandVersusFloor)
    ->ArgNames({"cmd_F1", "sm4", "class"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return benchalloc::runBenchmarks(argc, argv); }
