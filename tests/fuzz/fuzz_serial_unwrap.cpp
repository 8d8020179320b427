// The serial codecs' unwrapCmd for every set kind they accept (and one they
// refuse), with and without a key record.
//
// Input:
//   byte 0  codec and kind (see kCases)
//   byte 1  bit0 16-byte key record, bit1 answer buffer made,
//           bit2 answer capacity from bytes 2-3, bit3 fix the frame's own
//           checks (length field, CRC or sum) so the deeper paths run
//   bytes 2-3 capacity (BE16)
//   rest    the answer as it came off the line
#include <cstdint>
#include <memory>
#include <vector>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_SerialFPModule.h"
#include "CmdProtocal_SerialLockFPModule.h"
#include "CmdProtocal_SerialSimple.h"
#include "CmdProtocal_SerialWDL.h"
#include "CmdSet.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

enum Codec { FP, LOCK, SIMPLE, WDL };
// Frame checks the fix-up restores: module frame (CRC at 8 + N), lock
// packet (sum at 7 + L), module-command packet (CRC of L - 2 bytes from 9).
enum Fix { NONE, MODULE, LOCKSUM, LOCKCRC };

struct Case {
    Codec codec;
    Fix fix;
    std::unique_ptr<CmdSet> (*make)();
};

template <class S>
std::unique_ptr<CmdSet> make() { return std::make_unique<S>(); }

const Case kCases[] = {
    {FP, MODULE, make<CmdSet_SModule>},         {FP, NONE, make<CmdSet_BinStream>},
    {FP, MODULE, make<CmdSet_SModuleBin>},      {FP, MODULE, make<CmdSet_UKeyEx>},
    {FP, MODULE, make<CmdSet_UKeyBin>},         {FP, NONE, make<CmdSet_Morvel>},
    {LOCK, LOCKSUM, make<CmdSet_LockModule>},   {LOCK, LOCKSUM, make<CmdSet_BinStream>},
    {LOCK, LOCKSUM, make<CmdSet_LockModuleBin>}, {LOCK, LOCKCRC, make<CmdSet_SModule>},
    {SIMPLE, NONE, make<CmdSet_BinStream>},     {WDL, NONE, make<CmdSet_WDLTextCmd>},
    {WDL, NONE, make<CmdSet_WDLBinCmd>},
};
constexpr size_t kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

void wr16(Bytes& b, size_t at, size_t v) {
    b[at] = static_cast<uint8_t>((v >> 8) & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

void fixUp(Fix fix, Bytes& f) {
    if (fix == MODULE && f.size() >= 11) {
        const size_t n = f.size() - 10;
        wr16(f, 6, n);
        wr16(f, 8 + n, CommUtil_CRC16(f.data() + 8, n, 0));
    } else if ((fix == LOCKSUM || fix == LOCKCRC) && f.size() >= 12) {
        const size_t l = f.size() - 9;
        wr16(f, 7, l);
        uint32_t sum = 0;
        for (size_t i = 6; i < 7 + l; ++i) sum += f[i];
        wr16(f, 7 + l, fix == LOCKSUM ? (sum & 0xFFFF) : CommUtil_CRC16(f.data() + 9, l - 2, 0));
    }
}

std::unique_ptr<CmdProtocal> codecOf(Codec c) {
    switch (c) {
        case FP: return std::make_unique<CmdProtocal_SerialFPModule>();
        case LOCK: return std::make_unique<CmdProtocal_SerialLockFPModule>();
        case SIMPLE: return std::make_unique<CmdProtocal_SerialSimple>();
        default: return std::make_unique<CmdProtocal_SerialWDL>();
    }
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (uint8_t k = 0; k < kCaseCount; ++k) {
        Bytes s = {k, 0x0A, 0x00, 0x00};
        fuzz::append(s, fuzz::moduleFrame({0x00, 0x12, 0x34}, false));
        out.push_back(s);
    }
    Bytes ack = {6, 0x02, 0x00, 0x00};
    fuzz::append(ack, {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A});
    out.push_back(ack);
    Bytes line = {12, 0x02, 0x00, 0x00, 'U', '1', '2', '9', '0', '0', '0', '\n'};
    out.push_back(line);
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CaseInput in = fuzz::readCaseInput(data, size);
    const Case& c = kCases[in.what % kCaseCount];
    std::unique_ptr<CmdSet> answer = c.make();
    if (in.flags & 0x02) answer->resetInData();
    if (in.flags & 0x04) answer->m_inLen = in.capacity;
    if (in.flags & 0x08) fixUp(c.fix, in.buf);

    CmdCryptParam key;
    const uint8_t k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    key.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, k, 16, k, 16);
    const CmdCryptParam* crypt = (in.flags & 0x01) ? &key : nullptr;

    std::unique_ptr<CmdProtocal> codec = codecOf(c.codec);
    fuzz::Exact exact(in.buf);
    const uint32_t ret = codec->unwrapCmd(crypt, nullptr, exact.p.get(), exact.n, answer.get());
    fuzz::trace(answer->getName().c_str(), ret);
    if (ret == COSRet::OK && answer->m_inData != nullptr && !answer->isNamed(CMDSET_NAME_LOCKMODULE)) {
        // A stored answer never claims more than the buffer or the input holds.
        if (answer->m_inLen > CmdSet::IN_DATA_CAPACITY || answer->m_inLen > exact.n) __builtin_trap();
    }
    (void)codec->unwrapCmd(crypt, nullptr, nullptr, exact.n, answer.get());
    return 0;
}
