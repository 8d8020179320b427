// Answer decoding of the fingerprint-disk classes (FPAPI_FPDiskBase clear or
// encrypted, FPAPI_TarnDisk, FPAPI_FPDiskKPWE) and of the same disks' PIN
// operations (AuthAPI_Disk) over the scripted transport.
// Answers are whole 512-byte answer blocks (state, result, length, data,
// CRC; under the binding's disk key when the class encrypts) around fuzzed
// bytes, so the fuzzer reaches the list, matched-slot, name and verify-state
// decoders; busy blocks, raw reads and transport failures are mixed in.
//
// Input:
//   byte 0  class: 0 FPDiskBase clear, 1 FPDiskBase encrypted, 2 TarnDisk,
//           3 FPDiskKPWE
//   then    operations until the end, each:
//           [op][arg byte][number of answers (low 3 bits)] (op 0x80 and
//           above: the PIN operations of AuthAPI_Disk) then per answer
//           [kind][state][result][BE16 L][L bytes]; kind 0-0x9F: an answer
//           block (its length field and CRC right when kind bit 0 is clear),
//           0xA0-0xBF: the busy block, 0xC0-0xDF: the L bytes raw, 0xE0-: a
//           DeviceIo failure
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_TarnVX.h"
#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "AuthAPI_Disk.h"
#include "FPAPI_FPDisk.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

constexpr uint8_t kOps = 12;
constexpr uint8_t kPinOps = 6;
constexpr size_t kBlock = 512;

Bytes aes256Ecb(const uint8_t* key, const Bytes& in) {
    Bytes out(in.size() + 16, 0);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        return in;
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// 00 00 00 state 00 result BE16 L | data | CRC-16 of bytes 0 .. 7+L | zeros.
Bytes answerBlock(uint8_t state, uint8_t result, const Bytes& data, bool breakIt) {
    Bytes b = {0x00, 0x00, 0x00, state, 0x00, result};
    const size_t n = std::min<size_t>(data.size(), kBlock - 10);
    fuzz::putBe16(b, breakIt ? data.size() : n);
    b.insert(b.end(), data.begin(), data.begin() + static_cast<long>(n));
    const uint16_t crc = CommUtil_CRC16(b.data(), b.size(), 0);
    fuzz::putBe16(b, breakIt ? static_cast<uint16_t>(crc ^ 1) : crc);
    b.resize(kBlock, 0);
    return b;
}

void queueAnswers(fuzz::Reader& in, const uint8_t* key) {
    fuzz::Script& s = fuzz::script();
    const uint8_t n = in.u8() & 0x07;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        const uint8_t state = in.u8();
        const uint8_t result = in.u8();
        Bytes bytes = in.bytes(in.be16());
        if (kind >= 0xE0) {
            s.reads.push_back({fuzz::deviceIoCode(kind), {}});
        } else if (kind >= 0xC0) {
            s.reads.push_back({0, std::move(bytes)});
        } else {
            Bytes block = kind >= 0xA0 ? Bytes{0x00, 0xD0, 0x00, 0x01} : answerBlock(state, result, bytes, kind & 1);
            block.resize(kBlock, 0);
            s.reads.push_back({0, key ? aes256Ecb(key, block) : block});
        }
    }
}

uint32_t runOp(FPAPI& fp, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    switch (op % kOps) {
        case 0: {
            _COSAPI_EnrollFPMessage m{};
            COSAPI_InitFPRecord_Index(&m.record, arg);
            return fp.enrollFP(h, nullptr, &m);
        }
        case 1: {
            _COSAPI_FPRecord r{};
            return fp.getEnrollFPState(h, nullptr, nullptr, (arg & 1) ? nullptr : &r);
        }
        case 2: return fp.verifyFP(h, nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr));
        case 3: {
            std::vector<_COSAPI_VerifyFPResult> results(arg % 8);
            size_t count = results.size();
            _COSAPI_VerifyFPResult* out = (arg & 0x80) ? nullptr : results.data();
            const uint32_t ret = fp.getVerifyFPState(h, nullptr, nullptr, out, &count);
            // Never more results written than the capacity (an empty array is no array).
            if (ret == COSRet::OK && out != nullptr && count > results.size()) __builtin_trap();
            return ret;
        }
        case 4: {
            std::vector<_COSAPI_FPRecord> list(arg % 32);
            size_t count = list.size();
            _COSAPI_FPRecord* out = (arg & 0x80) ? nullptr : list.data();
            const uint32_t ret = fp.getFPList(h, nullptr, out, &count);
            if (ret == COSRet::OK && out != nullptr && count > list.size()) __builtin_trap();
            return ret;
        }
        case 5: {
            _COSAPI_FPRecord r[2] = {};
            COSAPI_InitFPRecord_Index(&r[0], arg);
            COSAPI_InitFPRecord_Index(&r[1], arg ^ 0x5A);
            return fp.deleteFP(h, nullptr, (arg & 1) ? nullptr : r, 2);
        }
        case 6: return fp.abortFP(h, nullptr);
        case 7: return fp.calibrateFP(h, nullptr);
        case 8: {
            _COSAPI_FPRecord r{};
            COSAPI_InitFPRecord_Index(&r, arg);
            const std::string name(arg % 40, 'n');
            return fp.writeFPName(h, nullptr, &r, name.c_str());
        }
        case 9: {
            _COSAPI_FPRecord r{};
            COSAPI_InitFPRecord_Index(&r, arg % 210);
            std::vector<char> out(arg % 40 + 1);
            size_t len = out.size();
            const uint32_t ret = fp.readFPName(h, nullptr, &r, out.data(), &len);
            if (ret == COSRet::OK && (len > out.size() || out[len - 1] != '\0')) __builtin_trap();
            return ret;
        }
        default: {
            _COSAPI_FPRecord r{};
            COSAPI_InitFPRecord_Index(&r, arg % 20);
            uint8_t verified = 7;
            return fp.getFPVerifyState(h, nullptr, &r, &verified);
        }
    }
}

