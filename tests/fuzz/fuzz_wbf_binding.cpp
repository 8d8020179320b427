// BaseAPIEx_WBFKey::sendCommand against the scripted transport: the answer
// reads return fuzzer-chosen bytes in fuzzer-chosen pieces (plain reads,
// cascade C1/C0 reassembly, interrupt reads in between, failing reads and
// writes).
//
// Input:
//   byte 0  command kind (see makeCommand)
//   byte 1  bit0 cascade, bit1 interrupt read before answers, bit2 key record,
//           bit3 answer buffer made, bit4 answer capacity from byte 2,
//           bit5 one scripted write failure (code from byte 3),
//           bit6 structured answer (see below), bit7 null parameter record
//   byte 2  capacity, byte 3 write-failure code
//   byte 4  bit0 cascade configuration from the input (5 bytes follow:
//           chunk size, chunk width, last width, chunk header length, last
//           header length)
//   then    raw: items [selector][BE16 length][bytes] until the end
//                (selector 0-0xDF: bytes; otherwise a DeviceIo failure code)
//           structured: [BE16 L][L body bytes][piece sizes ...]: the body
//                is wrapped as the command kind's answer frame and, in
//                cascade mode, split into pieces of the given sizes
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "FuzzCommon.h"
#include "ProtocalParam.h"

using fuzz::Bytes;

namespace {

const uint8_t kData[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
const uint8_t kModuleBin[] = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1};
const uint8_t kLockBin[] = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x10};
const uint8_t kAddr[4] = {0xFF, 0xFF, 0xFF, 0xFF};

struct Exchange {
    std::unique_ptr<CmdSet> command;
    std::unique_ptr<CmdSet> answer;
    bool module = false;  // answer is a module frame inside a tag frame
    bool lock = false;    // answer is a lock-module packet
    bool tagged = true;   // answer travels in a tag frame
};

Exchange makeExchange(uint8_t kind) {
    Exchange e;
    switch (kind % 9) {
        case 0: {
            auto c = std::make_unique<CmdSet_SModule>();
            c->compose(0xA1, nullptr, 0);
            e.command = std::move(c);
            e.answer = std::make_unique<CmdSet_SModule>();
            e.module = true;
            break;
        }
        case 1: {
            auto c = std::make_unique<CmdSet_UKeyEx>();
            c->compose(0x80, 0xCA, 0x00, 0x00, kData, sizeof(kData), 0x100);
            e.command = std::move(c);
            e.answer = std::make_unique<CmdSet_UKeyEx>();
            break;
        }
        case 2: {
            auto c = std::make_unique<CmdSet_UKeyEx2>();
            c->compose(0x00, 0x84, 0x00, 0x00, 8);
            e.command = std::move(c);
            e.answer = std::make_unique<CmdSet_UKeyEx2>();
            break;
        }
        case 3: {
            auto c = std::make_unique<CmdSet_UartUKeyEx>();
            c->compose(0x00, 0xA4, 0x04, 0x00, kData, 5);
            e.command = std::move(c);
            e.answer = std::make_unique<CmdSet_UartUKeyEx>();
            e.module = true;
            break;
        }
        case 4: {
            auto c = std::make_unique<CmdSet_BinStream>();
            c->compose(kData, sizeof(kData));
            e.command = std::move(c);
            e.answer = std::make_unique<CmdSet_BinStream>();
            break;
        }
        case 5: {
            auto c = std::make_unique<CmdSet_SModuleBin>();
            c->compose(kModuleBin, sizeof(kModuleBin));
            e.command = std::move(c);
            e.answer = std::make_unique<CmdSet_SModuleBin>();
            e.module = true;
            break;
        }
        case 6: {
            auto c = std::make_unique<CmdSet_PureBinStream>();
            c->compose(kData, sizeof(kData));
            e.command = std::move(c);
            e.answer = std::make_unique<CmdSet_PureBinStream>();
            e.tagged = false;
            break;
        }
        case 7: {
            auto c = std::make_unique<CmdSet_LockModule>();
            c->compose_package(CmdSet_LockModule::PACKAGE_CMD, kAddr, 0x01, kData, 3);
            e.command = std::move(c);
            e.answer = std::make_unique<CmdSet_LockModule>();
            e.lock = true;
            e.tagged = false;
            break;
        }
        default: {
            auto c = std::make_unique<CmdSet_LockModuleBin>();
            c->compose(kLockBin, sizeof(kLockBin));
            e.command = std::move(c);
            e.answer = std::make_unique<CmdSet_LockModuleBin>();
            e.lock = true;
            e.tagged = false;
            break;
        }
    }
    return e;
}

