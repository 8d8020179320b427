// unwrapCmd of the codecs the other targets do not reach directly (CCID
// key, SPI-bridge key, USB mock-SPI, QFort module, simple disk, RUvod and
// its crypt store, Q9D4Dravik, HID key and HID e-wallet), for every command
// set kind (the kinds a codec refuses included), with and without a key
// record and with each parameter record the codec takes; the status parsers
// over every status value; the multi-card feature decoder.
//
// Input:
//   byte 0  codec (see kCodecs); values past the table: status parsers and
//           the multi-card feature decoder over the rest
//   byte 1  answer set kind (see kSets)
//   byte 2  bit0 16-byte key record, bit1 answer buffer made, bit2 capacity
//           from byte 3, bit3 null parameter record, bit4 parameter variant
//   byte 3  capacity
//   rest    the answer as it came from the transport
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "COSCommon.h"
#include "COSFeature_USBMultiCard.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_CCIDKey.h"
#include "CmdProtocal_HIDEWallet.h"
#include "CmdProtocal_HIDKey.h"
#include "CmdProtocal_Q9D4Dravik.h"
#include "CmdProtocal_QFortModule.h"
#include "CmdProtocal_RUvod.h"
#include "CmdProtocal_SPIKey.h"
#include "CmdSet.h"
#include "FuzzCommon.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

using fuzz::Bytes;