// The PIN operations of the same disk (AuthAPI_Disk): retry count and
// initialisation state from the answer's data, verify state from its result.
uint32_t runPinOp(AuthAPI& auth, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    const uint8_t pin[8] = {'1', '2', '3', '4', '5', '6', 0, 0};
    switch (op % kPinOps) {
        case 0: {
            size_t count = 0x5A5A;
            const uint32_t ret = auth.getRetryCount(h, nullptr, arg, (arg & 0x80) ? nullptr : &count);
            if (ret == COSRet::OK && count > 0xFF) __builtin_trap();
            return ret;
        }
        case 1: {
            uint8_t state = 7;
            const uint32_t ret = auth.getPINInitState(h, nullptr, arg, &state);
            if (ret == COSRet::OK && state > 1) __builtin_trap();
            return ret;
        }
        case 2: {
            uint8_t state = 7;
            const uint32_t ret = auth.getPINVerifyState(h, nullptr, arg, &state);
            if (ret == COSRet::OK && state > 1) __builtin_trap();
            return ret;
        }
        case 3: return auth.verifyPIN(h, nullptr, arg, pin, arg % 9);
        case 4: return auth.changePIN(h, nullptr, arg, pin, arg % 9, pin, 6);
        default: return auth.reloadPIN(h, nullptr, 0, nullptr, 0, arg, pin, 6);
    }
}

Bytes answer(uint8_t result, const Bytes& data) {
    Bytes a = {0x00, 0x00, result};
    fuzz::putBe16(a, data.size());
    fuzz::append(a, data);
    return a;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    Bytes entry(33, 0);
    entry[0] = 5;
    std::memcpy(entry.data() + 1, "thumb", 5);
    for (uint8_t cls = 0; cls < 4; ++cls) {
        Bytes s = {cls};
        s.insert(s.end(), {0, 3, 1});  // enrollFP: the list (not KPWE: the write reads nothing)
        fuzz::append(s, answer(0x00, {0x01}));
        s.insert(s.end(), {1, 0, 1});  // getEnrollFPState: busy
        s.insert(s.end(), {0xA0, 0, 0, 0, 0});
        s.insert(s.end(), {1, 0, 2});  // getEnrollFPState: done, the list
        fuzz::append(s, answer(0x00, {}));
        fuzz::append(s, answer(0x00, {0x01, 0x02}));
        s.insert(s.end(), {3, 4, 1});  // getVerifyFPState: slot 2 matched
        fuzz::append(s, answer(0x00, {0x02}));
        s.insert(s.end(), {9, 9, 1});  // readFPName
        fuzz::append(s, answer(0x00, entry));
        s.insert(s.end(), {10, 5, 1});  // getFPVerifyState: not verified
        fuzz::append(s, answer(0x0D, {}));
        out.push_back(s);
        // PIN operations: retry count 3, initialised, verify state refused.
        Bytes p = {cls};
        p.insert(p.end(), {0x80, 1, 1});
        fuzz::append(p, answer(0x00, {0x00, 0x03}));
        p.insert(p.end(), {0x81, 1, 1});
        fuzz::append(p, answer(0x00, {0x01}));
        p.insert(p.end(), {0x82, 2, 1});
        fuzz::append(p, answer(0x0D, {}));
        p.insert(p.end(), {0x80, 1, 1});
        fuzz::append(p, answer(0x00, {0x00}));
        p.insert(p.end(), {0x85, 1, 1});
        fuzz::append(p, answer(0x00, {}));
        out.push_back(p);
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t cls = in.u8() % 4;
    BaseAPIEx_TarnVX vx;
    vx.m_busyPollMs = 0;  // a busy exchange gives up at once
    std::unique_ptr<FPAPI> fp;
    std::unique_ptr<AuthAPI> auth;
    const uint8_t* key = nullptr;
    switch (cls) {
        case 0:
            fp = std::make_unique<FPAPI_FPDiskBase>(&vx, false);
            auth = std::make_unique<AuthAPI_FPDiskBase>(&vx, false);
            break;
        case 1:
            fp = std::make_unique<FPAPI_FPDiskBase>(&vx, true);
            auth = std::make_unique<AuthAPI_FPDiskBase>(&vx, true);
            key = vx.m_crypt.m_key;
            break;
        case 2:
            fp = std::make_unique<FPAPI_TarnDisk>(&vx);
            auth = std::make_unique<AuthAPI_FPDiskType3>(&vx, true);
            key = vx.m_crypt.m_key;
            break;
        default:
            fp = std::make_unique<FPAPI_FPDiskKPWE>(&vx);
            auth = std::make_unique<AuthAPI_FPDiskKPWE>(&vx);
            key = vx.m_crypt.m_key;
            break;
    }
    // Operations 0x80 and above are the disk's PIN operations.
    fuzz::runOperations(
        in, [key](fuzz::Reader& r) { queueAnswers(r, key); },
        [&](uint8_t op, uint8_t arg) { return op >= 0x80 ? runPinOp(*auth, op, arg) : runOp(*fp, op, arg); });
    return 0;
}
