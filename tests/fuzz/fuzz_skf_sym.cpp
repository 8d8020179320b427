// The SKF cipher, digest and MAC commands reading device answers: the data
// commands (encrypt, decrypt and their update and final forms, mac,
// macFinal, digest, digestFinal) hand the answer back at the device's length
// under the two-call rule; the Init, update-only and digestInit commands read
// the status word alone. Over the scripted card of the SKF tests.
//
// Input:
//   byte 0   the operation (see Op)
//   byte 1   the caller's capacity (0xFF: a size query first, then a buffer
//            of the length it reported)
//   then     answers, one per exchange: BE16 SW, BE16 length, the data
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "SkfFuzzCard.h"

template class SKFAPI_Family<skftest::ScriptRow>;

using fuzz::Bytes;

namespace {

using skffuzz::answer;
using skffuzz::seed;

enum Op : uint8_t {
    Encrypt,
    EncryptUpdate,
    EncryptFinal,
    Decrypt,
    DecryptUpdate,
    DecryptFinal,
    Mac,
    MacFinal,
    Digest,
    DigestFinal,
    Inits,  // encryptInit, decryptInit, macInit, digestInit, macUpdate, digestUpdate
    OpCount
};

using DataOp = uint32_t (SKFAPI::*)(void*, _cosDeviceContext*, uint16_t, uint16_t, uint16_t, const uint8_t*, size_t,
                                    uint8_t*, size_t*);
const DataOp kDataOps[] = {&SKFAPI::encrypt,      &SKFAPI::encryptUpdate, &SKFAPI::encryptFinal, &SKFAPI::decrypt,
                           &SKFAPI::decryptUpdate, &SKFAPI::decryptFinal, &SKFAPI::mac,          &SKFAPI::macFinal};

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    out.push_back(seed(Encrypt, 48, {answer(0x9000, Bytes(48, 0x11))}));
    out.push_back(seed(EncryptUpdate, 0xFF, {answer(0x9000, Bytes(32, 0x12)), answer(0x9000, Bytes(32, 0x13))}));
    out.push_back(seed(EncryptFinal, 15, {answer(0x9000, Bytes(16, 0x14))}));
    out.push_back(seed(Decrypt, 20, {answer(0x9000, Bytes(20, 0x15))}));
    out.push_back(seed(DecryptUpdate, 0, {answer(0x9000, {})}));
    out.push_back(seed(DecryptFinal, 32, {answer(0x6A80, {})}));
    out.push_back(seed(Mac, 16, {answer(0x9000, Bytes(16, 0x16))}));
    out.push_back(seed(MacFinal, 0xFF, {answer(0x9000, Bytes(20, 0x17)), answer(0x9000, Bytes(20, 0x17))}));
    out.push_back(seed(Digest, 32, {answer(0x9000, Bytes(32, 0x18))}));
    out.push_back(seed(DigestFinal, 31, {answer(0x9000, Bytes(32, 0x19))}));
    out.push_back(seed(Inits, 0, {answer(0x9000, {1, 2, 3}), answer(0x6985, {}), answer(0x9000, {}),
                                  answer(0x9000, Bytes(40, 0x1A)), answer(0x6A88, {}), answer(0x9000, {})}));
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    skffuzz::Run run(data, size, OpCount);
    const uint8_t op = run.op;
    const size_t param = run.param;
    skftest::ScriptedSkf& skf = run.skf;
    SKFAPI& s = skf;
    void* h = nullptr;
    _cosDeviceContext* ctx = nullptr;
    const Bytes in = {0x61, 0x62, 0x63, 0x64, 0x65};
    const Bytes iv(16, 0x5A);
    // Exactly sized outputs: a write one byte past the capacity is caught.
    auto twoCall = [&](const std::function<uint32_t(uint8_t*, size_t*)>& call) {
        size_t n = param;
        if (param == 0xFF) {
            n = 0;
            if (call(nullptr, &n) != COSRet::OK) return;
            if (n > 102400) __builtin_trap();  // bounded by the answer buffer
        }
        // new[] of 0 bytes is a real pointer: not a second size query.
        std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
        const size_t cap = n;
        const uint32_t rv = call(out.get(), &n);
        if (rv == COSRet::OK && n > cap) __builtin_trap();
        if (rv != COSRet::OK && n != cap) __builtin_trap();  // the length is written only on success
    };
    if (op < Digest) {
        const DataOp f = kDataOps[op];
        twoCall([&](uint8_t* out, size_t* n) { return (s.*f)(h, ctx, 1, 2, 0x10, in.data(), in.size(), out, n); });
    } else if (op == Digest) {
        twoCall([&](uint8_t* out, size_t* n) { return s.digest(h, ctx, 1, in.data(), in.size(), out, n); });
    } else if (op == DigestFinal) {
        twoCall([&](uint8_t* out, size_t* n) { return s.digestFinal(h, ctx, 4, nullptr, 0, out, n); });
    } else {
        s.encryptInit(h, ctx, 1, 2, 0x10, 0x402, iv.data(), iv.size(), 1, 0);
        s.decryptInit(h, ctx, 1, 2, 0x10, 0x402, iv.data(), iv.size(), param, 0);
        s.macInit(h, ctx, 1, 2, 0x10, 0x410, nullptr, 0, 0, 0);
        s.digestInit(h, ctx, 1, 256, iv.data(), iv.size(), in.data(), in.size());
        s.macUpdate(h, ctx, 1, 2, 0x10, in.data(), in.size());
        s.digestUpdate(h, ctx, in.data(), in.size());
    }
    return 0;
}
