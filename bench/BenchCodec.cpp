// Host-side cost of what every exchange with the fingerprint module does
// before and after the transfer: the frame CRC, the SM4-CBC channel cipher,
// and the wrap/unwrap of a module frame by the vendor-class codec.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BenchAlloc.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_WBFKey.h"
#include "CmdSet.h"
#include "COSCommon.h"
#include "CommUtil_CRC.h"
#include "ProtocalParam.h"
#include "crypto/CommUtil_Crypto.h"

namespace {

constexpr size_t kFrameCapacity = 102400;  // the binding's frame buffer
constexpr size_t kSmallBody = 38;          // device-information answer data
constexpr size_t kLargeBody = 60000;       // a large body that still fits the 16-bit length fields

const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Deterministic filler where byte i is (i*31+7) mod 256, so i=0 gives 7, i=1 gives 38 and i=9
// gives 30.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

// Key and IV for the CBC channel, passed by the frame benchmarks when sm4 = 1.
CmdCryptParam sm4Key() {
    CmdCryptParam c;
    c.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, kKey, sizeof(kKey), kIv, sizeof(kIv));
    return c;
}

// Each benchmark using this runs at 64, 4096 and 102400 bytes, the largest equal to
// kFrameCapacity, with at least 0.1 s of measuring per size.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4096)->Arg(102400)->MinTime(0.1); }

