// The SKF RSA commands reading device answers: the private-key values of
// genExtRSAKey into the record (and the record back out through
// extRSAPriKeyOperation), the public key of genRSAKeyPair, signatures, the
// key id and wrapped key of the session-key exports, the external-key
// results, over the scripted card of the SKF tests.
//
// Input:
//   byte 0   the operation (see Op)
//   byte 1   a size parameter (caller capacity, key and signature lengths)
//   BE16     the key length of genExtRSAKey (any value, over 2048 included)
//   then     answers, one per exchange: BE16 SW, BE16 length, the data
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "SkfFuzzCard.h"

template class SKFAPI_Family<skftest::ScriptRow>;

using fuzz::Bytes;
using skffuzz::answer;

namespace {

enum Op : uint8_t { ExtKey, KeyPair, Sign, Verify, Export, ExportEx, PubOp, PriOp, Import, OpCount };

// The operation and size bytes, the key length, then the answers.
Bytes seed(uint8_t op, uint8_t size, const std::vector<Bytes>& answers, uint16_t bits = 1024) {
    Bytes b = skffuzz::seed(op, size, {});
    fuzz::putBe16(b, bits);
    for (const Bytes& x : answers) fuzz::append(b, x);
    return b;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    out.push_back(seed(ExtKey, 128, {answer(0x9000, Bytes(580, 0x11))}));
    out.push_back(seed(ExtKey, 128, {answer(0x9000, Bytes(573, 0x10))}, 1016));
    out.push_back(seed(ExtKey, 0, {answer(0x9000, Bytes(1156, 0x12))}, 2048));
    out.push_back(seed(ExtKey, 128, {answer(0x9000, Bytes(579, 0x13))}));
    out.push_back(seed(PriOp, 128, {answer(0x9000, Bytes(580, 0x14)), answer(0x9000, Bytes(128, 0x15))}));
    out.push_back(seed(KeyPair, 255, {answer(0x9000, Bytes(260, 0x21)), answer(0x9000, Bytes(260, 0x22))}));
    out.push_back(seed(Sign, 255, {answer(0x9000, Bytes(256, 0x31)), answer(0x9000, Bytes(256, 0x32))}));
    out.push_back(seed(Verify, 0, {answer(0x6A98, {})}));
    Bytes exp = {0x00, 0x21};
    exp.resize(258, 0x41);
    out.push_back(seed(Export, 255, {answer(0x9000, exp), answer(0x9000, exp)}));
    out.push_back(seed(Export, 0, {answer(0x9000, {0x00})}));
    out.push_back(seed(ExportEx, 128, {answer(0x9000, Bytes(128, 0x51)), answer(0x9000, Bytes(128, 0x52))}));
    out.push_back(seed(PubOp, 128, {answer(0x9000, Bytes(128, 0x61)), answer(0x6A9A, {})}));
    out.push_back(seed(Import, 0, {answer(0x9000, Bytes(3, 0x71))}));
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    skffuzz::Run run(data, size, OpCount);
    const uint8_t op = run.op;
    const size_t param = run.param;
    const uint16_t bits = run.in.be16();  // read before any exchange takes answers
    skftest::ScriptedSkf& skf = run.skf;
    void* h = run.h;
    _cosDeviceContext* ctx = run.ctx;
    // Exactly sized outputs: a write one byte past the capacity is caught.
    std::vector<uint8_t> out(param);
    size_t n = param;
    const Bytes key(param, 0x5A), msg(32, 0x33), sig(param, 0x44);
    // The record on the heap at its exact size: a field overrun is caught.
    std::unique_ptr<_COSAPI_SKF_RSAPRIVATEKEYBLOB> rec(new _COSAPI_SKF_RSAPRIVATEKEYBLOB());
    switch (op) {
        case ExtKey: skf.genExtRSAKey(h, ctx, bits, rec.get()); break;
        case PriOp:
            if (skf.genExtRSAKey(h, ctx, bits, rec.get()) == 0) {
                skf.extRSAPriKeyOperation(h, ctx, rec.get(), msg.data(), msg.size(), nullptr, &n);
                n = param;
                skf.extRSAPriKeyOperation(h, ctx, rec.get(), msg.data(), msg.size(), out.data(), &n);
            }
            break;
        case KeyPair:
            skf.genRSAKeyPair(h, ctx, 1, 2, 1024, nullptr, &n);
            n = param;
            skf.genRSAKeyPair(h, ctx, 1, 2, 1024, out.data(), &n);
            break;
        case Sign:
            skf.RSASignData(h, ctx, 1, 2, 0, 4, msg.data(), msg.size(), nullptr, &n);
            n = param;
            skf.RSASignData(h, ctx, 1, 2, 0, 4, msg.data(), msg.size(), out.data(), &n);
            break;
        case Verify:
            skf.RSAVerify(h, ctx, 0, 1, uint32_t(param * 8), key.data(), key.size(), msg.data(), msg.size(),
                          sig.data(), sig.size());
            break;
        case Export: {
            uint16_t id = 0;
            skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 1024, key.data(), key.size(), nullptr, &n, &id);
            n = param;
            skf.RSAExportSessionKey(h, ctx, 1, 2, 0x401, 1024, key.data(), key.size(), out.data(), &n, &id);
            break;
        }
        case ExportEx:
            skf.RSAExportSessionKeyEx(h, ctx, 1, 2, 0x21, 1024, key.data(), key.size(), nullptr, &n);
            n = param;
            skf.RSAExportSessionKeyEx(h, ctx, 1, 2, 0x21, 1024, key.data(), key.size(), out.data(), &n);
            break;
        case PubOp:
            skf.extRSAPubKeyOperation(h, ctx, 1024, key.data(), key.size(), msg.data(), msg.size(), out.data(), &n);
            n = param;
            skf.extRSAPubKeyOperation(h, ctx, 1024, key.data(), key.size(), msg.data(), msg.size(), out.data(), &n);
            break;
        case Import:
            skf.importRSAKeyPair(h, ctx, 1, 2, 0x401, key.data(), uint32_t(key.size()), 1024, msg.data(),
                                 uint32_t(msg.size()));
            break;
        default: break;
    }
    return 0;
}
