// The answers of the tax disk, the Q9D4 module and the raw pass-through
// devices over the scripted transport:
//   - TaxAPI_TaxDisk: each exchange answered with whole 512-byte disk blocks
//     under the binding's disk key, around fuzzed APDU answers (data and
//     status word); busy blocks, raw reads and transport failures mixed in;
//   - TestAPI_Q9D4Dravik and DevAPI_Q9D4Dravik: "EFAS" answer frames around
//     fuzzed data (checksum right or broken, any status);
//   - the pass-through classes of the one-call bindings (Bluetooth, CCID,
//     RUvod): the fuzzed bytes as the device's reply.
// Each operation's output stays within the caller's buffer.
//
// Input:
//   byte 0  family: 0 tax disk, 1 Q9D4 module, 2 pass-through
//   then    operations until the end, each:
//           [op][arg][number of answers (low 3 bits)] then per answer
//           [kind][status hi][status lo][BE16 L][L bytes]
//           kind 0-0x9F: a well-formed block / frame around the L bytes (the
//           CRC or checksum broken when bit 0 is set), 0xA0-0xBF: busy,
//           0xC0-0xDF: the L bytes raw, 0xE0-: a DeviceIo failure
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "BaseAPIEx_TarnVX.h"
#include "COSCommon.h"
#include "CommUtil_CRC.h"
#include "crypto/CommUtil_Crypto.h"
#include "DevAPI_PassThrough.h"
#include "FuzzCommon.h"
#include "TaxAPI_TaxDisk.h"
#include "TestAPI_Q9D4Dravik.h"

using fuzz::Bytes;

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kOut = 512;

// 00 00 00 state 00 type BE16 L | data | CRC-16 of bytes 0 .. 7+L | zeros.
Bytes diskBlock(const Bytes& data, bool breakCrc) {
    Bytes b = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const size_t n = std::min<size_t>(data.size(), kBlock - 10);
    fuzz::putBe16(b, n);
    b.insert(b.end(), data.begin(), data.begin() + static_cast<long>(n));
    fuzz::putBe16(b, static_cast<uint16_t>(CommUtil_CRC16(b.data(), b.size(), 0) ^ (breakCrc ? 1 : 0)));
    b.resize(kBlock, 0);
    return b;
}

// "EFAS" BE16 tag BE16 status BE16 L BE16 sum | data.
Bytes efasFrame(uint16_t status, const Bytes& data, bool breakSum) {
    Bytes f = {'E', 'F', 'A', 'S', 0x00, 0x00};
    fuzz::putBe16(f, status);
    fuzz::putBe16(f, data.size());
    fuzz::putBe16(f, 0);
    fuzz::append(f, data);
    uint32_t sum = 0;
    for (size_t i = 0; i < f.size(); ++i)
        if (i < 10 || i > 11) sum += f[i];
    const uint16_t s = static_cast<uint16_t>(~sum ^ (breakSum ? 1u : 0u));
    f[10] = static_cast<uint8_t>(s >> 8);
    f[11] = static_cast<uint8_t>(s);
    return f;
}

struct Rig {
    BaseAPIEx_TarnVX vx;
    BaseAPIEx_Q9D4Dravik q9d4;
    BaseAPIEx_Bluetooth bt;
    BaseAPIEx_CCIDKey ccid;
    BaseAPIEx_RUvod ruvod;
    TaxAPI_TaxDisk tax{&vx};
    TestAPI_Q9D4Dravik service{&q9d4};
    DevAPI_Q9D4Dravik q9d4Dev{&q9d4};
    DevAPI_BluetoothPrinter btDev{&bt};
    DevAPI_CCIDCommon ccidDev{&ccid};
    DevAPI_RUvodTF ruvodDev{&ruvod};
    Rig() {
        vx.m_busyPollMs = 0;
        q9d4.m_sleepMs = [](int) {};
    }
};