Bytes stored(const CmdSet& a) { return Bytes(a.m_inData, a.m_inData + a.m_inLen); }

// The answer of a well-formed frame around `body`, kind by kind.
void checkWhole(const Exchange& e, bool keyed, const Bytes& body, const Bytes& frame, uint32_t ret) {
    const CmdSet& a = *e.answer;
    const std::string& name = a.getName();
    if (name == CMDSET_NAME_SMODULE) {
        if (body.empty()) return;  // an empty module body is refused
        const auto& m = static_cast<const CmdSet_SModule&>(a);
        if (ret != COSRet::OK || m.m_status != body[0] || stored(a) != Bytes(body.begin() + 1, body.end()))
            __builtin_trap();
    } else if (name == CMDSET_NAME_UARTUKEYEX || name == CMDSET_NAME_UKEYEX || name == CMDSET_NAME_UKEYEX2) {
        if (body.size() < 2) return;
        const auto& apdu = static_cast<const CmdSet_APDU&>(a);
        const uint16_t sw = static_cast<uint16_t>((body[body.size() - 2] << 8) | body.back());
        if (ret != COSRet::OK || apdu.m_sw != sw || stored(a) != Bytes(body.begin(), body.end() - 2))
            __builtin_trap();
    } else if (name == CMDSET_NAME_BINSTREAM || name == CMDSET_NAME_PUREBINSTREAM) {
        if (ret != COSRet::OK || stored(a) != body) __builtin_trap();
    } else if (name == CMDSET_NAME_SMODULEBIN) {
        if (body.empty() && !keyed) return;
        if (ret != COSRet::OK || stored(a) != Bytes(frame.begin(), frame.end() - 2)) __builtin_trap();
    } else if (name == CMDSET_NAME_LOCKMODULEBIN) {
        if (ret != COSRet::OK || stored(a) != frame) __builtin_trap();
    } else if (name == CMDSET_NAME_LOCKMODULE) {
        const bool withCmd = frame[6] == 0x07;
        if (withCmd && body.empty()) return;
        const auto& l = static_cast<const CmdSet_LockModule&>(a);
        const Bytes content(body.begin() + (withCmd ? 1 : 0), body.end());
        if (ret != COSRet::OK || (withCmd && l.m_cmd != body[0]) || l.m_content != content) __builtin_trap();
    }
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // Structured answers of each kind, plain and cascaded in 3-byte pieces.
    for (uint8_t kind = 0; kind < 9; ++kind)
        for (uint8_t flags : {0x48, 0x49, 0x4B, 0x4C}) {
            Bytes s = {kind, flags, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x11, 0x22, 0x33, 0x90, 0x00, 0x03};
            out.push_back(s);
        }
    // Raw cascaded answer: C1 piece, then C0 piece, of a tag frame payload.
    Bytes raw = {4, 0x09, 0x00, 0x00, 0x00};
    const Bytes c1 = {0x56, 0x58, 0x52, 0x44, 0xC1, 0x00, 0x02, 0x11, 0x22};
    const Bytes c0 = {0x56, 0x58, 0x52, 0x44, 0xC0, 0x00, 0x01, 0x33};
    raw.push_back(0x00);
    fuzz::putBe16(raw, c1.size());
    fuzz::append(raw, c1);
    raw.push_back(0x00);
    fuzz::putBe16(raw, c0.size());
    fuzz::append(raw, c0);
    out.push_back(raw);
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    Exchange e = makeExchange(in.u8());
    const uint8_t flags = in.u8();
    const uint8_t capacity = in.u8();
    const uint8_t writeCode = in.u8();
    const uint8_t more = in.u8();

    BaseAPIEx_WBFKey bind;
    bind.set_cascade_communicate(flags & 0x01);
    bind.set_wait_interrupt_before_input(flags & 0x02);
    if (more & 0x01) {
        CascadeConfig& cc = bind.m_cascadeConfig;
        cc.chunkSize = in.u8();
        cc.chunkLenWidth = in.u8() % 10;
        cc.lastChunkLenWidth = in.u8() % 10;
        cc.chunkHeader.resize(in.u8() % 8, 0xC1);
        cc.lastChunkHeader.resize(in.u8() % 8, 0xC0);
    }
    CmdCryptParam key;
    key.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
    const CmdCryptParam* crypt = (flags & 0x04) ? &key : nullptr;
    if (flags & 0x08) e.answer->resetInData();
    if (flags & 0x10) e.answer->m_inLen = capacity;

    fuzz::Script& s = fuzz::script();
    s.clear();
    if (flags & 0x20) s.writeFailures.push_back(fuzz::deviceIoCode(writeCode));

    // A well-formed answer delivered intact must come out whole (checked
    // after the exchange): the plain and the cascaded paths agree.
    bool expectWhole = false;
    Bytes body, frame;
    if (flags & 0x40) {
        body = in.bytes(in.be16());
        const Bytes sizes = in.rest();
        if (e.lock) {
            frame = fuzz::lockPacket(body.empty() ? 0x07 : (body[0] & 1 ? 0x07 : 0x02), body);
        } else if (e.module) {
            frame = fuzz::moduleFrame(body, crypt != nullptr);
        } else {
            frame = body;
        }
        std::vector<Bytes> reads;
        if (e.tagged && (flags & 0x01))
            reads = fuzz::cascadePieces(frame, sizes);
        else
            reads.push_back(e.tagged ? fuzz::tagFrame(frame) : frame);
        for (Bytes& r : reads) {
            if (flags & 0x02) s.reads.push_back({0, {0x00}});  // the interrupt read before each answer read
            s.reads.push_back({0, std::move(r)});
        }
        const bool cascade = (flags & 0x01) != 0;
        expectWhole = !(flags & (0x10 | 0x20 | 0x80)) && (flags & 0x08) && !(more & 0x01) &&
                      frame.size() <= 0xFFFF && reads.size() < 1900 && (e.tagged || !cascade);
    }
    if (!(flags & 0x40)) {
        while (in.left() > 0) {
            const uint8_t selector = in.u8();
            Bytes bytes = in.bytes(in.be16());
            if (selector < 0xE0)
                s.reads.push_back({0, std::move(bytes)});
            else
                s.reads.push_back({fuzz::deviceIoCode(selector), {}});
        }
    }

    // A new binding first drains what an earlier connection may have left
    // on the channel: its drain read finds the line quiet.
    s.reads.push_front({0x80000013, {}});

    ProtocalParam_WBFKey param;
    _cosDeviceContext ctx{};
    const uint32_t ret = bind.sendCommand(fuzz::device(), &ctx, crypt, nullptr, (flags & 0x80) ? nullptr : &param,
                                          e.command.get(), e.answer.get());
    fuzz::trace(e.command->getName().c_str(), ret);
    if (expectWhole) checkWhole(e, crypt != nullptr, body, frame, ret);
    if (ret == COSRet::OK && e.answer->m_inData != nullptr && e.answer->m_inLen > CmdSet::IN_DATA_CAPACITY &&
        !e.lock)
        __builtin_trap();
    // The retry bound: at most 4 writes of the command (cascade: per piece).
    if (!(flags & 0x01) && s.writes > BaseAPIEx_WBFKey::MAX_ATTEMPTS) __builtin_trap();
    s.clear();
    return 0;
}