// --- CRC-16 ------------------------------------------------------------------
void BM_CRC16(benchmark::State& state) {
    const auto data = pattern(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint16_t crc = CommUtil_CRC16(data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    // Throughput counts the input bytes hashed per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC16)->Apply(sizes);

// --- SM4-CBC with PKCS#7 -------------------------------------------------------
void BM_SM4_CBC_Encrypt(benchmark::State& state) {
    const auto plain = pattern(static_cast<size_t>(state.range(0)));
    // Room for PKCS#7 padding, which adds 1 to 16 bytes: 64 input bytes encrypt to 80.
    std::vector<uint8_t> out(plain.size() + 16);
    // Made after the buffers, so their allocations stay outside the counters.
    benchalloc::Meter meter;
    for (auto _ : state) {
        // Reset each turn because the call writes the output length back into n.
        size_t n = out.size();
        uint32_t r = CommUtil_sm4_cbc(kKey, kIv, plain.data(), plain.size(), out.data(), &n, 1, 1);
        if (r != 0) state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    meter.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SM4_CBC_Encrypt)->Apply(sizes);

void BM_SM4_CBC_Decrypt(benchmark::State& state) {
    const auto plain = pattern(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> cipher(plain.size() + 16);
    size_t cn = cipher.size();
    if (CommUtil_sm4_cbc(kKey, kIv, plain.data(), plain.size(), cipher.data(), &cn, 1, 1) != 0) {
        state.SkipWithError("encrypt failed");
        return;
    }
    // Trimmed to the length the encryption reported, so decryption sees exactly the ciphertext.
    cipher.resize(cn);
    // Plaintext is never longer than its ciphertext, so this buffer always fits.
    std::vector<uint8_t> out(cipher.size());
    benchalloc::Meter meter;
    for (auto _ : state) {
        size_t n = out.size();
        uint32_t r = CommUtil_sm4_cbc(kKey, kIv, cipher.data(), cipher.size(), out.data(), &n, 1, 0);
        // Comparing n with the input size confirms the padding was stripped back to the original
        // length.
        if (r != 0 || n != plain.size()) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    meter.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SM4_CBC_Decrypt)->Apply(sizes);

// --- module frame wrap / unwrap ------------------------------------------------
// Args: body data bytes (after the command or status byte), encrypted (0/1).
void frameArgs(benchmark::internal::Benchmark* b) {
    // Six runs: bodies of 0, 38 and 60000 bytes, each without and with the SM4 key.
    b->ArgNames({"body", "sm4"});
    for (int64_t body : {int64_t(0), int64_t(kSmallBody), int64_t(kLargeBody)})
        for (int64_t sm4 : {0, 1}) b->Args({body, sm4});
    b->MinTime(0.1);
}

void BM_WrapModuleFrame(benchmark::State& state) {
    const auto data = pattern(static_cast<size_t>(state.range(0)));
    const CmdCryptParam key = sm4Key();
    // sm4 = 0 passes no key, giving the plain case of each pair.
    const CmdCryptParam* crypt = state.range(1) ? &key : nullptr;
    CmdProtocal_WBFKey codec;
    ProtocalParam_WBFKey param;
    CmdSet_SModule command;
    // An empty body passes a null pointer rather than the data pointer of an empty vector.
    command.compose(0x5A, data.empty() ? nullptr : data.data(), data.size());
    std::vector<uint8_t> out(kFrameCapacity);
    size_t wrapped = 0;
    benchalloc::Meter meter;
    for (auto _ : state) {
        // Capacity is reset each turn because wrapCmd writes the frame length back into n.
        size_t n = out.size();
        if (codec.wrapCmd(crypt, &param, &command, out.data(), &n) != COSRet::OK) state.SkipWithError("wrap failed");
        wrapped = n;
        benchmark::DoNotOptimize(out.data());
    }
    meter.report(state);
    // frame_bytes and the throughput use the size wrapCmd reported for the last frame, not the
    // body size.
    state.counters["frame_bytes"] = static_cast<double>(wrapped);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wrapped));
}
BENCHMARK(BM_WrapModuleFrame)->Apply(frameArgs);

// The answer as the module sends it: "VXRD" C0, BE16 length, module frame
// whose body is the status byte and the data.
std::vector<uint8_t> answerFrame(const CmdCryptParam* crypt, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body;
    // Status byte 0 ahead of the data; BM_UnwrapModuleFrame expects m_inLen to count the data
    // alone.
    body.push_back(0x00);
    body.insert(body.end(), data.begin(), data.end());
    std::vector<uint8_t> module;
    // An empty result means the module frame could not be built.
    if (CmdProtocal_WBFKey::buildModuleFrame(crypt, body.data(), body.size(), module) != COSRet::OK) return {};
    std::vector<uint8_t> tag(kProtocalHeader_VXRD_C0, kProtocalHeader_VXRD_C0 + 5);
    // Big-endian 16-bit length: a 300-byte module frame gives 0x01 then 0x2C.
    tag.push_back(static_cast<uint8_t>(module.size() >> 8));
    tag.push_back(static_cast<uint8_t>(module.size() & 0xFF));
    tag.insert(tag.end(), module.begin(), module.end());
    return tag;
}

void BM_UnwrapModuleFrame(benchmark::State& state) {
    const auto data = pattern(static_cast<size_t>(state.range(0)));
    const CmdCryptParam key = sm4Key();
    const CmdCryptParam* crypt = state.range(1) ? &key : nullptr;
    const auto in = answerFrame(crypt, data);
    if (in.empty()) {
        state.SkipWithError("answer frame not built");
        return;
    }
    CmdProtocal_WBFKey codec;
    ProtocalParam_WBFKey param;
    CmdSet_SModule answer;
    // Reset once before the Meter is made, so whatever this first reset allocates stays outside
    // the counters.
    answer.resetInData();
    benchalloc::Meter meter;
    for (auto _ : state) {
        answer.resetInData();  // capacity back; the buffer is kept
        if (codec.unwrapCmd(crypt, &param, in.data(), in.size(), &answer) != COSRet::OK ||
            answer.m_inLen != data.size())
            state.SkipWithError("unwrap failed");
        benchmark::DoNotOptimize(answer.m_inData);
    }
    meter.report(state);
    // frame_bytes here is the whole received input, tag and length included.
    state.counters["frame_bytes"] = static_cast<double>(in.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_UnwrapModuleFrame)->Apply(frameArgs);

// What one exchange's answer costs when the set is made per call, as the API
// classes do: a fresh set (its 102400-byte answer buffer) plus the unwrap.
void BM_UnwrapIntoFreshAnswerSet(benchmark::State& state) {
    const std::vector<uint8_t> data = pattern(kSmallBody);
    // Plain frame carrying the 38-byte body; no key is used on either side.
    const auto in = answerFrame(nullptr, data);
    CmdProtocal_WBFKey codec;
    ProtocalParam_WBFKey param;
    benchalloc::Meter meter;
    for (auto _ : state) {
        // Constructed inside the loop, so the set's own allocations are counted in every
        // iteration.
        CmdSet_SModule answer;
        if (answer.resetInData() != COSRet::OK ||
            codec.unwrapCmd(nullptr, &param, in.data(), in.size(), &answer) != COSRet::OK)
            state.SkipWithError("unwrap failed");
        benchmark::DoNotOptimize(answer.m_inData);
    }
    meter.report(state);
}
BENCHMARK(BM_UnwrapIntoFreshAnswerSet)->MinTime(0.1);

}  // namespace

// Every benchmark program enters through runBenchmarks, which records the heap and counting
// context before running.
int main(int argc, char** argv) { return benchalloc::runBenchmarks(argc, argv); }
