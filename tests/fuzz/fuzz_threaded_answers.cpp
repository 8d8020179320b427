// Answers the worker threads of the threaded fingerprint classes read (the
// SKF keys on vendor-class USB and on a UART bridge, the vendor-class
// match-on-chip module), over the scripted transport. Each operation starts
// an enrolment or a verification and polls until the final status, so the
// worker has read its answers (the state byte or status word, the 6F xx
// states, the matched slots; the module's state and slot/score) before the
// next operation scripts its own; the completions then read the lists and
// the user identifier on the caller's thread.
//
// Input:
//   byte 0  class: 0 FPAPI_SKFAdvUKey, 1 FPAPI_SKFAdvUartUKey,
//           2 FPAPI_WBFMOCAdvFPModule
//   then    operations until the end, each:
//           [op][arg byte][number of answers (low 4 bits)] then per answer
//           [kind][BE16 L][L bytes]; kind 0-0x9F: framed answer bytes,
//           0xA0-0xDF: one raw read, 0xE0-: a DeviceIo failure
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "CommUtil.h"
#include "FPAPI_MOCAdvModule.h"
#include "FPAPI_SKFAdvKey.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

constexpr uint8_t kClasses = 3;
constexpr uint8_t kOps = 4;
// A worker that has not ended after this long never will: far past
// libFuzzer's own time-out, which reports a slow input first. The bound is
// time, not a count of polls: a busy machine may leave the worker without
// the processor through any number of polls.
constexpr auto kWorkerEnds = std::chrono::seconds(60);

bool pollAgain(std::chrono::steady_clock::time_point start) {
    if (std::chrono::steady_clock::now() - start > kWorkerEnds) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return true;
}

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
        s.reads.push_back({0, fuzz::tagFrame(fuzz::moduleFrame(bytes, false))});
    }
}

void queueAnswers(fuzz::Reader& in, uint8_t cls) {
    const uint8_t n = in.u8() & 0x0F;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        pushAnswer(cls, kind, in.bytes(in.be16()));
    }
}

// Polls until a code outside the continue set: the worker has then read all
// it will read (a script that runs dry reads as a time-out and ends it).
uint32_t enrollToEnd(FPAPI& fp, void* h, _COSAPI_FPRecord* out) {
    const auto start = std::chrono::steady_clock::now();
    do {
        const uint32_t r = fp.getEnrollFPState(h, nullptr, nullptr, out);
        if (r != COSRet::DEV_WAITING && !mocAdvContinues(r)) return r;
    } while (pollAgain(start));
    __builtin_trap();  // a worker that never ends
}

uint32_t verifyToEnd(FPAPI& fp, void* h) {
    size_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    do {
        const uint32_t r = fp.getVerifyFPState(h, nullptr, nullptr, nullptr, &count);
        if (r != COSRet::DEV_WAITING) return r;
    } while (pollAgain(start));
    __builtin_trap();
}

