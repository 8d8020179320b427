// Answer decoding of the serial fingerprint-module classes (SerialMOC,
// SerialMOH80, SerialMOH, Pure and full) over BaseAPIEx_SerialFPModule and
// the byte-stream transport: module frames (plaintext or under the session
// key) around a fuzzed status byte and data, raw line bytes, and quiet
// points where a read times out, so the sync hunt, the module exchange's
// repeats, the answer bounds and the two-call copies are all reached.
//
// Input:
//   byte 0  bits 0-2 the class, bit 3 a session key in use
//   then    operations until the end, each:
//           [op][arg byte][number of answers (low 3 bits)] then per answer
//           [kind][L][L bytes]; kind 0-0x3F: module frame under the session
//           key when one is in use, 0x40-0x7F: module frame in plaintext,
//           0x80-0xEF: raw line bytes, 0xF0-: a read that times out once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "BaseAPIEx_SerialFPModule.h"
#include "COSAPI_DevInfo.h"
#include "COSCommon.h"
#include "CommUtil.h"
#include "CmdCryptParam.h"
#include "DevAPI_SerialFPModules.h"
#include "FuzzCommon.h"
#include "FuzzStream.h"

using fuzz::Bytes;

namespace {

using Family = DevAPI_FPModuleFamily<BaseAPIEx_SerialFPModule>;
constexpr uint8_t kOps = 14;

std::unique_ptr<Family> makeDev(uint8_t which, BaseAPIEx_SerialFPModule* b) {
    switch (which % 6) {
        case 0: return std::make_unique<DevAPI_SerialMOCFPModule>(b, 20);
        case 1: return std::make_unique<DevAPI_SerialMOCFPModulePure>(b);
        case 2: return std::make_unique<DevAPI_SerialMOH80FPModule>(b, 144);
        case 3: return std::make_unique<DevAPI_SerialMOH80FPModulePure>(b);
        case 4: return std::make_unique<DevAPI_SerialMOHFPModule>(b, 52);
        default: return std::make_unique<DevAPI_SerialMOHFPModulePure>(b);
    }
}

void queueAnswers(fuzz::Reader& in, bool keyed) {
    fuzz::Stream& s = fuzz::stream();
    s.clear();
    const uint8_t n = in.u8() & 0x07;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        const Bytes content = in.bytes(in.u8());
        if (kind < 0x80)
            fuzz::append(s.bytes, fuzz::moduleFrame(content, keyed && kind < 0x40));
        else if (kind >= 0xF0)
            s.quiet.push_back(s.bytes.size());
        else
            fuzz::append(s.bytes, content);
    }
}

uint32_t runOp(uint8_t op, uint8_t arg, Family& dev) {
    void* h = fuzz::streamDevice();
    _cosDeviceContext ctx{};
    switch (op % kOps) {
        case 0: {
            _COSAPI_DevInfo info;
            std::memset(&info, 0xA5, sizeof(info));
            uint32_t flags = 0;
            (void)dev.getSupportedDevInfo(&flags);
            flags &= static_cast<uint32_t>(arg) * 0x01010101u;
            const uint32_t ret = dev.getDeviceInfo(h, &ctx, flags, &info);
            // The version text always ends within its field.
            if (ret == COSRet::OK && (flags & COSAPI_DEVINFO_FIRMWAREVERSION) &&
                std::memchr(info.szFirmwareVersion, 0, sizeof info.szFirmwareVersion) == nullptr)
                __builtin_trap();
            return ret;
        }
        case 1: {
            const uint8_t path[] = "fuzz";
            return dev.initdevice(h, &ctx, path, sizeof(path) - 1);
        }
        case 2: {
            std::vector<uint8_t> sig(arg);
            size_t len = sig.size();
            const uint8_t msg[32] = {1, 2, 3};
            const uint32_t ret = dev.signWithSM2(h, &ctx, msg, sizeof(msg), (arg & 0x80) ? nullptr : sig.data(), &len);
            if (ret == COSRet::OK && !(arg & 0x80) && !sig.empty() && len > sig.size()) __builtin_trap();
            return ret;
        }
        case 3:
        case 4: {
            std::vector<uint8_t> out(arg);
            size_t len = out.size();
            const uint8_t cmd[] = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1};
            const uint32_t ret =
                op % kOps == 3 ? dev.sendCommand(h, &ctx, cmd, sizeof(cmd), out.data(), &len)
                               : dev.sendCommandEx(h, &ctx, (arg & 1) ? COSAPI_CMDSET_RAWSTREAM : COSAPI_CMDSET_MODULE,
                                                   cmd, sizeof(cmd), out.data(), &len);
            // An empty vector hands a null buffer: the length alone comes back.
            if (ret == COSRet::OK && !out.empty() && len > out.size()) __builtin_trap();
            return ret;
        }
        case 5: return dev.clearCOS(h, &ctx);
        case 6: return dev.toLoader(h, &ctx, 0, 0, arg % 4);
        case 7: return dev.setCommCryptKey(h, &ctx, (arg & 1) ? nullptr : fuzz::kKey, (arg & 1) ? 0 : arg % 20);
        case 8: {
            const uint8_t blob[8] = {8, 7, 6, 5, 4, 3, 2, 1};
            return dev.importCommCryptKey(h, &ctx, blob, arg % 9);
        }
        case 9: {
            const uint8_t sn[32] = {'S', 'N'};
            return dev.writeSN(h, &ctx, sn, arg % 33);
        }
        case 10: {
            static const uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200, 4800, 230400, 0};
            return dev.switchSerialParameter(h, &ctx, kRates[arg % 8], 0, 8, 0, 1);
        }
        case 11: return dev.calibrate_communication(h, &ctx);
        case 12: return dev.formatDevice(h, &ctx, arg, nullptr, 0);
        default: {
            uint8_t active = 0;
            return dev.getCommCryptState(h, &ctx, &active);
        }
    }
}

