// The secure TF card's answers: AuthAPI_RUvodTF and RTQMAPI_RUvodTF over the
// RUvod binding and the scripted transport, each exchange answered with
// fuzzed bytes (answer data and status word): one-byte and fixed-length
// answers, public keys, identity, certificate lengths and chunks, cipher
// chunks.
//
// Input:
//   byte 0  operation: 0 retry count, 1 PIN state, 2 key loaded, 3 export
//           public key, 4 who am I, 5 free space, 6 read certificate,
//           7 encrypt, 8 key id, 9 destroy keys
//   byte 1  output capacity (x 64); 0 with bit 7 of byte 2: null output
//   byte 2  number of scripted answers (low 3 bits); bits 3-6 input length
//           (x 1000) for the cipher
//   then per answer: code selector (0: data), BE16 length, that many bytes
#include <cstdint>
#include <vector>

#include "FuzzCommon.h"
#include "RUvodTFAPI.h"

using fuzz::Bytes;

namespace {

Bytes item(const Bytes& bytes) {
    Bytes s = {0x00};
    fuzz::putBe16(s, bytes.size());
    fuzz::append(s, bytes);
    return s;
}

Bytes ok(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    auto one = [&](uint8_t op, uint8_t cap, std::vector<Bytes> answers) {
        Bytes s = {op, cap, static_cast<uint8_t>(answers.size() | 0x10)};
        for (const Bytes& a : answers) fuzz::append(s, item(a));
        out.push_back(s);
    };
    one(0, 1, {ok({3})});
    one(0, 1, {{0x63, 0xC2}});
    one(1, 1, {ok({1})});
    one(2, 1, {ok({1, 2})});
    Bytes rsa(145, 0x11);
    rsa[0] = 1;
    one(3, 4, {ok(rsa)});
    Bytes ec(65, 0x22);
    ec[0] = 2;
    one(3, 2, {ok(ec)});
    one(4, 1, {ok(Bytes(16, 3))});
    one(5, 1, {ok({1, 0, 0})});
    one(6, 100, {ok({0x13, 0x88}), ok(Bytes(4000, 7)), ok(Bytes(1000, 8))});
    one(7, 100, {ok({}), ok(Bytes(1000, 9))});
    one(8, 1, {ok({'K', 'I', 'D', '1'})});
    one(9, 1, {ok({}), {0x6A, 0x88}, ok({}), ok({})});
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t op = in.u8();
    const uint8_t cap = in.u8();
    const uint8_t flags = in.u8();
    fuzz::Script& s = fuzz::script();
    s.clear();
    for (int i = 0; i < (flags & 7); ++i) {
        fuzz::ReadItem r;
        const uint8_t code = in.u8();
        r.code = code == 0 ? 0 : fuzz::deviceIoCode(code);
        r.bytes = in.bytes(in.be16());
        s.reads.push_back(std::move(r));
    }
    const bool nullOut = cap == 0 && (flags & 0x80) != 0;
    const uint32_t capacity = static_cast<uint32_t>(cap) * 64;
    std::vector<uint8_t> out(capacity + 1);
    uint8_t* o = nullOut ? nullptr : out.data();

    BaseAPIEx_RUvod binding;
    AuthAPI_RUvodTF auth(&binding);
    RTQMAPI_RUvodTF rtqm(&binding);
    void* h = fuzz::device();
    uint32_t len = capacity;
    uint32_t ret = 0;
    switch (op % 10) {
        case 0: {
            size_t count = 0;
            ret = auth.getRetryCount(h, nullptr, 1, &count);
            break;
        }
        case 1: {
            uint8_t state = 0;
            ret = auth.getPINInitState(h, nullptr, 1, &state);
            break;
        }
        case 2: {
            uint8_t state[2] = {0, 0};
            ret = rtqm.keyLoaded(h, nullptr, 1 + cap % 3, state);
            break;
        }
        case 3: ret = rtqm.exportPubKey(h, nullptr, 1 + cap % 3, o, &len); break;
        case 4: ret = rtqm.whoAmI(h, nullptr, o, &len); break;
        case 5: {
            uint32_t free = 0;
            ret = rtqm.getFreeSpaceSize(h, nullptr, &free);
            if (ret == COSRet::OK && free > 0xFFFFFF) __builtin_trap();
            break;
        }
        case 6: ret = rtqm.readCert(h, nullptr, 0x01020304, o, &len); break;
        case 7: {
            const std::vector<uint8_t> plain(1 + ((flags >> 3) & 0x0F) * 1000, 0x33);
            const uint8_t id[13] = {0};
            ret = rtqm.encryptWithWorkKey(h, nullptr, plain.data(), static_cast<uint32_t>(plain.size()), id, o, &len);
            break;
        }
        case 8: ret = rtqm.getKeyID(h, nullptr, 1 + cap % 3, o, &len); break;
        default: ret = rtqm.destroySEKey(h, nullptr); break;
    }
    // A copy never reports more than the room it had.
    if (ret == COSRet::OK && o != nullptr && op % 10 >= 3 && op % 10 != 5 && op % 10 != 9 && len > capacity)
        __builtin_trap();
    fuzz::trace("tf card", ret);
    return 0;
}
