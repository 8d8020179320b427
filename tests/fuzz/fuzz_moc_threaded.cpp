// The threaded match-on-chip operations (FPAPI_MOCAdvModule over the
// vendor-class module and its identity-table variant): the start commands,
// then the worker's state polls (write only, read only) with fuzzed states
// and data, the hand-over to the caller's polls, the completion reads after
// a success, cancels while a worker waits or after it ended (the late answer
// drained before the next command), and a start that finds the previous
// worker still running. The classes run over the vendor-class binding and
// the scripted transport, made safe for the worker thread by a lock; the
// row is the library's with no pause after the worker's writes.
//
// Each operation waits for its worker: the caller polls until a final state
// (not one the worker asks again on), or until the worker has read and gone
// quiet for a moment (a verification that reports "waiting" stays so).
//
// Input:
//   byte 0  bit0 identity-table variant, bit1 session key in use
//   then    operations until the end, each:
//           [op][arg byte][number of answers (low 3 bits)] then per answer
//           [kind][BE16 L][L bytes]; kind 0-0xBF: module frame around the
//           bytes (status + data; under the session key when one is in use
//           and kind < 0x80), 0xC0-0xDF: raw read bytes, 0xE0-: a DeviceIo
//           failure
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "COSFeature_FPModule.h"
#include "CmdCryptParam.h"
#include "CommUtil.h"
#include "FPAPI_MOCAdvModule.h"
#include "FuzzCommon.h"

using fuzz::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kOps = 9;

// The library's threaded rows without the pause after the worker's writes.
const MocAdvRow kFuzzAdvRow = {"fuzz, threaded", 0, 32, 0};

// ---------------------------------------------------------------------------
// The scripted transport behind one lock (the worker reads while the caller
// may write a cancel), with the time of the worker's last transfer.
std::mutex g_lock;
std::thread::id g_caller;
std::atomic<unsigned> g_workerCalls{0};
std::atomic<int64_t> g_workerLast{0};

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

uint32_t lockedSend(void* d, const _deviceContext* c, const byte* in, size_t n, byte* out, size_t* ioLen) {
    std::lock_guard<std::mutex> g(g_lock);
    const uint32_t ret = fuzz::detail::sendCmd(d, c, in, n, out, ioLen);
    if (std::this_thread::get_id() != g_caller) {
        g_workerCalls.fetch_add(1);
        g_workerLast.store(nowUs());
    }
    return ret;
}

_deviceIoHandle* lockedDevice() {
    static _deviceIoHandle* handle = [] {
        static const _deviceFuncList list = {fuzz::detail::enumDevice, fuzz::detail::connect,
                                             fuzz::detail::disconnect, lockedSend, fuzz::detail::reset};
        if (DeviceIo_AddUserDeviceType(0x72, &list) != 0) std::abort();
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 0x72;
        std::strcpy(e.name, "fuzz");
        _deviceIoHandle* h = nullptr;
        if (DeviceIo_Connect_Ex(&e, nullptr, &h) != 0 || h == nullptr) std::abort();
        return h;
    }();
    return handle;
}

void queueAnswers(fuzz::Reader& in, bool keyed) {
    std::lock_guard<std::mutex> g(g_lock);
    fuzz::Script& s = fuzz::script();
    s.clear();
    const uint8_t n = in.u8() & 0x07;
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t kind = in.u8();
        Bytes bytes = in.bytes(in.be16());
        if (kind >= 0xE0)
            s.reads.push_back({fuzz::deviceIoCode(kind), {}});
        else if (kind >= 0xC0)
            s.reads.push_back({0, std::move(bytes)});
        else
            s.reads.push_back({0, fuzz::tagFrame(fuzz::moduleFrame(bytes, keyed && kind < 0x80))});
    }
}

// Polls until `final` holds, or the worker has transferred since the start
// and been quiet for 20 ms, or two seconds have gone by.
template <class Poll, class Final>
uint32_t pollUntil(unsigned callsBefore, Poll poll, Final final) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        const uint32_t ret = poll();
        if (final(ret)) return ret;
        if (g_workerCalls.load() != callsBefore && nowUs() - g_workerLast.load() > 20000) return ret;
        if (Clock::now() > deadline) return ret;
        sched_yield();
    }
}

template <class Base>
class Runner {
public:
    explicit Runner(BaseAPIEx_WBFKey* b) : m_fp(b, kFuzzAdvRow) {}