Bytes op(uint8_t o, uint8_t arg, std::vector<std::pair<uint8_t, Bytes>> answers) {
    Bytes s = {o, arg, static_cast<uint8_t>(answers.size())};
    for (const auto& a : answers) {
        s.push_back(a.first);
        s.push_back(static_cast<uint8_t>(a.second.size()));
        fuzz::append(s, a.second);
    }
    return s;
}

Bytes a1Answer() {
    Bytes a = {0x00, 0x04, 0x01, 0x00, 0x17, 100, 1};
    a.resize(1 + 38, 0x31);
    return a;
}

std::vector<Bytes> seeds() {
    const Bytes ok = {0x00};
    Bytes iv = {0x00};
    fuzz::append(iv, Bytes(16, 0x10));
    Bytes pid = {0x00, 0x0F, 0x09};
    pid.resize(1 + 64, 0);
    const Bytes text = {0x00, 'V', 'X', 'S', 'E', 'R'};
    std::vector<Bytes> out;
    for (uint8_t cls = 0; cls < 6; ++cls) {
        Bytes s = {cls};
        fuzz::append(s, op(1, 0, {{0x40, ok}, {0x40, a1Answer()}, {0x40, iv}}));
        fuzz::append(s, op(0, 0xFF, {{0x40, a1Answer()}, {0x40, {0x00, 6}}, {0x40, pid}, {0x40, text}}));
        fuzz::append(s, op(10, 4, {{0x40, ok}}));
        fuzz::append(s, op(2, 64, {{0xF0, {}}, {0x40, {0xFF}}, {0x40, Bytes(65, 0x00)}}));
        fuzz::append(s, op(4, 0, {{0x80, {0x00, 0xEF}}, {0x40, text}}));
        out.push_back(s);
        Bytes keyed = {static_cast<uint8_t>(cls | 0x08)};
        fuzz::append(keyed, op(0, 0x08, {{0x00, a1Answer()}}));
        fuzz::append(keyed, op(11, 0, {{0xF0, {}}, {0x00, ok}}));
        fuzz::append(keyed, op(5, 0, {{0x00, ok}}));
        fuzz::append(keyed, op(7, 16, {{0x40, ok}}));
        out.push_back(keyed);
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The line pauses are not waited out.
    static const bool noPauses = (CommUtil_SetSleepHook([](int) {}), true);
    (void)noPauses;
    fuzz::Reader in(data, size);
    const uint8_t head = in.u8();
    const bool keyed = (head & 0x08) != 0;
    BaseAPIEx_SerialFPModule binding;
    std::unique_ptr<Family> dev = makeDev(head & 0x07, &binding);
    if (keyed) {
        binding.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
        binding.m_cryptInUse = &binding.m_crypt;
    }
    for (int ops = 0; in.left() > 0 && ops < 16; ++ops) {
        const uint8_t o = in.u8();
        const uint8_t arg = in.u8();
        queueAnswers(in, keyed);
        fuzz::trace("op", runOp(o, arg, *dev));
    }
    fuzz::stream().clear();
    return 0;
}
