// The SKF ECC and session-key commands reading device answers: key pairs,
// public keys (with their key kind), signatures, the session-key exports
// (ECC cipher wire form and key id), the external operations, the agreement
// answers and the key ids of the importing commands, over the scripted card
// of the SKF tests. Bit lengths come from the answers, so bounds built on
// them are exercised with any 32-bit value.
//
// Input:
//   byte 0   the operation (see Op)
//   byte 1   the caller's output capacity (0: a size query)
//   byte 2   the caller's bit length (index into kBits)
//   then     answers, one per exchange: BE16 SW, BE16 length, the data
#include <cstdint>
#include <cstring>
#include <vector>

#include "SkfFuzzCard.h"

template class SKFAPI_Family<skftest::ScriptRow>;

using fuzz::Bytes;

namespace {

enum Op : uint8_t {
    GenKeyPair,
    ExportPublicKey,
    Sign,
    ExportSessionKey,
    ExportSessionKeyEx,
    ExtEncrypt,
    ExtDecrypt,
    ExtSign,
    AgreementData,
    AgreementDataAndKey,
    AgreementKey,
    ImportSessionKey,
    ImportSymmKey,
    SetSymmKey,
    OpCount
};

const uint32_t kBits[] = {256, 0, 512, 1024, 255, 0x7FFFFFFF, 0xFFFFFFFF, 28};

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes seed(uint8_t op, uint8_t capacity, const Bytes& data) {
    Bytes b = {op, capacity, 0};
    fuzz::append(b, skffuzz::answer(0x9000, data));
    return b;
}

std::vector<Bytes> seeds() {
    Bytes cipher = be32(256);
    fuzz::append(cipher, Bytes(96, 0x11));
    fuzz::append(cipher, be32(16));
    fuzz::append(cipher, Bytes(16, 0x22));
    Bytes withId = cipher;
    fuzz::append(withId, {0x00, 0x07});
    Bytes temp = be32(256);
    fuzz::append(temp, Bytes(64, 0x33));
    fuzz::append(temp, be32(9));
    Bytes pub = be32(256);
    fuzz::append(pub, Bytes(64, 0x44));
    Bytes sig = be32(256);
    fuzz::append(sig, Bytes(64, 0x55));
    Bytes plain = be32(5);
    fuzz::append(plain, {'H', 'E', 'L', 'L', 'O'});
    return {
        seed(GenKeyPair, 64, Bytes(64, 1)),
        seed(ExportPublicKey, 200, pub),
        seed(Sign, 64, sig),
        seed(ExportSessionKey, 112, withId),
        seed(ExportSessionKeyEx, 0, cipher),
        seed(ExtEncrypt, 111, cipher),
        seed(ExtDecrypt, 8, plain),
        seed(ExtSign, 64, Bytes(70, 6)),
        seed(AgreementData, 64, temp),
        seed(AgreementDataAndKey, 10, temp),
        seed(AgreementKey, 0, {0xAB, 0xCD, 0x12, 0x34}),
        seed(ImportSessionKey, 0, {0x00, 0x10}),
        seed(ImportSymmKey, 0, {0x12}),
        seed(SetSymmKey, 0, {}),
    };
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader r(data, size);
    const uint8_t op = r.u8() % OpCount;
    const size_t capacity = r.u8();
    const uint32_t bits = kBits[r.u8() % (sizeof kBits / sizeof kBits[0])];
    skftest::ScriptBinding card;
    skffuzz::answerFrom(card, r);
    skftest::ScriptedSkf skf(&card);
    void* h = nullptr;
    _cosDeviceContext* ctx = nullptr;
    // Exactly sized inputs and outputs: a read or write past them is caught.
    std::vector<uint8_t> out(capacity);
    uint8_t* o = capacity != 0 ? out.data() : nullptr;
    size_t n = capacity;
    const Bytes key(64, 0x21), priv(32, 0x31), msg(32, 0x41), id = {'I', 'D'}, packed(112, 0x51);
    uint32_t outBits = 0, handle = 0;
    uint16_t keyId = 0;
    uint8_t kind = 0;
    switch (op) {
        case GenKeyPair: skf.genECCKeyPair(h, ctx, 1, 2, bits, o, &n); break;
        case ExportPublicKey: skf.exportPublicKey(h, ctx, 1, 2, 1, &kind, &outBits, o, &n); break;
        case Sign:
            skf.eccSignData(h, ctx, 1, 2, 1, id.data(), id.size(), msg.data(), msg.size(), &outBits, o, &n);
            break;
        case ExportSessionKey:
            skf.eccExportSessionKey(h, ctx, 1, 2, bits, key.data(), key.size(), 0x401, &outBits, o, &n, &keyId);
            break;
        case ExportSessionKeyEx:
            skf.eccExportSessionKeyEx(h, ctx, 1, 2, 5, bits, key.data(), key.size(), &outBits, o, &n);
            break;
        case ExtEncrypt:
            skf.extECCEncrypt(h, ctx, bits, key.data(), key.size(), msg.data(), msg.size(), &outBits, o, &n);
            break;
        case ExtDecrypt:
            skf.extECCDecrypt(h, ctx, bits, priv.data(), priv.size(), packed.data(), packed.size(), o, &n);
            break;
        case ExtSign: skf.extECCSign(h, ctx, bits, priv.data(), priv.size(), msg.data(), msg.size(), o, &n); break;
        case AgreementData:
            skf.generateAgreementDataWithECC(h, ctx, 1, 2, 0x401, id.data(), id.size(), &outBits, o, &n, &handle);
            break;
        case AgreementDataAndKey:
            skf.generateAgreementDataAndKeyWithECC(h, ctx, 1, 2, 0x401, bits, key.data(), key.size(), bits,
                                                   key.data(), key.size(), id.data(), id.size(), id.data(), id.size(),
                                                   &outBits, o, &n, &keyId);
            break;
        case AgreementKey:
            skf.generateKeyWithECC(h, ctx, 1, 2, 9, bits, key.data(), key.size(), bits, key.data(), key.size(),
                                   id.data(), id.size(), &keyId);
            break;
        case ImportSessionKey:
            skf.importSessionKey(h, ctx, 1, 2, 0x401, 1, bits, packed.data(), packed.size(), &keyId);
            break;
        case ImportSymmKey: skf.importSymmKey(h, ctx, 1, 2, 0x401, priv.data(), 16, &keyId); break;
        case SetSymmKey: skf.setSymmKey(h, ctx, 1, 2, 0x401, priv.data(), 16, &keyId); break;
        default: break;
    }
    return 0;
}
