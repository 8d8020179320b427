// Answer decoding of the sensor-only module classes (FPAPI_SensorModule:
// match on host, MOS and the serial BIOS module) on vendor-class USB (tag
// frame around a module frame, over the scripted transport) and on a serial
// line (module frames in the byte stream, with quiet points): calibration,
// cancel, image and frame capture with fuzzed capacities (null buffer, short
// buffer), the sensor parameters read back from the answer.
//
// Input:
//   byte 0  bits 0-2 the class (see makeSensor), bit 3 a session key in use
//   then    operations until the end, each:
//           [op][arg byte][number of answers (low 3 bits)] then per answer
//           [kind][BE16 L][L bytes]; kind 0-0x7F: module frame around the
//           bytes (status + data; under the session key when one is in use
//           and kind < 0x40), 0x80-0xDF: the bytes raw, 0xE0-: a read that
//           fails (USB) or times out once (serial)
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CommUtil.h"
#include "FPAPI_SensorModule.h"
#include "FuzzCommon.h"
#include "FuzzStream.h"

using fuzz::Bytes;

namespace {

constexpr uint8_t kClasses = 7;
constexpr uint8_t kOps = 7;

bool onSerial(uint8_t cls) { return cls >= 3; }

std::unique_ptr<FPAPI> makeSensor(uint8_t cls, BaseAPIEx_WBFKey* usb, BaseAPIEx_SerialFPModule* line) {
    switch (cls) {
        case 0: return std::make_unique<FPAPI_WBFMOHFPModule>(usb);
        case 1: return std::make_unique<FPAPI_WBFMOH160FPModule>(usb);
        case 2: return std::make_unique<FPAPI_WBFMOSFPModule>(usb);
        case 3: return std::make_unique<FPAPI_SerialMOH80FPModule>(line);
        case 4: return std::make_unique<FPAPI_SerialMOHFPModule>(line);
        case 5: return std::make_unique<FPAPI_SerialMOSFPModule>(line);
        default: return std::make_unique<FPAPI_SerialBIOSFPModule>(line);
    }
}

void queueAnswers(fuzz::Reader& in, bool serial, bool keyed) {
    fuzz::Script& s = fuzz::script();
    fuzz::Stream& line = fuzz::stream();
    s.clear();
    line.clear();
    const uint8_t n = in.u8() & 0x07;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        Bytes bytes = in.bytes(in.be16());
        if (kind < 0x80) bytes = fuzz::moduleFrame(bytes, keyed && kind < 0x40);
        if (serial) {
            if (kind >= 0xE0)
                line.quiet.push_back(line.bytes.size());
            else
                fuzz::append(line.bytes, bytes);
        } else if (kind >= 0xE0) {
            s.reads.push_back({fuzz::deviceIoCode(kind), {}});
        } else {
            s.reads.push_back({0, kind < 0x80 ? fuzz::tagFrame(bytes) : std::move(bytes)});
        }
    }
}

// Two-call capture check: a null buffer gives the length only; a short
// buffer is refused with the length unchanged; never more than the capacity.
void checkCapture(uint32_t ret, bool nullOut, size_t capacity, size_t len) {
    if (ret == COSRet::OK && !nullOut && len > capacity) __builtin_trap();
    if (ret == COSRet::BUFFER_TOO_SMALL && len != capacity) __builtin_trap();
}

uint32_t runOp(FPAPI& fp, uint8_t op, uint8_t arg, void* h) {
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 5;
    auto* sensor = dynamic_cast<FPAPI_SensorModule<MocWbfLink>*>(&fp);
    auto* serialSensor = dynamic_cast<FPAPI_SensorModule<MocSerialPlainLink>*>(&fp);
    switch (op % kOps) {
        case 0: return fp.abortFP(h, &ctx);
        case 1: return fp.calibrateFP(h, (arg & 1) ? nullptr : &ctx);
        case 2:
        case 3: {
            const bool nullOut = (arg & 0x80) != 0;
            std::vector<uint8_t> out(static_cast<size_t>(arg & 0x7F) * 37);
            size_t len = out.size();
            uint8_t* buf = nullOut ? nullptr : out.data();
            uint32_t ret;
            if (op % kOps == 2) {
                ret = fp.getSensorImage(h, &ctx, static_cast<uint8_t>(arg % 6), buf, &len);
            } else if (sensor != nullptr) {
                ret = sensor->captureFrame(h, &ctx, arg, buf, &len);
            } else {
                ret = serialSensor->captureFrame(h, &ctx, arg, buf, &len);
            }
            // An empty vector hands a null buffer too: a length query.
            checkCapture(ret, buf == nullptr, out.size(), len);
            return ret;
        }
        case 4: {
            _COSAPI_FPSensorParam p{};
            p.param1 = arg;
            p.param2 = static_cast<uint32_t>(arg) * 3u;
            p.param3 = 0x1234;
            return fp.setFPSensorParam(h, &ctx, (arg & 0x80) ? nullptr : &p);
        }
        case 5: {
            _COSAPI_FPSensorParam p;
            std::memset(&p, 0xA5, sizeof p);
            const uint32_t ret = fp.getFPSensorParam(h, &ctx, (arg & 0x80) ? nullptr : &p);
            // The three parameters are single answer bytes.
            if (ret == COSRet::OK && (p.param1 > 0xFF || p.param2 > 0xFF || p.param3 > 0xFF)) __builtin_trap();
            return ret;
        }
        default: {
            size_t len = 0;
            // A null length is refused before anything is sent.
            return fp.getSensorImage(h, &ctx, arg, nullptr, (arg & 1) ? nullptr : &len);
        }
    }
}