    uint32_t run(uint8_t op, uint8_t arg) {
        void* h = lockedDevice();
        _cosDeviceContext ctx{};
        switch (op % kOps) {
            case 0:
            case 1: {
                const unsigned before = g_workerCalls.load();
                uint32_t ret = startEnroll(h, &ctx, arg);
                if (ret != COSRet::OK) return ret;
                // A cancel while the worker polls.
                if (op % kOps == 1) ret = m_fp.abortFP(h, &ctx);
                return pollEnroll(h, &ctx, arg, before);
            }
            case 2:
            case 3:
            case 4: {
                const unsigned before = g_workerCalls.load();
                uint32_t ret = startVerify(h, &ctx, arg, op % kOps == 3);
                if (ret != COSRet::OK) return ret;
                // A second start while the first worker may still run.
                if (op % kOps == 4) {
                    ret = startVerify(h, &ctx, static_cast<uint8_t>(arg + 1), false);
                    if (ret != COSRet::OK) return ret;
                }
                return pollVerify(h, &ctx, arg, before);
            }
            case 5: return m_fp.abortFP(h, (arg & 1) ? nullptr : &ctx);
            case 6: {
                _COSAPI_FPRecord r{};
                const uint32_t ret = m_fp.getEnrollFPState(h, &ctx, nullptr, &r);
                COSAPI_FreeFPRecord(&r);
                return ret;
            }
            case 7: {
                _COSAPI_VerifyFPResult r{};
                size_t count = 1;
                const uint32_t ret = m_fp.getVerifyFPState(h, &ctx, nullptr, &r, &count);
                COSAPI_FreeFPRecord(&r.record);
                return ret;
            }
            default: {
                std::vector<_COSAPI_FPRecord> list(arg % 16 + 1);
                for (auto& r : list) COSAPI_InitFPRecord(&r);
                size_t count = list.size();
                const uint32_t ret = m_fp.getFPList(h, &ctx, list.data(), &count);
                if (ret == COSRet::OK && count > list.size()) __builtin_trap();
                for (auto& r : list) COSAPI_FreeFPRecord(&r);
                return ret;
            }
        }
    }

    // A new vendor-class binding first reads until the line is quiet: let
    // it find the line quiet, then one calibration in step.
    void prime(bool keyed) {
        {
            std::lock_guard<std::mutex> g(g_lock);
            fuzz::Script& s = fuzz::script();
            s.clear();
            s.reads.push_back({0x80000013, {}});
            s.reads.push_back({0, fuzz::tagFrame(fuzz::moduleFrame({0x00}, keyed))});
        }
        _cosDeviceContext ctx{};
        m_fp.calibrateFP(lockedDevice(), &ctx);
    }

private:
    uint32_t startEnroll(void* h, _cosDeviceContext* ctx, uint8_t arg) {
        _COSAPI_EnrollFPMessage m{};
        m.record.kind = COSAPI_FPDATA_INDEX;
        m.record.value.index = arg % 40;
        m.count = 3;
        m.flag1 = arg & 0x40;
        return m_fp.enrollFP(h, ctx, &m);
    }

    uint32_t startVerify(void* h, _cosDeviceContext* ctx, uint8_t arg, bool list) {
        _COSAPI_VerifyFPMessage m{};
        _COSAPI_FPRecord candidates[3]{};
        for (size_t i = 0; i < 3; ++i) COSAPI_InitFPRecord_Index(&candidates[i], (arg + i * 5) % 40);
        if (list) {
            m.mode = COSAPI_VERIFY_MODE_LIST;
            m.u.list.records = candidates;
            m.u.list.count = (arg & 0x80) ? 0 : 1 + arg % 3;
        } else {
            m.mode = COSAPI_VERIFY_MODE_RECORD;
            COSAPI_InitFPRecord_Index(&m.u.record, candidates[0].value.index);
            m.param = arg;
        }
        return m_fp.verifyFP(h, ctx, &m);
    }

    uint32_t pollEnroll(void* h, _cosDeviceContext* ctx, uint8_t arg, unsigned before) {
        _COSAPI_FPRecord r{};
        r.kind = (arg & 0x80) ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_INDEX;
        const uint32_t ret = pollUntil(
            before,
            [&] {
                COSAPI_FreeFPRecord(&r);
                r.kind = (arg & 0x80) ? COSAPI_FPDATA_DATA : COSAPI_FPDATA_INDEX;
                return m_fp.getEnrollFPState(h, ctx, nullptr, (arg & 0x20) ? nullptr : &r);
            },
            [](uint32_t s) { return !mocAdvContinues(s); });
        // A finished enrolment names the slot it was started on.
        if (ret == COSRet::OK && !(arg & 0x20) && r.kind == COSAPI_FPDATA_INDEX && r.value.index != arg % 40u)
            __builtin_trap();
        COSAPI_FreeFPRecord(&r);
        return ret;
    }