void queueAnswers(fuzz::Reader& in, uint8_t family, const uint8_t* key) {
    fuzz::Script& s = fuzz::script();
    const uint8_t n = in.u8() & 0x07;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        const uint16_t status = in.be16();
        Bytes bytes = in.bytes(in.be16());
        if (kind >= 0xE0) {
            s.reads.push_back({fuzz::deviceIoCode(kind), {}});
        } else if (kind >= 0xC0 || family == 2) {
            s.reads.push_back({0, std::move(bytes)});
        } else if (family == 1) {
            s.reads.push_back({0, efasFrame(kind >= 0xA0 ? 4 : status, bytes, kind & 1)});
        } else {
            Bytes block = kind >= 0xA0 ? Bytes{0x00, 0xD0, 0x00, 0x01} : diskBlock(bytes, kind & 1);
            block.resize(kBlock, 0);
            Bytes sealed(kBlock);
            size_t len = sealed.size();
            if (CommUtil_aes256_ecb(key, block.data(), block.size(), sealed.data(), &len, 0, 1) != 0) sealed = block;
            s.reads.push_back({0, sealed});
        }
    }
}

// An output past its buffer, or a reported length past it, is a fault.
void within(uint32_t ret, const size_t* len, size_t cap) {
    if (ret == COSRet::OK && len != nullptr && *len > cap) __builtin_trap();
}

uint32_t taxOp(TaxAPI_TaxDisk& tax, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    std::vector<uint8_t> out(kOut + 1, 0xEE);
    size_t len = 0;
    uint32_t ret = 0;
    switch (op % 12) {
        case 0: ret = tax.getChallenge(h, nullptr, out.data(), arg + 1u); break;
        case 1: {
            std::vector<uint8_t> key(64, arg);
            ret = tax.initKey(h, nullptr, key.data(), key.size());
            break;
        }
        case 2: ret = tax.readProtectPubKey(h, nullptr, out.data(), &len); break;
        case 3: ret = tax.exportKeys(h, nullptr, arg % 5, out.data(), &len); break;
        case 4: ret = tax.internalAuth(h, nullptr, out.data(), arg % 200, out.data(), &len); break;
        case 5: ret = tax.openDiskOnline(h, nullptr, out.data(), arg % 200, out.data(), &len); break;
        case 6: ret = tax.openDiskOffline(h, nullptr, out.data(), arg % 200, out.data(), &len); break;
        case 7: ret = tax.externalAuth(h, nullptr, arg % 4, out.data(), 3, out.data(), arg % 64); break;
        case 8: {
            uint32_t state = 0;
            ret = tax.getAuthState(h, nullptr, arg % 4, &state);
            if (ret == COSRet::OK && state > 0xFF) __builtin_trap();
            break;
        }
        case 9: ret = tax.clearAuthState(h, nullptr); break;
        case 10: ret = tax.setWorkMode(h, nullptr, arg); break;
        default: {
            uint8_t mode = 0;
            ret = tax.getWorkMode(h, nullptr, &mode);
        }
    }
    within(ret, &len, kOut);
    if (out[kOut] != 0xEE) __builtin_trap();
    return ret;
}

uint32_t q9d4Op(Rig& r, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    switch (op % 3) {
        case 0: {
            uint32_t value = 0;
            return r.service.getQuantumKeyUsage(h, nullptr, arg, &value);
        }
        case 1: {
            std::vector<uint8_t> records(Q9D4IndexFile::RECORD_LEN * (1 + arg % 2), arg);
            return r.service.writeIndexFile(h, nullptr, arg & 0x7F, static_cast<uint16_t>(1 + arg % 2),
                                            records.data());
        }
        default: {
            const uint8_t cmd[5] = {0x80, 0xCA, 0x00, 0x00, arg};
            std::vector<uint8_t> out(arg + 1u);
            size_t len = arg;
            const uint32_t ret = r.q9d4Dev.sendCommand(h, nullptr, cmd, sizeof cmd, (op & 0x80) ? nullptr : out.data(),
                                                       &len);
            if (ret == COSRet::OK && (op & 0x80) == 0) within(ret, &len, arg);
            return ret;
        }
    }
}

