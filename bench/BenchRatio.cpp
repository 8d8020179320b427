// Host cost of one module command against the irreducible work on the same
// bytes, measured side by side in one run.
//
// The transport is a replay: a write is counted and dropped, a read hands
// back the answer recorded from the module emulator beforehand (the exact
// bytes, ciphertext included), so the time is the library's alone. The floor
// is one CRC-16 pass and one SM4-CBC pass (through libcrypto, key already
// set up) over the bytes the command moves: the frame written plus the frame
// read. Each benchmark times
// the floor and the command in interleaved batches and reports
//   cmd_ns, floor_ns  per command / per floor pass
//   ratio             cmd_ns / floor_ns
// Commands: the device-information read (A1) and the verification state poll
// (F1, the module waiting), plain and on an SM4 channel.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "BenchAlloc.h"
#include "COSCommon.h"
#include "CommUtil_CRC.h"
#include "DeviceIo.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleFrame.h"

namespace {

constexpr uint32_t kReplayType = 107;

// --- the replay transport -------------------------------------------------------
std::vector<uint8_t> g_answer;  // what every read hands back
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
uint32_t replaySend(void*, const _deviceContext* c, const byte*, size_t, byte* out, size_t* ol) {
    if (c != nullptr && c->mode == DEVCTX_MODE_WRITE) return 0;
    if (ol == nullptr || *ol < g_answer.size()) return 0x80000008;
    std::memcpy(out, g_answer.data(), g_answer.size());
    *ol = g_answer.size();
    return 0;
}
uint32_t replayReset(void*, const _deviceContext*, byte*, size_t*) { return 0; }
const _deviceFuncList kReplay = {replayEnum, replayConnect, replayDisConnect, replaySend, replayReset};

const std::array<uint8_t, 16> kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// One command's bytes: recorded from the emulator once.
struct Recorded {
    std::vector<uint8_t> written;
    std::vector<uint8_t> answer;
};

Recorded record(uint8_t cmd, bool sm4) {
    fpemu::FingerModule module;
    std::array<uint8_t, 16> iv = module.emu.snapshot().info.iv;
    if (sm4) module.emu.withState([](fpemu::ModuleState& s) { s.channel.sessionKey = kKey; });
    if (cmd == 0xF1) {
        module.finger.storeTemplate(1, 1);
        const fpemu::Bytes body = {0x32, 0x00, 0x01, 0x00, 0x00};  // verify slot 1
        fpemu::Bytes frame = sm4 ? fpemu::buildModuleFrame(1, *fpemu::sm4CbcEncrypt(kKey, iv, body))
                                 : fpemu::buildModuleFrame(0, body);
        module.emu.hostWrite(fpemu::buildTagFrame(fpemu::kTagHeader, frame));
        fpemu::Bytes drop;
        module.emu.hostRead(drop, std::chrono::milliseconds(100));
    }
    fpemu::Bytes body = {cmd};
    fpemu::Bytes frame = sm4 ? fpemu::buildModuleFrame(1, *fpemu::sm4CbcEncrypt(kKey, iv, body))
                             : fpemu::buildModuleFrame(0, body);
    Recorded r;
    r.written = fpemu::buildTagFrame(fpemu::kTagHeader, frame);
    module.emu.hostWrite(r.written);
    module.emu.hostRead(r.answer, std::chrono::milliseconds(100));
    return r;
}

// The floor: CRC-16 over the bytes moved, and one SM4-CBC pass over them
// through a cipher context whose key is already set up (only the IV is
// reset), which is the least any implementation has to do.
class Floor {
public:
    Floor() : m_ctx(EVP_CIPHER_CTX_new()) { EVP_EncryptInit_ex(m_ctx, EVP_sm4_cbc(), nullptr, kKey.data(), kKey.data()); }
    ~Floor() { EVP_CIPHER_CTX_free(m_ctx); }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;
    void pass(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
        benchmark::DoNotOptimize(CommUtil_CRC16(bytes.data(), bytes.size(), 0));
        int n = 0, m = 0;
        EVP_EncryptInit_ex(m_ctx, nullptr, nullptr, nullptr, kKey.data());
        EVP_EncryptUpdate(m_ctx, out.data(), &n, bytes.data(), static_cast<int>(bytes.size()));
        EVP_EncryptFinal_ex(m_ctx, out.data() + n, &m);
        benchmark::DoNotOptimize(out.data());
    }

private:
    EVP_CIPHER_CTX* m_ctx;
};

// Arg 0: A1 (device information) or F1 (state poll); arg 1: 0 plain, 1 SM4.
void BM_CommandVersusFloor(benchmark::State& state) {
    const uint8_t cmd = state.range(0) == 0 ? 0xA1 : 0xF1;
    const bool sm4 = state.range(1) == 1;
    const Recorded rec = record(cmd, sm4);
    if (rec.answer.empty()) {
        state.SkipWithError("no answer recorded");
        return;
    }
    PrivateDeviceIoTable table;
    if (DeviceIo_AddUserDeviceType(kReplayType, &kReplay) != 0) {
        state.SkipWithError("replay transport not registered");
        return;
    }
    g_answer = rec.answer;
    _COSAPI_ENUM_ELEMENT e{};
    e.type = kReplayType;
    std::strcpy(e.name, "replay");
    _deviceIoHandle* dev = nullptr;
    if (DeviceIo_Connect_Ex(&e, nullptr, &dev) != 0) {
        state.SkipWithError("replay transport not reachable");
        return;
    }
    BaseAPIEx_WBFKey bind;
    const fpemu::Bytes iv = [] {
        fpemu::FingerModule m;
        auto v = m.emu.snapshot().info.iv;
        return fpemu::Bytes(v.begin(), v.end());
    }();
    const CmdCryptParam* crypt = nullptr;
    if (sm4) {
        bind.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, kKey.data(), kKey.size(), iv.data(), iv.size());
        bind.m_cryptInUse = &bind.m_crypt;
        crypt = bind.m_cryptInUse;
    }
    ProtocalParam_WBFKey param;
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 1000;
    CmdSet_SModule command;
    command.compose(cmd, nullptr, 0);
    CmdSet_SModule answer;
    // The new binding's quiet read would take the recorded answer: one
    // exchange first, outside the timing.
    answer.resetInData();
    bind.sendCommand(dev, &ctx, crypt, nullptr, &param, &command, &answer);

    std::vector<uint8_t> moved = rec.written;
    moved.insert(moved.end(), rec.answer.begin(), rec.answer.end());
    std::vector<uint8_t> scratch(moved.size() + 32);
    Floor floor;

    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 64;
    double cmdNs = 0, floorNs = 0;
    uint64_t batches = 0;
    bool ok = true;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) floor.pass(moved, scratch);
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            answer.resetInData();
            ok &= bind.sendCommand(dev, &ctx, crypt, nullptr, &param, &command, &answer) == COSRet::OK;
        }
        auto t2 = Clock::now();
        floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        cmdNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        ++batches;
    }
    DeviceIo_DisConnect_Ex(dev, nullptr);
    if (!ok) state.SkipWithError("a command failed");
    const double n = static_cast<double>(batches * kBatch);
    state.counters["cmd_ns"] = cmdNs / n;
    state.counters["floor_ns"] = floorNs / n;
    state.counters["ratio"] = floorNs > 0 ? cmdNs / floorNs : 0;
    state.counters["bytes"] = static_cast<double>(moved.size());
}
BENCHMARK(BM_CommandVersusFloor)
    ->ArgNames({"cmd_F1", "sm4"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->MinTime(0.2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
