// Answer decoding of the key fingerprint classes (SKF keys on vendor-class
// USB, on a UART bridge and on HID; the HID key and the HID module key) over
// the scripted transport. Answers are built with correct framing (tag frame,
// chunked module frame, or HID reports with id, length and acknowledgement)
// around fuzzed answer bytes (data followed by SW1 SW2), so the fuzzer
// reaches the state, list, matched-slot, identifier and image decoders; raw
// reads and transport failures are mixed in.
//
// Input:
//   byte 0  class: 0 FPAPI_SKFUKey, 1 FPAPI_SKFUartUKey, 2 FPAPI_SKFKey,
//           3 FPAPI_Key, 4 FPAPI_ModuleKey
//   then    operations until the end, each:
//           [op][arg byte][number of answers (low 4 bits)] then per answer
//           [kind][BE16 L][L bytes]; kind 0-0x9F: framed answer bytes,
//           0xA0-0xDF: one raw read, 0xE0-: a DeviceIo failure
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "CommUtil.h"
#include "FPAPI_HIDKey.h"
#include "FPAPI_SKFKey.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

constexpr uint8_t kClasses = 5;
constexpr uint8_t kOps = 14;

// One answer of `kind` (see above) framed for the class.
void pushAnswer(uint8_t cls, uint8_t kind, Bytes bytes) {
    fuzz::Script& s = fuzz::script();
    if (kind >= 0xE0) {
        s.reads.push_back({fuzz::deviceIoCode(kind), {}});
    } else if (kind >= 0xA0) {
        s.reads.push_back({0, std::move(bytes)});
    } else if (cls == 0) {
        s.reads.push_back({0, fuzz::tagFrame(bytes)});
    } else if (cls == 1) {
        const Bytes sizes = {static_cast<uint8_t>(kind % 61 + 1)};
        for (Bytes& piece : fuzz::cascadePieces(fuzz::moduleFrame(bytes, false), sizes))
            s.reads.push_back({0, std::move(piece)});
    } else {
        for (Bytes& r : fuzz::hidReports(cls == 2 ? 0xD0 : 0xC0, bytes)) s.reads.push_back({0, std::move(r)});
    }
}

void queueAnswers(fuzz::Reader& in, uint8_t cls) {
    const uint8_t n = in.u8() & 0x0F;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        pushAnswer(cls, kind, in.bytes(in.be16()));
    }
}

uint32_t runOp(FPAPI& fp, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 5;
    switch (op % kOps) {
        case 0: return fp.enrollFP(h, &ctx, nullptr);
        case 1: {
            _COSAPI_FPRecord r{};
            if (arg & 2) r.kind = COSAPI_FPDATA_DATA;
            const uint32_t ret = fp.getEnrollFPState(h, &ctx, nullptr, (arg & 1) ? nullptr : &r);
            COSAPI_FreeFPRecord(&r);
            return ret;
        }
        case 2: return fp.verifyFP(h, &ctx, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr));
        case 3: {
            std::vector<_COSAPI_VerifyFPResult> results(arg % 8);
            for (size_t i = 0; i < results.size(); ++i)
                results[i].record.kind = (arg >> 4) & (1u << (i % 4)) ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_EMPTY;
            size_t count = results.size();
            _COSAPI_VerifyFPResult* out = (arg & 0x80) ? nullptr : results.data();
            const uint32_t ret = fp.getVerifyFPState(h, &ctx, nullptr, out, &count);
            // Never more results written than the capacity (an empty array is no array).
            if (ret == COSRet::OK && out != nullptr && count > results.size()) __builtin_trap();
            for (auto& r : results) COSAPI_FreeFPRecord(&r.record);
            return ret;
        }
        case 4:
        case 5: {
            std::vector<_COSAPI_FPRecord> list(arg % 32);
            for (size_t i = 0; i < list.size(); ++i)
                if (op % kOps == 5) list[i].kind = COSAPI_FPDATA_DATA;
            size_t count = list.size();
            _COSAPI_FPRecord* out = (arg & 0x80) ? nullptr : list.data();
            const uint32_t ret = fp.getFPList(h, &ctx, out, &count);
            if (ret == COSRet::OK && out != nullptr && count > list.size()) __builtin_trap();
            for (auto& r : list) COSAPI_FreeFPRecord(&r);
            return ret;
        }
        case 6: {
            _COSAPI_FPRecord r[3] = {};
            for (size_t i = 0; i < 3; ++i) COSAPI_InitFPRecord_Index(&r[i], static_cast<size_t>(arg) * 2 + i);
            return fp.deleteFP(h, &ctx, (arg & 1) ? nullptr : r, 1 + (arg & 2));
        }
        case 7: return fp.abortFP(h, &ctx);
        case 8: {
            std::vector<uint8_t> image(static_cast<size_t>(arg) * 40);
            size_t len = image.size();
            return fp.getSensorImage(h, &ctx, (arg & 1) ? 1 : 3, (arg & 0x80) ? nullptr : image.data(), &len);
        }
        case 9:
        case 10: {
            std::vector<uint8_t> out(arg);
            size_t len = out.size();
            return op % kOps == 9 ? fp.getEnrollFPData(h, &ctx, (arg & 0x80) ? nullptr : out.data(), &len)
                                  : fp.getEnrollFPModule(h, &ctx, out.data(), &len);
        }
        case 11: {
            const uint8_t data[4] = {arg, 1, 2, 3};
            return fp.importFPData(h, &ctx, data, arg % 5);
        }
        case 12: return fp.verifyFP(h, &ctx, static_cast<uint16_t>(arg * 257));
        default: return fp.enrollImage(h, &ctx);
    }
}