uint32_t runOp(FPAPI& fp, bool moc, uint8_t op, uint8_t arg) {
    void* h = fuzz::device();
    switch (op % kOps) {
        case 0: {
            _COSAPI_EnrollFPMessage m{};
            m.record.kind = COSAPI_FPDATA_INDEX;
            m.record.value.index = arg % 8;
            m.count = 1;
            uint32_t ret = fp.enrollFP(h, nullptr, &m);
            if (ret != COSRet::OK) return ret;
            _COSAPI_FPRecord r{};
            if (arg & 0x40) r.kind = COSAPI_FPDATA_DATA;
            ret = enrollToEnd(fp, h, (arg & 0x80) ? nullptr : &r);
            COSAPI_FreeFPRecord(&r);
            return ret;
        }
        case 1:
        case 2: {
            uint32_t ret = COSRet::OK;
            if (op % kOps == 1 || moc) {
                _COSAPI_VerifyFPMessage m{};
                m.mode = COSAPI_VERIFY_MODE_RECORD;
                m.u.record.kind = COSAPI_FPDATA_INDEX;
                m.u.record.value.index = arg % 8;
                ret = fp.verifyFP(h, nullptr, moc ? &m : nullptr);
            } else {
                ret = fp.verifyFP(h, nullptr, static_cast<uint16_t>(arg * 257));
            }
            if (ret != COSRet::OK) return ret;
            ret = verifyToEnd(fp, h);
            // The results, in the kinds and capacity the argument picks.
            std::vector<_COSAPI_VerifyFPResult> results(arg % 6);
            for (size_t i = 0; i < results.size(); ++i)
                results[i].record.kind = (arg >> 3) & (1u << (i % 4)) ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_EMPTY;
            size_t count = results.size();
            ret = fp.getVerifyFPState(h, nullptr, nullptr, results.empty() ? nullptr : results.data(), &count);
            if (ret == COSRet::OK && !results.empty() && count > results.size()) __builtin_trap();
            for (auto& r : results) COSAPI_FreeFPRecord(&r.record);
            return ret;
        }
        default: return fp.abortFP(h, nullptr);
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
    for (uint8_t cls = 0; cls < 2; ++cls) {
        Bytes s = {cls};
        // Enrolment: list, start, states E4 / 6F E7 / E1, list with one more,
        // the user identifier.
        s.insert(s.end(), {0, 0x40, 7});
        fuzz::append(s, answer(0, {0x00, 0x03, 0x90, 0x00}));
        fuzz::append(s, answer(0, ok));
        fuzz::append(s, answer(0, {0xE4, 0x90, 0x00}));
        fuzz::append(s, answer(0, {0x6F, 0xE7}));
        fuzz::append(s, answer(0, {0xE1, 0x90, 0x00}));
        fuzz::append(s, answer(0, {0x00, 0x03, 0x07, 0x90, 0x00}));
        Bytes id(32, 0x42);
        fuzz::append(id, ok);
        fuzz::append(s, answer(0, id));
        // Verification: start, state E1, three matched slots, identifier.
        s.insert(s.end(), {1, 0x13, 4});
        fuzz::append(s, answer(0, ok));
        fuzz::append(s, answer(0, {0xE1, 0x90, 0x00}));
        fuzz::append(s, answer(0, {0x05, 0x01, 0x09, 0x90, 0x00}));
        fuzz::append(s, answer(0, id));
        // Verification of one finger: start, F8, no slots.
        s.insert(s.end(), {2, 0x02, 3});
        fuzz::append(s, answer(0, ok));
        fuzz::append(s, answer(0, {0xF8, 0x90, 0x00}));
        fuzz::append(s, answer(0, ok));
        out.push_back(s);
    }
    // The module: enrolment start, states E7 / E1; verification: start, match.
    Bytes s = {2};
    s.insert(s.end(), {0, 0x03, 3});
    fuzz::append(s, answer(0, {0x00}));
    fuzz::append(s, answer(0, {0xE7}));
    fuzz::append(s, answer(0, {0x00}));
    s.insert(s.end(), {1, 0x03, 2});
    fuzz::append(s, answer(0, {0x00}));
    fuzz::append(s, answer(0, {0x00, 0x00, 0x03, 0x00, 0x64}));
    out.push_back(s);
    // Found by fuzzing: a verification state "still waiting" (D0) was handed
    // over as the result and the module's worker ended, so every poll after
    // it answered "waiting" for ever.
    out.push_back({0x02, 0x00, 0x03, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xe7, 0x00, 0x00, 0x01, 0x03,
                   0x01, 0x03, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xd0, 0xd0, 0xd0, 0x03, 0x00, 0x3a});
    // Found by fuzzing: the UART key's completion read after a finished
    // enrolment answered with a state that keeps the caller polling, after
    // the final state was taken: every later poll waited for ever.
    out.push_back({0x01, 0x00, 0x40, 0x07, 0x00, 0x00, 0x04, 0x00, 0x03, 0x90, 0x00, 0x00, 0x00, 0x02, 0x90, 0x00,
                   0x00, 0x00, 0x03, 0xe4, 0x90, 0x00, 0x00, 0x00, 0x02, 0x6f, 0xe7, 0x00, 0x00, 0x23, 0xe1, 0x80,
                   0x9c, 0x00, 0x00, 0x05, 0x00, 0x03, 0x07, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5e, 0x07, 0x00,
                   0x00, 0x04, 0x00, 0x03, 0x90, 0x00, 0x00, 0x00, 0x02, 0x90, 0x00, 0x00, 0x00, 0x03, 0xe4, 0x90,
                   0x00, 0x00, 0x00, 0x02, 0x6f, 0xe7, 0x00, 0x00, 0x03, 0xe1, 0x90, 0x00, 0x00, 0x00, 0x05, 0x00,
                   0x03, 0x07, 0x90, 0x00, 0x00, 0x00, 0x22, 0x22});
    // Found by fuzzing: the vendor-class key's verification state "still
    // waiting" (D0) was handed over as the result and its worker ended, so
    // every poll after it answered "waiting" for ever.
    out.push_back({0x00, 0x00, 0x40, 0x07, 0x00, 0x00, 0x04, 0x00, 0x03, 0x90, 0x00, 0x00, 0x00, 0x02, 0x90, 0x00,
                   0x00, 0x00, 0x03, 0xe4, 0x90, 0x00, 0x00, 0x00, 0x02, 0x6f, 0xe7, 0x00, 0x00, 0x03, 0xe1, 0x90,
                   0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x07, 0x90, 0x00, 0x00, 0x00, 0x22, 0x42, 0x42, 0x42, 0x42,
                   0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                   0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x90, 0x04, 0x01, 0x00,
                   0x13, 0x00, 0x00, 0x02, 0x90, 0x00, 0x00, 0x00, 0xd0, 0xd0, 0xd0, 0xd0, 0xc0, 0xd0, 0xfd, 0xd0,
                   0xd0, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x22, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                   0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x00, 0x00, 0x02, 0x90,
                   0x00});
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The pause after each worker write of the module is not waited out here.
    static const bool noPauses = (CommUtil_SetSleepHook([](int) {}), true);
    (void)noPauses;
    fuzz::Reader in(data, size);
    const uint8_t cls = in.u8() % kClasses;
    BaseAPIEx_WBFKey usb;
    usb.set_cascade_communicate(cls == 1);
    std::unique_ptr<FPAPI> fp;
    switch (cls) {
        case 0: fp = std::make_unique<FPAPI_SKFAdvUKey>(&usb); break;
        case 1: fp = std::make_unique<FPAPI_SKFAdvUartUKey>(&usb); break;
        default: {
            auto moc = std::make_unique<FPAPI_WBFMOCAdvFPModule>(&usb);
            fp = std::move(moc);
            break;
        }
    }
    fuzz::Script& s = fuzz::script();
    // A new vendor-class binding first reads until the line is quiet: let it
    // find the line quiet with one listing in step, so that the answers
    // below reach the operations.
    s.clear();
    s.reads.push_back({0x80000013, {}});
    pushAnswer(cls, 0, cls == 2 ? Bytes{0x00, 0x00} : Bytes{0x90, 0x00});
    size_t n = 0;
    fp->getFPList(fuzz::device(), nullptr, nullptr, &n);
    fuzz::runOperations(
        in, [cls](fuzz::Reader& r) { queueAnswers(r, cls); },
        [&fp, cls](uint8_t op, uint8_t arg) { return runOp(*fp, cls == 2, op, arg); });
    fp.reset();  // joins any worker before the binding goes
    return 0;
}