uint32_t passOp(Rig& r, uint8_t op, uint8_t arg) {
    DevAPI* devs[3] = {&r.btDev, &r.ccidDev, &r.ruvodDev};
    const uint8_t cmd[4] = {0x00, 0xB0, 0x00, arg};
    std::vector<uint8_t> out(arg + 1u);
    size_t len = arg;
    const bool nullOut = (op & 0x80) != 0;
    const uint32_t ret = devs[op % 3]->sendCommand(fuzz::device(), nullptr, cmd, sizeof cmd,
                                                   nullOut ? nullptr : out.data(), &len);
    if (!nullOut) within(ret, &len, arg);
    return ret;
}

Bytes item(uint8_t kind, uint16_t status, const Bytes& bytes) {
    Bytes s = {kind};
    fuzz::putBe16(s, status);
    fuzz::putBe16(s, bytes.size());
    fuzz::append(s, bytes);
    return s;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // Tax disk: challenge of 8, public key, auth state, work mode.
    Bytes tax = {0};
    for (const auto& op : std::vector<std::pair<Bytes, Bytes>>{
             {{0, 7, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}},
             {{2, 0, 1}, Bytes(66, 0xC0)},
             {{8, 2, 1}, {1, 0, 3, 0x90, 0x00}},
             {{11, 0, 1}, {5, 0x90, 0x00}},
             {{3, 3, 1}, {0x6A, 0x86}}}) {
        fuzz::append(tax, op.first);
        fuzz::append(tax, item(0, 0, op.second));
    }
    out.push_back(tax);
    // Q9D4: the counter answer, an index-file frame's answer, a pass-through.
    Bytes q = {1, 0, 5, 1};
    fuzz::append(q, item(0, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x90, 0x00}));
    q.insert(q.end(), {1, 2, 3});
    for (int i = 0; i < 3; ++i) fuzz::append(q, item(0, 0, {}));
    q.insert(q.end(), {2, 16, 2});
    fuzz::append(q, item(0xA0, 0, {}));
    fuzz::append(q, item(0, 0, {0x01, 0x02, 0x90, 0x00}));
    out.push_back(q);
    // Pass-through: Bluetooth, CCID (T=0 61xx), RUvod.
    Bytes p = {2, 0, 8, 1};
    fuzz::append(p, item(0, 0, {0x01, 0x02, 0x03}));
    p.insert(p.end(), {1, 8, 2});
    fuzz::append(p, item(0, 0, {0x61, 0x04}));
    fuzz::append(p, item(0, 0, {0x01, 0x02, 0x03, 0x04, 0x90, 0x00}));
    p.insert(p.end(), {2, 2, 1});
    fuzz::append(p, item(0, 0, {0x90, 0x00}));
    out.push_back(p);
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t family = in.u8() % 3;
    static Rig rig;  // the objects keep no state between calls
    const uint8_t* key = rig.vx.m_crypt.m_key;
    fuzz::runOperations(
        in, [&](fuzz::Reader& r) { queueAnswers(r, family, key); },
        [&](uint8_t op, uint8_t arg) -> uint32_t {
            if (family == 0) return taxOp(rig.tax, op, arg);
            if (family == 1) return q9d4Op(rig, op, arg);
            return passOp(rig, op, arg);
        });
    // The answer parsers alone, on the input's tail.
    const Bytes tail = in.rest();
    uint32_t value = 0;
    if (Q9D4_QuantumKeyValue(tail.data(), tail.size(), &value) == COSRet::OK && tail.size() < 8) __builtin_trap();
    uint8_t copy[16];
    if (TaxDisk_TakeAnswer(tail.data(), tail.size(), std::min<size_t>(tail.size(), sizeof copy), copy) != COSRet::OK)
        __builtin_trap();
    return 0;
}
