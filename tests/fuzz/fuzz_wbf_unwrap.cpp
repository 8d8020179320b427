// CmdProtocal_WBFKey::unwrapCmd for every accepted command-set kind (and for
// bare sets carrying an accepted name, and for refused names), with and
// without a key record, with a default or a caller-chosen receive header.
//
// Input:
//   byte 0  answer kind (see makeAnswer)
//   byte 1  bit0 16-byte key record, bit1 short key record (8 bytes),
//           bit2 answer buffer made, bit3 answer capacity from byte 2,
//           bit4 receive header from the input, bit5-6 layout (0 raw,
//           1 checksums fixed up in place, 2 frame built around the rest),
//           bit7 null parameter record
//   byte 2  capacity (bit3), then when bit4: header length (0-7) + header
//   rest    the answer frame (layout 0/1) or the body (layout 2)
#include <cstdint>
#include <memory>
#include <vector>

#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdProtocal_WBFKey.h"
#include "CmdSet.h"
#include "FuzzCommon.h"
#include "ProtocalParam.h"

using fuzz::Bytes;

namespace {

const char* const kNames[] = {
    CMDSET_NAME_UKEYEX,      CMDSET_NAME_BINSTREAM,      CMDSET_NAME_SMODULEBIN,  CMDSET_NAME_SMODULE,
    CMDSET_NAME_PUREBINSTREAM, CMDSET_NAME_UKEYEX2,      CMDSET_NAME_UARTUKEYEX,  CMDSET_NAME_LOCKMODULE,
    CMDSET_NAME_LOCKMODULEBIN,
};
constexpr size_t kAccepted = sizeof(kNames) / sizeof(kNames[0]);

// 0-8: the kind's own class; 9-17: a bare CmdSet with that name; 18-20:
// kinds the codec refuses.
std::unique_ptr<CmdSet> makeAnswer(uint8_t kind) {
    switch (kind % 21) {
        case 0: return std::make_unique<CmdSet_UKeyEx>();
        case 1: return std::make_unique<CmdSet_BinStream>();
        case 2: return std::make_unique<CmdSet_SModuleBin>();
        case 3: return std::make_unique<CmdSet_SModule>();
        case 4: return std::make_unique<CmdSet_PureBinStream>();
        case 5: return std::make_unique<CmdSet_UKeyEx2>();
        case 6: return std::make_unique<CmdSet_UartUKeyEx>();
        case 7: return std::make_unique<CmdSet_LockModule>();
        case 8: return std::make_unique<CmdSet_LockModuleBin>();
        case 18: return std::make_unique<CmdSet_UKey>();
        case 19: return std::make_unique<CmdSet_UKeyEx_LittleEndian>();
        case 20: return std::make_unique<CmdSet_Morvel>();
        default: return std::make_unique<CmdSet>(kNames[(kind % 21) - kAccepted]);
    }
}

uint16_t rd16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
void wr16(Bytes& b, size_t at, size_t v) {
    b[at] = static_cast<uint8_t>((v >> 8) & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

// Layout 1: make the frame's own checks pass where the frame is long enough
// (tag length, module CRC, lock-module sum), keeping everything else.
void fixUp(const std::string& name, Bytes& f, size_t headerLen) {
    if (name == CMDSET_NAME_LOCKMODULE || name == CMDSET_NAME_LOCKMODULEBIN) {
        if (f.size() < 11) return;
        size_t m = rd16(f, 7);
        if (m < 2 || 9 + m > f.size()) {
            m = f.size() - 9;
            wr16(f, 7, m);
        }
        uint32_t sum = 0;
        for (size_t i = 6; i < 7 + m; ++i) sum += f[i];
        wr16(f, 7 + m, sum & 0xFFFF);
        return;
    }
    if (name == CMDSET_NAME_PUREBINSTREAM || f.size() < headerLen + 2) return;
    const size_t p = f.size() - headerLen - 2;
    wr16(f, headerLen, p);
    const bool module = name == CMDSET_NAME_SMODULE || name == CMDSET_NAME_SMODULEBIN || name == CMDSET_NAME_UARTUKEYEX;
    if (!module || p < 10) return;
    const size_t body = headerLen + 2;
    size_t n = rd16(f, body + 6);
    if (n == 0 || n > p - 10) {
        n = p - 10;
        if (n == 0) return;
        wr16(f, body + 6, n);
    }
    const uint16_t crc = CommUtil_CRC16(f.data() + body + 8, n, 0);
    // SModuleBin checks the CRC in the last two bytes, the others right after N bytes.
    wr16(f, name == CMDSET_NAME_SMODULEBIN ? f.size() - 2 : body + 8 + n, crc);
}

// Layout 2: a well-formed frame around `body` for the kind.
Bytes build(const std::string& name, const Bytes& body, bool encrypt, const Bytes& header) {
    Bytes payload;
    if (name == CMDSET_NAME_PUREBINSTREAM) return body;
    if (name == CMDSET_NAME_LOCKMODULE || name == CMDSET_NAME_LOCKMODULEBIN) {
        const uint8_t ids[] = {0x01, 0x07, 0x02, 0x08};
        return fuzz::lockPacket(ids[body.empty() ? 0 : body[0] % 4], body);
    }
    if (name == CMDSET_NAME_SMODULE || name == CMDSET_NAME_UARTUKEYEX || name == CMDSET_NAME_SMODULEBIN)
        payload = fuzz::moduleFrame(body, encrypt);
    else
        payload = body;
    Bytes f = header;
    fuzz::putBe16(f, payload.size());
    fuzz::append(f, payload);
    return f;
}

std::vector<Bytes> seeds() {
    const Bytes defaultHeader(fuzz::kVxrdC0, fuzz::kVxrdC0 + 5);
    std::vector<Bytes> out;
    // Layout 2 bodies for each accepted kind, plain and keyed.
    for (uint8_t kind = 0; kind < kAccepted; ++kind)
        for (uint8_t flags : {0x44, 0x45}) out.push_back({kind, flags, 0x00, 0x00, 0x11, 0x22, 0x90, 0x00});
    // Raw frames: a UKeyEx answer and an SModule answer (status 00, one data byte).
    Bytes ukey = {0, 0x04};
    fuzz::append(ukey, fuzz::tagFrame({0x01, 0x02, 0x90, 0x00}));
    out.push_back(ukey);
    Bytes smod = {3, 0x04};
    fuzz::append(smod, fuzz::tagFrame(fuzz::moduleFrame({0x00, 0x5A}, false)));
    out.push_back(smod);
    Bytes lock = {7, 0x04};
    fuzz::append(lock, fuzz::lockPacket(0x07, {0x00, 0x01}));
    out.push_back(lock);
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    std::unique_ptr<CmdSet> answer = makeAnswer(in.u8());
    const uint8_t flags = in.u8();
    const uint8_t capacity = in.u8();

    CmdCryptParam key;
    const CmdCryptParam* crypt = nullptr;
    if (flags & 0x03) {
        key.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, (flags & 0x01) ? 16 : 8, fuzz::kIv,
                       (flags & 0x01) ? 16 : 8);
        crypt = &key;
    }
    if (flags & 0x04) answer->resetInData();
    if (flags & 0x08) answer->m_inLen = capacity;

    ProtocalParam_WBFKey param;
    if (flags & 0x10) {
        const Bytes header = in.bytes(in.u8() % 8);
        param.setRecvHeader(header.empty() ? nullptr : header.data(), header.size());
    }
    const Bytes header(param.recvHeader, param.recvHeader + param.recvHeaderLen);

    Bytes frame = in.rest();
    switch ((flags >> 5) & 0x03) {
        case 1: fixUp(answer->getName(), frame, header.size()); break;
        case 2: frame = build(answer->getName(), frame, (flags & 0x01) != 0, header); break;
        default: break;
    }

    CmdProtocal_WBFKey codec;
    fuzz::Exact exact(frame);
    ProtocalParam* p = (flags & 0x80) ? nullptr : &param;
    const uint32_t ret = codec.unwrapCmd(crypt, p, exact.p.get(), exact.n, answer.get());
    fuzz::trace(answer->getName().c_str(), ret);
    if (ret == COSRet::OK && !answer->isNamed(CMDSET_NAME_LOCKMODULE)) {
        // A stored answer never claims more than the buffer holds.
        if (answer->m_inData != nullptr && answer->m_inLen > CmdSet::IN_DATA_CAPACITY) __builtin_trap();
        if (answer->m_inData != nullptr && answer->m_inLen > exact.n) __builtin_trap();
    }
    // A null input is refused, never read.
    (void)codec.unwrapCmd(crypt, p, nullptr, exact.n, answer.get());
    return 0;
}
