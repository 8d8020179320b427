// Answer decoding of the match-on-chip module APIs (FPAPI_WBFMOCFPModule and
// the module device-management family: DevAPI_WBFMOCFPModule and the match-on-
// host and MOS classes) over BaseAPIEx_WBFKey and the scripted transport.
// The answers are built with correct framing (tag frame, module frame, CRC,
// optionally SM4 under the session key) around a fuzzed status byte and data,
// so the fuzzer reaches the decoders; raw and failing reads are mixed in.
//
// Input:
//   byte 0  bit0 session key in use, bit1 cascade transfer, bit2 interrupt
//           read before answers, bits 3-7 the device-management class
//   byte 1  COS type given to the device-management object
//   then    operations until the end, each:
//           [op][arg byte][number of answers (low 3 bits)] then per answer
//           [kind][BE16 L][L bytes]; kind 0-0x7F: framed body (status +
//           data, under the session key when one is in use), 0x80-0x9F: the
//           same in plaintext, 0xA0-0xDF: raw read bytes, 0xE0-: a DeviceIo
//           failure
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_DevInfo.h"
#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "DevAPI_FPModuleVariants.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

constexpr uint8_t kOps = 22;

// The device-management classes over the vendor-class binding.
std::unique_ptr<DevAPI> makeDev(uint8_t which, BaseAPIEx_WBFKey* b, _COSAPI_COSTYPE cos) {
    switch (which % 10) {
        case 0: return std::make_unique<DevAPI_WBFMOCFPModule>(b, cos);
        case 1: return std::make_unique<DevAPI_WBFMOCFPModulePure>(b);
        case 2: return std::make_unique<DevAPI_WBFMOH160FPModulePure>(b);
        case 3: return std::make_unique<DevAPI_WBFMOH160FPModule>(b, cos);
        case 4: return std::make_unique<DevAPI_WBFMOH96FPModule>(b, cos);
        case 5: return std::make_unique<DevAPI_WBFMOHFPModule>(b, cos);
        case 6: return std::make_unique<DevAPI_WBFMOSFPModulePure>(b, cos);
        case 7: return std::make_unique<DevAPI_WBFMOSFPModule>(b, cos);
        case 8: return std::make_unique<DevAPI_WBFMOCFPModule>(b, cos, 0);
        default: return std::make_unique<DevAPI_WBFMOHFPModulePure>(b);
    }
}

void queueAnswers(fuzz::Reader& in, bool encrypted, bool cascade) {
    fuzz::Script& s = fuzz::script();
    const uint8_t n = in.u8() & 0x07;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        Bytes bytes = in.bytes(in.be16());
        if (kind >= 0xE0) {
            s.reads.push_back({fuzz::deviceIoCode(kind), {}});
        } else if (kind >= 0xA0) {
            s.reads.push_back({0, std::move(bytes)});
        } else {
            const Bytes frame = fuzz::moduleFrame(bytes, encrypted && kind < 0x80);
            if (cascade) {
                const Bytes sizes = {static_cast<uint8_t>(kind % 61 + 1)};
                for (Bytes& piece : fuzz::cascadePieces(frame, sizes)) s.reads.push_back({0, std::move(piece)});
            } else {
                s.reads.push_back({0, fuzz::tagFrame(frame)});
            }
        }
    }
}

