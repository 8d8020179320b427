// The disk block codecs (secure disks and Tarn disks): unwrapCmd of any
// answer bytes for every command-set kind, and wrapCmd of any payload, with
// and without the communication key, in block and raw mode.
//
// Input:
//   byte 0  kind: 0 Morvel, 1 UKey, 2 UKeyEx, 3 UKeyBin, 4 BinStream,
//           5-9 a bare CmdSet named like 0-4, 10 a kind neither codec takes
//   byte 1  bit0 keyed, bit1 Tarn codec (else secure disk), bit2 raw mode,
//           bit3 answer buffer made, bit4 capacity from byte 2,
//           bit5 answer CRC fixed up, bit6 wrap instead of unwrap,
//           bit7 direction 0 (read frame)
//   byte 2  capacity (bit4)
//   rest    the answer block (unwrap) or the payload (wrap)
#include <cstdint>
#include <memory>
#include <vector>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_SafeDisk.h"
#include "CmdProtocal_Tarn.h"
#include "CmdSet.h"
#include "FuzzCommon.h"
#include "ProtocalParam.h"

using fuzz::Bytes;

namespace {

const char* const kNames[] = {CMDSET_NAME_MORVEL, CMDSET_NAME_UKEY, CMDSET_NAME_UKEYEX, CMDSET_NAME_UKEYBIN,
                              CMDSET_NAME_BINSTREAM};
const uint8_t kDiskKey[32] = {'F', 'U', 'Z', 'Z', 'D', 'I', 'S', 'K', 'K', 'E', 'Y', '0', '1', '2', '3', '4',
                              '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'};
const uint8_t kCdb[16] = {0x3C, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x4F, 0x00};

std::unique_ptr<CmdSet> makeSet(uint8_t kind, const Bytes& payload) {
    switch (kind % 11) {
        case 0: {
            auto s = std::make_unique<CmdSet_Morvel>();
            s->compose(payload.empty() ? 0 : payload[0], payload.empty() ? nullptr : payload.data(), payload.size());
            return s;
        }
        case 1:
        case 2: {
            std::unique_ptr<CmdSet_APDU> s;
            if (kind % 11 == 1)
                s = std::make_unique<CmdSet_UKey>();
            else
                s = std::make_unique<CmdSet_UKeyEx>();
            s->compose(0x80, 0xCA, 0x00, 0x00, payload.empty() ? nullptr : payload.data(), payload.size(), 0x10);
            return s;
        }
        case 3: {
            auto s = std::make_unique<CmdSet_UKeyBin>();
            s->compose(payload.empty() ? nullptr : payload.data(), payload.size());
            return s;
        }
        case 4: {
            auto s = std::make_unique<CmdSet_BinStream>();
            s->compose(payload.empty() ? nullptr : payload.data(), payload.size());
            return s;
        }
        case 10: return std::make_unique<CmdSet_SModule>();
        default: return std::make_unique<CmdSet>(kNames[kind % 11 - 5]);
    }
}

// Makes the answer's length field and CRC hold where the bytes allow it.
void fixUp(Bytes& a) {
    if (a.size() < 10) return;
    size_t l = static_cast<size_t>((a[6] << 8) | a[7]);
    if (10 + l > a.size()) {
        l = a.size() - 10;
        a[6] = static_cast<uint8_t>(l >> 8);
        a[7] = static_cast<uint8_t>(l);
    }
    const uint16_t crc = CommUtil_CRC16(a.data(), 8 + l, 0);
    a[8 + l] = static_cast<uint8_t>(crc >> 8);
    a[9 + l] = static_cast<uint8_t>(crc);
}

Bytes aes(const Bytes& in) {
    if (in.empty() || in.size() % 16 != 0) return in;
    Bytes out(in.size());
    size_t n = out.size();
    if (CommUtil_aes256_ecb(kDiskKey, in.data(), in.size(), out.data(), &n, 0, 1) != 0) return in;
    return out;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    Bytes answer = {0, 0, 0, 0, 0, 0x51, 0, 2, 0x12, 0x34, 0, 0};
    answer.resize(512, 0);
    for (uint8_t kind = 0; kind < 11; ++kind) {
        for (uint8_t flags : {0x28, 0x29, 0x2A, 0x40, 0x41, 0xC0, 0x44, 0x2C}) {
            Bytes s = {kind, flags, 0x00};
            fuzz::append(s, answer);
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t kind = in.u8();
    const uint8_t flags = in.u8();
    const uint8_t capacity = in.u8();
    Bytes rest = in.rest();

    CmdCryptParam key;
    key.setSymmKey(CMDCRYPT_ALG_AES256, CMDCRYPT_MODE_ECB, kDiskKey, 32, nullptr, 0);
    const CmdCryptParam* crypt = (flags & 0x01) ? &key : nullptr;
    std::unique_ptr<CmdProtocal> codec;
    if (flags & 0x02)
        codec = std::make_unique<CmdProtocal_Tarn>();
    else
        codec = std::make_unique<CmdProtocal_SafeDisk>();
    ProtocalParam_Tarn param;
    param.rawData = (flags & 0x04) ? 1 : 0;
    param.cdb = kCdb;
    param.direction = (flags & 0x80) ? 0 : 1;

    if (flags & 0x40) {
        std::unique_ptr<CmdSet> command = makeSet(kind, rest);
        Bytes frame(1024);
        size_t len = (flags & 0x10) ? capacity * 4 : frame.size();
        const uint32_t ret = codec->wrapCmd(crypt, &param, command.get(), frame.data(), &len);
        fuzz::trace(command->getName().c_str(), ret);
        if (ret == COSRet::OK && len > 17 + 512 && !param.rawData) __builtin_trap();
        return 0;
    }

    std::unique_ptr<CmdSet> answer = makeSet(kind, {});
    if (flags & 0x08) answer->resetInData();
    if (flags & 0x10) answer->m_inLen = capacity;
    if (flags & 0x20) {
        fixUp(rest);
        if (crypt != nullptr) rest = aes(rest);
    }
    fuzz::Exact exact(rest);
    const uint32_t ret = codec->unwrapCmd(crypt, &param, exact.p.get(), exact.n, answer.get());
    fuzz::trace(answer->getName().c_str(), ret);
    if (ret == COSRet::OK && answer->m_inData != nullptr && answer->m_inLen > exact.n) __builtin_trap();
    return 0;
}