Bytes answer(uint8_t kind, const Bytes& bytes) {
    Bytes a = {kind};
    fuzz::putBe16(a, bytes.size());
    fuzz::append(a, bytes);
    return a;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    const Bytes ok = {0x90, 0x00};
    for (uint8_t cls = 0; cls < kClasses; ++cls) {
        const bool module = cls == 4;
        Bytes list = module ? Bytes(64, 0x11) : Bytes{0x00, 0x03};
        fuzz::append(list, ok);
        Bytes s = {cls};
        // enrollFP: list, start.
        s.insert(s.end(), {0, 0, 2});
        fuzz::append(s, answer(0, list));
        fuzz::append(s, answer(0, ok));
        // getEnrollFPState: state E1, list with one more.
        Bytes more = module ? Bytes(96, 0x11) : Bytes{0x00, 0x03, 0x07};
        fuzz::append(more, ok);
        s.insert(s.end(), {1, 2, 3});
        fuzz::append(s, answer(0, {0xE1, 0x90, 0x00}));
        fuzz::append(s, answer(0, more));
        Bytes id(32, 0x42);
        fuzz::append(id, ok);
        fuzz::append(s, answer(0, id));
        // getVerifyFPState: F8, two matched slots.
        s.insert(s.end(), {3, 0x12, 3});
        fuzz::append(s, answer(0, {0xF8, 0x90, 0x00}));
        fuzz::append(s, answer(0, module ? more : Bytes{0x05, 0x09, 0x90, 0x00}));
        fuzz::append(s, answer(0, id));
        // getSensorImage: state E1 with two blocks, the blocks.
        s.insert(s.end(), {8, 0x40, 4});
        fuzz::append(s, answer(0, {0x00, 0x90, 0x00}));
        fuzz::append(s, answer(0, {0xE1, 0x02, 0x90, 0x00}));
        fuzz::append(s, answer(0, {0x01, 0x02, 0x03, 0x90, 0x00}));
        fuzz::append(s, answer(0, {0x04, 0x90, 0x00}));
        out.push_back(s);
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The UART key's pauses between state reads are not waited out here.
    static const bool noPauses = (CommUtil_SetSleepHook([](int) {}), true);
    (void)noPauses;
    fuzz::Reader in(data, size);
    const uint8_t cls = in.u8() % kClasses;
    BaseAPIEx_WBFKey usb;
    BaseAPIEx_HIDKey hid;
    usb.set_cascade_communicate(cls == 1);
    std::unique_ptr<FPAPI> fp;
    switch (cls) {
        case 0: fp = std::make_unique<FPAPI_SKFUKey>(&usb); break;
        case 1: fp = std::make_unique<FPAPI_SKFUartUKey>(&usb); break;
        case 2: fp = std::make_unique<FPAPI_SKFKey>(&hid); break;
        case 3: fp = std::make_unique<FPAPI_Key>(&hid); break;
        default: fp = std::make_unique<FPAPI_ModuleKey>(&hid); break;
    }
    fuzz::Script& s = fuzz::script();
    // A new vendor-class binding first reads until the line is quiet: let it
    // find the line quiet, then one abort in step, so that the answers below
    // reach the operations.
    s.clear();
    s.reads.push_back({0x80000013, {}});
    pushAnswer(cls, 0, {0x90, 0x00});
    fp->abortFP(fuzz::device(), nullptr);
    fuzz::runOperations(
        in, [cls](fuzz::Reader& r) { queueAnswers(r, cls); },
        [&fp](uint8_t op, uint8_t arg) { return runOp(*fp, op, arg); });
    return 0;
}