    uint32_t pollVerify(void* h, _cosDeviceContext* ctx, uint8_t arg, unsigned before) {
        std::vector<_COSAPI_VerifyFPResult> results(arg % 4);
        for (auto& r : results) {
            COSAPI_InitFPRecord(&r.record);
            if (arg & 0x10) r.record.kind = COSAPI_FPDATA_DATA;
        }
        size_t count = 0;
        const uint32_t ret = pollUntil(
            before,
            [&] {
                count = results.size();
                return m_fp.getVerifyFPState(h, ctx, nullptr, results.empty() ? nullptr : results.data(), &count);
            },
            [](uint32_t s) { return s != COSRet::DEV_WAITING; });
        if (ret == COSRet::OK && !results.empty() && count > results.size()) __builtin_trap();
        for (auto& r : results) COSAPI_FreeFPRecord(&r.record);
        return ret;
    }

    FPAPI_MOCAdvModule<Base> m_fp;
};

using fuzz::op;

std::vector<Bytes> seeds() {
    const uint8_t p = 0x80;  // plaintext module frame
    std::vector<Bytes> out;
    for (uint8_t head = 0; head < 4; ++head) {
        const uint8_t k = (head & 2) ? 0x00 : p;
        Bytes s = {head};
        // Enrolment: start accepted, waiting, good finger, lift, done (+ A6
        // entry and A5 on the identity-table variant).
        fuzz::append(s, op(0, 7, {{k, {0x00}}, {k, {0xE0}}, {k, {0xE1}}, {k, {0x00}}, {k, Bytes(65, 0x00)},
                                  {k, {0x00}}}));
        // Enrolment cancelled while the worker polls.
        fuzz::append(s, op(1, 3, {{k, {0x00}}, {k, {0xE0}}, {k, {0x11}}}));
        // Verification: start, match on slot 9 with score 300.
        fuzz::append(s, op(2, 9, {{k, {0x00}}, {k, {0x00, 0x00, 0x09, 0x01, 0x2C}}, {k, Bytes(65, 0x00)}}));
        // Identification of three candidates, match of another slot.
        fuzz::append(s, op(3, 2, {{k, {0x00}}, {k, {0x00, 0x00, 0x21, 0x00, 0x10}}}));
        // Two starts in a row; the second worker reads "waiting".
        fuzz::append(s, op(4, 1, {{k, {0x00}}, {k, {0xE0}}, {k, {0x00}}, {k, {0xE0}}}));
        // A cancel with no worker: its answer is drained before the list.
        fuzz::append(s, op(5, 0, {{k, {0x00}}}));
        Bytes table(1 + 32, 0x00);
        table[1] = 0x05;
        fuzz::append(s, op(8, 4, {{k, {0x00}}, {k, table}}));
        // Enrolment state with data: not an enrolment state.
        fuzz::append(s, op(0, 2, {{k, {0x00}}, {k, {0xE1, 0x01}}}));
        out.push_back(s);
    }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = (CommUtil_SetSleepHook([](int) {}), g_caller = std::this_thread::get_id(), true);
    (void)init;
    fuzz::Reader in(data, size);
    const uint8_t head = in.u8();
    const bool keyed = (head & 0x02) != 0;
    BaseAPIEx_WBFKey bind;
    COSFeature_FPModule feature;
    feature.listVerify = 1;
    bind.m_feature = &feature;
    if (keyed) {
        bind.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
        bind.m_cryptInUse = &bind.m_crypt;
    }
    auto go = [&](auto& runner) {
        runner.prime(keyed);
        for (int ops = 0; in.left() > 0 && ops < 12; ++ops) {
            const uint8_t o = in.u8();
            const uint8_t arg = in.u8();
            queueAnswers(in, keyed);
            fuzz::trace(std::to_string(o % kOps).c_str(), runner.run(o, arg));
        }
    };
    if (head & 0x01) {
        Runner<FPAPI_WBFMOCDataFPModule> runner(&bind);
        go(runner);
    } else {
        Runner<FPAPI_WBFMOCFPModule> runner(&bind);
        go(runner);
    }
    // The runner's destructor has joined its workers.
    std::lock_guard<std::mutex> g(g_lock);
    fuzz::script().clear();
    return 0;
}