using fuzz::op;

std::vector<Bytes> seeds() {
    const Bytes ok = {0x00};
    Bytes image = {0x00};
    image.resize(1 + 1000, 0x5A);
    Bytes frame = {0x00};
    frame.resize(1 + 160, 0x33);
    std::vector<Bytes> out;
    for (uint8_t cls = 0; cls < kClasses; ++cls) {
        for (uint8_t keyed = 0; keyed < 2; ++keyed) {
            const uint8_t plain = keyed ? 0x00 : 0x40;
            Bytes s = {static_cast<uint8_t>(cls | (keyed << 3))};
            fuzz::append(s, op(1, 0, {{plain, ok}}));
            fuzz::append(s, op(2, 28, {{plain, image}}));          // image type 0, 1036 bytes
            fuzz::append(s, op(2, 0x80 | 4, {{plain, frame}}));    // type 4, length only
            fuzz::append(s, op(3, 2, {{plain, frame}}));           // 74 bytes: too small
            fuzz::append(s, op(4, 7, {{plain, ok}}));
            fuzz::append(s, op(5, 0, {{plain, {0x00, 0x11, 0x22, 0x33}}}));
            fuzz::append(s, op(5, 0, {{plain, {0x00, 0x11}}}));    // short parameter answer
            fuzz::append(s, op(0, 0, {{plain, {0x01}}}));
            fuzz::append(s, op(2, 1, {{0x80, {0xEF, 0x01, 0xFF}}}));
            // A failed read: the line is out of step from here on.
            fuzz::append(s, op(3, 10, {{0xE0, {}}, {plain, frame}}));
            fuzz::append(s, op(1, 0, {{plain, ok}, {plain, ok}}));
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bindings' pauses are not waited out.
    static const bool noPauses = (CommUtil_SetSleepHook([](int) {}), true);
    (void)noPauses;
    fuzz::Reader in(data, size);
    const uint8_t head = in.u8();
    const uint8_t cls = static_cast<uint8_t>((head & 0x07) % kClasses);
    const bool keyed = (head & 0x08) != 0;
    const bool serial = onSerial(cls);
    BaseAPIEx_WBFKey usb;
    BaseAPIEx_SerialFPModule line;
    for (CmdCryptParam* c : {&usb.m_crypt, &line.m_crypt}) {
        if (keyed) c->setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
    }
    if (keyed) {
        usb.m_cryptInUse = &usb.m_crypt;
        line.m_cryptInUse = &line.m_crypt;
    }
    std::unique_ptr<FPAPI> fp = makeSensor(cls, &usb, &line);
    void* h = serial ? static_cast<void*>(fuzz::streamDevice()) : static_cast<void*>(fuzz::device());
    // A new binding first reads until the line is quiet: let it find the
    // line quiet, then one cancel in step.
    if (serial) {
        fuzz::Stream& line = fuzz::stream();
        line.clear();
        line.quiet.push_back(0);
        line.bytes = fuzz::moduleFrame({0x00}, keyed);
    } else {
        fuzz::Script& s = fuzz::script();
        s.clear();
        s.reads.push_back({0x80000013, {}});
        s.reads.push_back({0, fuzz::tagFrame(fuzz::moduleFrame({0x00}, keyed))});
    }
    fp->abortFP(h, nullptr);
    for (int ops = 0; in.left() > 0 && ops < 16; ++ops) {
        const uint8_t o = in.u8();
        const uint8_t arg = in.u8();
        queueAnswers(in, serial, keyed);
        fuzz::trace(std::to_string(o % kOps).c_str(), runOp(*fp, o, arg, h));
    }
    fuzz::script().clear();
    fuzz::stream().clear();
    return 0;
}
