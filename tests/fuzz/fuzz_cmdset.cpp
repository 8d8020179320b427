// Command sets with fuzzed lengths, the status parsers and the codec's wrap
// side: APDU serialize (all four forms, any case, any Lc/Le), the copy-out
// rule, the answer store, lock-module packets, and wrap -> unwrap round
// trips through CmdProtocal_WBFKey (with and without the key record).
//
// Input:
//   byte 0     what (see the switch)
//   bytes 1-4  BE32 length (data length, clipped to 70000, or Le)
//   bytes 5-8  BE32 capacity of the output buffer (clipped to 140000)
//   byte 9     flags (case, form, key, null out)
//   rest       data bytes (cycled up to the length)
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_WBFKey.h"
#include "CmdSet.h"
#include "FuzzCommon.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

using fuzz::Bytes;

namespace {

constexpr size_t kMaxData = 70000;
constexpr size_t kMaxCapacity = 140000;

std::unique_ptr<CmdSet_APDU> makeApdu(uint8_t form) {
    switch (form % 5) {
        case 0: return std::make_unique<CmdSet_UKey>();
        case 1: return std::make_unique<CmdSet_UKeyEx>();
        case 2: return std::make_unique<CmdSet_UKeyEx2>();
        case 3: return std::make_unique<CmdSet_UKeyEx_LittleEndian>();
        default: return std::make_unique<CmdSet_UartUKeyEx>();
    }
}

// Serialize with the two-call rule and check the size query agrees with the
// bytes written and that nothing is written past the capacity.
void serializeApdu(const CmdSet_APDU& apdu, size_t capacity) {
    size_t need = 0;
    const uint32_t q = apdu.serialize(nullptr, &need);
    fuzz::Exact out(Bytes(capacity, 0));
    size_t len = capacity;
    const uint32_t r = apdu.serialize(out.p.get(), &len);
    if (q != COSRet::OK) {
        if (r == COSRet::OK) __builtin_trap();
        return;
    }
    if (r == COSRet::OK && len != need) __builtin_trap();
    if (r == COSRet::BUFFER_TOO_SMALL && (capacity >= need || len != capacity)) __builtin_trap();
}

// Returns the unwrap result, or 1 when nothing was unwrapped.
uint32_t roundTrip(const CmdSet& command, CmdSet& answer, const CmdCryptParam* crypt, size_t capacity, bool nullOut) {
    CmdProtocal_WBFKey codec;
    ProtocalParam_WBFKey param;
    size_t need = 0;
    if (codec.wrapCmd(crypt, &param, &command, nullptr, &need) != COSRet::OK) return 1;
    fuzz::Exact out(Bytes(capacity, 0));
    size_t len = capacity;
    const uint32_t r = codec.wrapCmd(crypt, &param, &command, nullOut ? nullptr : out.p.get(), &len);
    if (r != COSRet::OK || nullOut) return 1;
    if (len != need || len > capacity) __builtin_trap();
    answer.resetInData();
    // Receive header = send header, so what was wrapped must unwrap.
    const Bytes frame(out.p.get(), out.p.get() + len);
    fuzz::Exact in(frame);
    return codec.unwrapCmd(crypt, &param, in.p.get(), in.n, &answer);
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (uint8_t what = 0; what < 8; ++what)
        out.push_back({what, 0, 0, 0, 5, 0, 0, 1, 0, 0x04, 0x11, 0x22, 0x33, 0x44, 0x55});
    out.push_back({1, 0, 1, 0, 0, 0, 1, 0, 8, 0x04, 0xAB});  // 65536 data bytes
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
    fuzz::Reader in(raw, size);
    const uint8_t what = in.u8();
    const uint32_t length = in.be32();
    const size_t capacity = in.be32() % (kMaxCapacity + 1);
    const uint8_t flags = in.u8();
    const Bytes seed = in.rest();

    const size_t dataLen = length % (kMaxData + 1);
    Bytes data(dataLen);
    for (size_t i = 0; i < dataLen; ++i) data[i] = seed.empty() ? static_cast<uint8_t>(i) : seed[i % seed.size()];
    const uint8_t* dp = dataLen > 0 ? data.data() : nullptr;

    CmdCryptParam key;
    key.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
    const CmdCryptParam* crypt = (flags & 0x20) ? &key : nullptr;
    const bool nullOut = (flags & 0x40) != 0;

    switch (what % 9) {
        case 0: {
            // Status parsers over every byte of the input.
            for (size_t i = 0; i + 1 < seed.size() || i == 0; ++i) {
                const uint8_t a = seed.empty() ? 0 : seed[i % seed.size()];
                const uint8_t b = seed.size() > 1 ? seed[(i + 1) % seed.size()] : 0;
                (void)RecvParser_SKF::receiveData2COSRet(static_cast<uint16_t>((a << 8) | b));
                (void)RecvParser_SKF::fpState2COSRet(a);
                (void)RecvParser_SModule::receiveData2COSRet(a);
                (void)RecvParser_Morvel::receiveData2COSRet(a, b);
                (void)RecvParser_LockModule::receiveData2COSRet(a);
                (void)RecvParser_Simplest::receiveData2COSRet(a);
                if (i > 64) break;
            }
            break;
        }
        case 1: {
            // APDU serialize: the case from the flags (0-5 include invalid ones), Le from the length.
            std::unique_ptr<CmdSet_APDU> apdu = makeApdu(flags);
            apdu->compose(0x80, 0x50, 0x01, 0x02, dp, dataLen, length);
            apdu->m_case = (flags >> 3) % 6;
            serializeApdu(*apdu, capacity);
            break;
        }
        case 2: {
            // APDU round trip through the tag frame (UKeyEx kinds) or module frame (UART).
            std::unique_ptr<CmdSet_APDU> apdu = makeApdu(flags);
            apdu->compose(0x00, 0xB0, 0x00, 0x00, dp, dataLen, length & 0x1FFFF);
            apdu->m_case = (flags >> 3) % 6;
            std::unique_ptr<CmdSet_APDU> answer = makeApdu(flags);
            roundTrip(*apdu, *answer, crypt, capacity, nullOut);
            break;
        }
        case 3: {
            CmdSet_UKeyBin bin;
            bin.compose(dp, dataLen);
            size_t len = capacity;
            fuzz::Exact out(Bytes(capacity, 0));
            const uint32_t r = bin.serialize(nullOut ? nullptr : out.p.get(), &len);
            if (r == COSRet::OK && !nullOut && len != dataLen) __builtin_trap();
            break;
        }
        case 4: {
            // The answer store against a fuzzed capacity, with or without a buffer.
            CmdSet answer(CMDSET_NAME_BINSTREAM);
            if (flags & 0x01) answer.resetInData();
            if (flags & 0x02) answer.m_inLen = capacity;
            const uint32_t r = answer.storeInData((flags & 0x04) ? nullptr : dp, dataLen);
            if (r == COSRet::OK && answer.m_inData != nullptr && answer.m_inLen > CmdSet::IN_DATA_CAPACITY)
                __builtin_trap();
            break;
        }
        case 5: {
            fuzz::Exact out(Bytes(capacity, 0));
            size_t len = capacity;
            const uint32_t r = CmdSet_CopyOut((flags & 0x04) ? nullptr : dp, dataLen, nullOut ? nullptr : out.p.get(), &len);
            if (r == COSRet::OK && !nullOut && len != dataLen) __builtin_trap();
            break;
        }
        case 6: {
            // Stream kinds through the codec.
            std::unique_ptr<CmdSet_Stream> c, a;
            switch (flags % 4) {
                case 0: c = std::make_unique<CmdSet_BinStream>(); a = std::make_unique<CmdSet_BinStream>(); break;
                case 1: c = std::make_unique<CmdSet_SModuleBin>(); a = std::make_unique<CmdSet_SModuleBin>(); break;
                case 2: c = std::make_unique<CmdSet_PureBinStream>(); a = std::make_unique<CmdSet_PureBinStream>(); break;
                default: c = std::make_unique<CmdSet_LockModuleBin>(); a = std::make_unique<CmdSet_LockModuleBin>(); break;
            }
            c->m_data = dp;
            c->m_dataLen = dataLen;
            if (roundTrip(*c, *a, crypt, capacity, nullOut) == COSRet::OK && c->isNamed(CMDSET_NAME_BINSTREAM) &&
                (a->m_inLen != dataLen || (dataLen > 0 && std::memcmp(a->m_inData, dp, dataLen) != 0)))
                __builtin_trap();
            break;
        }
        case 7: {
            // Module command round trip: the command byte comes back as the status.
            CmdSet_SModule c, a;
            c.compose(static_cast<uint8_t>(length >> 24), dp, dataLen);
            if (roundTrip(c, a, crypt, capacity, nullOut) == COSRet::OK &&
                (a.m_status != c.m_cmd || a.m_inLen != dataLen ||
                 (dataLen > 0 && std::memcmp(a.m_inData, dp, dataLen) != 0)))
                __builtin_trap();
            break;
        }
        default: {
            CmdSet_LockModule c, a;
            const uint8_t addr[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            c.compose_package(static_cast<CmdSet_LockModule::_PackageType>(flags % 6), addr,
                              static_cast<uint8_t>(length >> 24), dp, dataLen);
            roundTrip(c, a, crypt, capacity, nullOut);
            break;
        }
    }
    return 0;
}