namespace {

struct Codec {
    std::function<std::unique_ptr<CmdProtocal>()> make;
    std::function<std::unique_ptr<ProtocalParam>(bool variant)> param;
};

template <class C>
std::unique_ptr<CmdProtocal> codec() { return std::make_unique<C>(); }
template <class P, class Q = P>
std::unique_ptr<ProtocalParam> param(bool variant) {
    if (variant) return std::make_unique<Q>();
    return std::make_unique<P>();
}

const Codec kCodecs[] = {
    {codec<CmdProtocal_CCIDKey>, param<ProtocalParam_CCIDKey>},
    {codec<CmdProtocal_SPIKey>, param<ProtocalParam_SPIKey>},
    {codec<CmdProtocal_USBMockSPI>, param<ProtocalParam_USBMockSPI>},
    {codec<CmdProtocal_QFortModule>, param<ProtocalParam_QFortModule>},
    {codec<CmdProtocal_SimpleDisk>, param<ProtocalParam_SimpleDisk>},
    {codec<CmdProtocal_RUvod>, param<ProtocalParam_RUvod>},
    {codec<CmdProtocal_RUvodCryptStore>, param<ProtocalParam_RUvodCryptStore>},
    {codec<CmdProtocal_Q9D4Dravik>, param<ProtocalParam_Q9D4Dravik, ProtocalParam_Q9D4DravikCustom>},
    {codec<CmdProtocal_HIDKey>, param<ProtocalParam_HIDKey, ProtocalParam_HIDLegacyKey>},
    {codec<CmdProtocal_HIDKey>, param<ProtocalParam_HIDSKFKey, ProtocalParam_NR471>},
    {codec<CmdProtocal_HIDEWallet>, param<ProtocalParam_HIDEWallet>},
};
constexpr size_t kCodecCount = sizeof(kCodecs) / sizeof(kCodecs[0]);

template <class S>
std::unique_ptr<CmdSet> set() { return std::make_unique<S>(); }
using SetMaker = std::unique_ptr<CmdSet> (*)();
const SetMaker kSets[] = {
    set<CmdSet_UKey>,       set<CmdSet_UKeyEx>,    set<CmdSet_UKeyEx2>,  set<CmdSet_UKeyEx_LittleEndian>,
    set<CmdSet_UartUKeyEx>, set<CmdSet_UKeyBin>,   set<CmdSet_BinStream>, set<CmdSet_PureBinStream>,
    set<CmdSet_SModule>,    set<CmdSet_SModuleBin>, set<CmdSet_Morvel>,   set<CmdSet_Simplest>,
    set<CmdSet_KVZ>,        set<CmdSet_Reader>,    set<CmdSet_LockModule>, set<CmdSet_WDLBinCmd>,
};
constexpr size_t kSetCount = sizeof(kSets) / sizeof(kSets[0]);

void parsersAndFeatures(const Bytes& rest) {
    fuzz::Reader in(rest.data(), rest.size());
    const uint16_t sw = in.be16();
    const uint8_t a = in.u8(), b = in.u8();
    (void)RecvParser_SKF::receiveData2COSRet(sw);
    (void)RecvParser_SKF::fpState2COSRet(a);
    (void)RecvParser_SModule::receiveData2COSRet(a);
    (void)RecvParser_Morvel::receiveData2COSRet(a, b);
    (void)RecvParser_LockModule::receiveData2COSRet(a);
    (void)RecvParser_Simplest::receiveData2COSRet(a);
    const Bytes data = in.bytes(in.u8());
    const Bytes id = in.rest();
    fuzz::Exact d(data), i(id);
    COSFeature_USBMultiCard f;
    (void)f.setFeatures(data.empty() ? nullptr : d.p.get(), d.n, id.empty() ? nullptr : i.p.get(), i.n);
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // An APDU answer (data + 90 00), a tag frame, a module frame around a
    // status byte, a bare status word, for every codec and a few kinds.
    const Bytes bodies[] = {
        {0x11, 0x22, 0x33, 0x90, 0x00},
        {0x56, 0x58, 0x52, 0x44, 0xC0, 0x00, 0x05, 0x11, 0x22, 0x33, 0x90, 0x00},
        fuzz::moduleFrame({0x00, 0x12, 0x34}, false),
        {0x90, 0x00},
    };
    for (uint8_t c = 0; c < kCodecCount; ++c)
        for (uint8_t s : {0, 1, 2, 6, 8, 12, 13})
            for (const Bytes& body : bodies) {
                Bytes seed = {c, s, 0x02, 0x00};
                fuzz::append(seed, body);
                out.push_back(seed);
            }
    out.push_back(Bytes{static_cast<uint8_t>(kCodecCount), 0, 0, 0, 0x6A, 0x82, 0x01, 0x02, 4, 1, 0, 0, 0, 0x55});
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CaseInput in = fuzz::readCaseInput(data, size);
    // readCaseInput: byte 0 what, byte 1 flags, bytes 2-3 capacity; here byte 1
    // is the set kind and byte 2 the flags (byte 3 the capacity).
    const uint8_t setKind = in.flags;
    const uint8_t flags = static_cast<uint8_t>(in.capacity >> 8);
    const size_t capacity = in.capacity & 0xFF;
    if (in.what >= kCodecCount) {
        parsersAndFeatures(in.buf);
        return 0;
    }
    const Codec& c = kCodecs[in.what];
    std::unique_ptr<CmdProtocal> codec = c.make();
    std::unique_ptr<ProtocalParam> p = c.param((flags & 0x10) != 0);
    std::unique_ptr<CmdSet> answer = kSets[setKind % kSetCount]();
    if (flags & 0x02) answer->resetInData();
    if (flags & 0x04) answer->m_inLen = capacity;

    CmdCryptParam key;
    key.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
    const CmdCryptParam* crypt = (flags & 0x01) ? &key : nullptr;

    fuzz::Exact exact(in.buf);
    const uint32_t ret = codec->unwrapCmd(crypt, (flags & 0x08) ? nullptr : p.get(), exact.p.get(), exact.n,
                                          answer.get());
    fuzz::trace(answer->getName().c_str(), ret);
    if (ret == COSRet::OK && answer->m_inData != nullptr && !answer->isNamed(CMDSET_NAME_LOCKMODULE)) {
        // A stored answer never claims more than its buffer holds.
        if (answer->m_inLen > CmdSet::IN_DATA_CAPACITY) __builtin_trap();
    }
    // No input at all, and a null one with a length.
    (void)codec->unwrapCmd(crypt, p.get(), nullptr, exact.n, answer.get());
    (void)codec->unwrapCmd(crypt, p.get(), exact.p.get(), 0, answer.get());
    return 0;
}