uint32_t runOp(uint8_t op, uint8_t arg, FPAPI_WBFMOCFPModule& fp, DevAPI& dev) {
    void* h = fuzz::device();
    uint32_t ret = 0;
    _cosDeviceContext ctx{};
    switch (op % kOps) {
        case 0: {
            _COSAPI_FPRecord r{};
            ret = fp.getEnrollFPState(h, &ctx, nullptr, (arg & 1) ? nullptr : &r);
            break;
        }
        case 1: {
            _COSAPI_VerifyFPResult r{};
            size_t count = arg;
            ret = fp.getVerifyFPState(h, &ctx, nullptr, (arg & 1) ? nullptr : &r, &count);
            break;
        }
        case 2:
        case 3: {
            std::vector<_COSAPI_FPRecord> list(arg);
            size_t count = list.size();
            _COSAPI_FPRecord* out = (arg & 0x80) ? nullptr : list.data();
            ret = op % kOps == 2 ? fp.getFPList(h, &ctx, out, &count) : fp.getFPListBios(h, &ctx, out, &count);
            // Never more records written than the capacity.
            if (ret == COSRet::OK && out != nullptr && count > list.size()) __builtin_trap();
            break;
        }
        case 4:
        case 5: {
            _COSAPI_DevInfo info;
            std::memset(&info, 0xA5, sizeof(info));
            uint32_t flags = 0;
            (void)dev.getSupportedDevInfo(&flags);
            if (op % kOps == 5) flags &= static_cast<uint32_t>(arg) * 0x01010101u;
            ret = dev.getDeviceInfo(h, &ctx, flags, &info);
            break;
        }
        case 6: {
            const uint8_t path[] = "fuzz";
            ret = dev.initdevice(h, &ctx, path, sizeof(path) - 1);
            break;
        }
        case 7: {
            _AutoModuleSysParam p;
            ret = fp.readSysPara(h, &ctx, &p);
            break;
        }
        case 8: {
            std::vector<uint8_t> image(arg * 64u);
            size_t len = image.size();
            ret = fp.getSensorImage(h, &ctx, arg % 4, (arg & 0x80) ? nullptr : image.data(), &len);
            break;
        }
        case 9: {
            std::vector<uint8_t> sig(arg);
            size_t len = sig.size();
            const uint8_t msg[32] = {1, 2, 3};
            ret = dev.signWithSM2(h, &ctx, msg, sizeof(msg), (arg & 0x80) ? nullptr : sig.data(), &len);
            break;
        }
        case 10: {
            std::vector<uint8_t> out(arg);
            size_t len = out.size();
            const uint8_t cmd[] = {0xEF, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0xA1};
            ret = dev.sendCommandEx(h, &ctx, (arg & 1) ? COSAPI_CMDSET_RAWSTREAM : COSAPI_CMDSET_MODULE, cmd,
                                    sizeof(cmd), out.data(), &len);
            break;
        }
        case 11: ret = fp.abortFP(h, &ctx); break;
        case 12: {
            _COSAPI_EnrollFPMessage m{};
            m.record.kind = COSAPI_FPDATA_INDEX;
            m.record.value.index = arg;
            m.count = 3;
            ret = fp.enrollFP(h, &ctx, &m);
            break;
        }
        case 13: {
            _COSAPI_VerifyFPMessage m{};
            _COSAPI_FPRecord list[3] = {};
            for (size_t i = 0; i < 3; ++i) COSAPI_InitFPRecord_Index(&list[i], arg + i);
            if (arg & 1) {
                m.mode = COSAPI_VERIFY_MODE_LIST;
                m.u.list.records = list;
                m.u.list.count = arg % 4;
            } else {
                m.mode = COSAPI_VERIFY_MODE_RECORD;
                COSAPI_InitFPRecord_Index(&m.u.record, arg);
            }
            ret = fp.verifyFP(h, &ctx, &m);
            break;
        }
        case 14: {
            _COSAPI_FPRecord r{};
            COSAPI_InitFPRecord_Index(&r, arg);
            ret = fp.deleteFP(h, &ctx, (arg & 1) ? nullptr : &r, 1);
            break;
        }
        case 15: {
            _COSAPI_FPRecord a{}, b{};
            COSAPI_InitFPRecord_Index(&a, arg);
            COSAPI_InitFPRecord_Index(&b, arg ^ 1);
            ret = fp.isFPRecordsEqual(h, &ctx, &a, &b);
            break;
        }
        case 16: ret = fp.calibrateFP(h, &ctx); break;
        case 17: ret = dev.toLoader(h, &ctx, 0, 0, (arg & 1) ? COSAPI_TOLOADER_MODE_V2 : COSAPI_TOLOADER_MODE_V1); break;
        case 18: ret = dev.formatDevice(h, &ctx, 0, nullptr, 0); break;
        case 19: {
            size_t count = 0;
            ret = fp.readIndexTable(h, &ctx, arg, nullptr, &count);
            break;
        }
        case 20: ret = dev.clearCOS(h, &ctx); break;
        default: {
            const uint8_t blob[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            ret = dev.importCommCryptKey(h, &ctx, (arg & 1) ? nullptr : blob, (arg & 1) ? 0 : arg % 9);
            break;
        }
    }
    return ret;
}

Bytes answer(uint8_t kind, const Bytes& body) {
    Bytes a = {kind};
    fuzz::putBe16(a, body.size());
    fuzz::append(a, body);
    return a;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    Bytes info(39, 0x00);  // status 00 + 38 bytes of device information
    info[1] = 0x05;
    info[5] = 100;
    for (size_t i = 7; i < 39; ++i) info[i] = static_cast<uint8_t>('0' + i % 10);
    for (uint8_t keyed : {0, 1, 2}) {
        Bytes s = {keyed, 0x01};
        // getDeviceInfo (all flags): A1, B7, A9, FC.
        s.insert(s.end(), {4, 0, 4});
        fuzz::append(s, answer(0, info));
        fuzz::append(s, answer(0, {0x00, 0x06}));
        fuzz::append(s, answer(0, {0x00, 'v', '1', '.', '0'}));
        fuzz::append(s, answer(0, {0x00, 0x11, 0x22}));
        // getVerifyFPState: slot 3, score 0x50.
        s.insert(s.end(), {1, 0, 1});
        fuzz::append(s, answer(0, {0x00, 0x00, 0x03, 0x00, 0x50}));
        // getFPList: slots 0, 1, 9.
        s.insert(s.end(), {2, 16, 1});
        fuzz::append(s, answer(0, {0x00, 0x03, 0x02}));
        // initdevice: A1, B1 (16-byte IV).
        s.insert(s.end(), {6, 0, 2});
        fuzz::append(s, answer(0, info));
        fuzz::append(s, answer(0x80, Bytes(17, 0x00)));
        // getEnrollFPState with a failure status.
        s.insert(s.end(), {0, 0, 1});
        fuzz::append(s, answer(0, {0xD2}));
        out.push_back(s);
    }
    // The same operations on every device-management class.
    const Bytes first = out[0];
    for (uint8_t family = 1; family < 10; ++family) {
        Bytes s = first;
        s[0] = static_cast<uint8_t>(family << 3);
        out.push_back(s);
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t flags = in.u8();
    const uint8_t cosType = in.u8();

    BaseAPIEx_WBFKey bind;
    bind.set_cascade_communicate(flags & 0x02);
    bind.set_wait_interrupt_before_input(flags & 0x04);
    const bool keyed = (flags & 0x01) != 0;
    if (keyed) {
        bind.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
        bind.m_cryptInUse = &bind.m_crypt;
    }
    FPAPI_WBFMOCFPModule fp(&bind);
    std::unique_ptr<DevAPI> devObj = makeDev(flags >> 3, &bind, cosType % (COSAPI_COSTYPE_MAX + 1));
    DevAPI& dev = *devObj;

    fuzz::Script& s = fuzz::script();
    for (int ops = 0; in.left() > 0 && ops < 16; ++ops) {
        s.clear();
        const uint8_t op = in.u8();
        const uint8_t arg = in.u8();
        // initdevice replaces the IV of the key record; the answers of this
        // operation are still built under the fixed key and IV.
        queueAnswers(in, keyed, (flags & 0x02) != 0);
        const uint32_t ret = runOp(op, arg, fp, dev);
        fuzz::trace(std::to_string(op % kOps).c_str(), ret);
        if (keyed) bind.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
    }
    s.clear();
    return 0;
}
