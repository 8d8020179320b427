// Test set-up of the threaded match-on-chip fingerprint classes: the emulated
// module (scriptable finger, identity table) behind a transport of fpops
// (the fast test transport or libusb on umockdev), its state poll (0xF1)
// behind an answer gate that the test opens and closes, an optional queue
// of scripted state answers, and the threaded fingerprint object.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "FPAPI_MOCAdvModule.h"
#include "ReadWaits.h"
#include "ThreadedPoll.h"
#include "emulator/FpAnswerGate.h"
#include "emulator/FpIdentityTable.h"
#include "harness/EndsWithin.h"
#include "fpops/FpOpsHarness.h"

namespace threaded {

namespace R = COSRet;
using fpemu::Bytes;
using Clock = std::chrono::steady_clock;

// State answers the test scripts ahead of the finger model, and the arrival
// time of every state poll.
class StateScript {
public:
    void push(uint8_t status, Bytes data = {}) {
        std::lock_guard<std::mutex> lock(m_mutex);
        fpemu::Reply r;
        r.status = status;
        r.data = std::move(data);
        m_replies.push_back(r);
    }
    // Under the emulator's lock.
    fpemu::Reply answer(fpemu::FingerModel& finger, fpemu::ModuleState& s, const fpemu::Request& r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_arrivals.push_back(Clock::now());
        if (m_replies.empty()) return finger.onState(s, r);
        fpemu::Reply reply = m_replies.front();
        m_replies.pop_front();
        return reply;
    }
    std::vector<Clock::time_point> arrivals() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrivals;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<fpemu::Reply> m_replies;
    std::vector<Clock::time_point> m_arrivals;
};

// The binding of a threaded class, made ready for its transport: the
// vendor-class binding's exchanges have a bound of their own; on the serial
// binding the module frames travel bare and reads take bytes as a line
// gives them.
template <class Transport>
void prepareBinding(Transport&, BaseAPIEx_WBFKey& binding) {
    // No exchange of the caller waits longer than this (the default of the
    // binding is much longer; no test depends on it running out). The
    // worker's reads wait by the worker row of ReadWaits.h.
    binding.set_default_timeout(5000);
}
template <class Transport>
void prepareBinding(Transport& t, BaseAPIEx_SerialFPModule&) {
    t.emu().withState([](fpemu::ModuleState& s) { s.wire.tagFraming = false; });
    t.lineReads();
}

// Runs the clock of the read time-outs (ReadWaits.h) fifty times faster
// while it lives: a worker's wait of 30 s lasts 0.6 s, a 45 s wait for a
// touch 0.9 s.
class FastClock {
public:
    static constexpr uint32_t kDivisor = 50;
    FastClock() { ReadWaits_Internal_SetClockDivisor(kDivisor); }
    ~FastClock() { ReadWaits_Internal_SetClockDivisor(1); }
    FastClock(const FastClock&) = delete;
    FastClock& operator=(const FastClock&) = delete;
    // `ms` of the real clock on the fast one.
    static std::chrono::milliseconds of(uint64_t ms) { return std::chrono::milliseconds(ms / kDivisor); }
};

// Waits until `pred` holds; false when `bound` passed first (the bound only
// ends a failing wait).
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (!pred()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

using endswithin::endsWithin;

// The waits of a worker's read on `Binding` that ran out on the test
// transport `seam` (each lasting the binding's worker row on the fast clock;
// on the serial line a wait is made of short reads, WORKER_SLICE_MS each,
// that together last the row's time-out).
template <class Binding>
class WorkerWaits {
public:
    explicit WorkerWaits(const fpemu::DeviceIoSeam& seam) : m_seam(seam) {}
    size_t ranOut() const {
        const bool serial = !std::is_same<Binding, BaseAPIEx_WBFKey>::value;
        const ReadRoad road = serial ? ReadRoad::SerialLineWorker : ReadRoad::VendorClassWorker;
        const uint64_t wait = ReadWaits::row(road).ms / FastClock::kDivisor;
        const uint64_t slice = serial ? std::min<uint64_t>(BaseAPIEx_SerialFPModule::WORKER_SLICE_MS, wait) : wait;
        uint64_t waited = 0;
        for (const fpemu::TransferRecord& t : m_seam.transfers())
            if (t.mode == DEVCTX_MODE_READ && t.result == 0x80000013u && t.timeoutMs == slice) waited += slice;
        return static_cast<size_t>(waited / wait);
    }
    // Waits until one more wait ran out.
    bool awaitOneMore() const {
        const size_t before = ranOut();
        return waitUntil([&] { return ranOut() > before; }, std::chrono::seconds(10));
    }

private:
    const fpemu::DeviceIoSeam& m_seam;
};

inline uint32_t pollVerifyUntilDone(FPAPI& fp, void* dev, _COSAPI_VerifyFPResult* result, size_t* count) {
    return threaded::pollWhileWaiting([&] { return fp.getVerifyFPState(dev, nullptr, nullptr, result, count); });
}

template <class Transport, class FP>
struct Rig {
    using Binding = typename FP::Binding;
    Transport t;
    StateScript script;
    fpemu::IdentityTable table;
    fpemu::AnswerGate gate;
    Binding binding;
    COSFeature_FPModule feature;
    std::unique_ptr<FP> fp;

    Rig()
        : gate(t.emu(), fpemu::kCmdState,
               [this](fpemu::ModuleState& s, const fpemu::Request& r) { return script.answer(t.finger(), s, r); }) {
        gate.dropHeldOn(fpemu::kCmdCancel,
                        [this](fpemu::ModuleState& s, const fpemu::Request& r) { return t.finger().onCancel(s, r); });
        t.emu().setCommand(fpemu::kCmdTableRead,
                           [this](fpemu::ModuleState& s, const fpemu::Request& r) { return table.onRead(s, r); });
        t.emu().setCommand(fpemu::kCmdTableWrite,
                           [this](fpemu::ModuleState& s, const fpemu::Request& r) { return table.onWrite(s, r); });
        prepareBinding(t, binding);
        feature.listVerify = 1;
        binding.m_feature = &feature;
        fp.reset(new FP(&binding));
    }
    ~Rig() { fp.reset(); }

    void* dev() { return t.handle(); }
    fpemu::FingerModel& finger() { return t.finger(); }

    uint32_t pollEnrollUntilFinal(_COSAPI_FPRecord* out, std::vector<uint32_t>* seen = nullptr) {
        return threaded::pollEnrollUntilFinal(*fp, dev(), out, seen);
    }
    uint32_t pollVerifyUntilDone(_COSAPI_VerifyFPResult* result, size_t* count) {
        return threaded::pollVerifyUntilDone(*fp, dev(), result, count);
    }
    // A one-shot answer to `cmd` that wins over the command's handler.
    void scriptAnswer(uint8_t cmd, uint8_t status) {
        t.emu().withState([&](fpemu::ModuleState& s) {
            fpemu::Reply r;
            r.status = status;
            s.scripted[cmd].push_back(r);
        });
    }
    // Command bytes the module has run, in order.
    std::vector<uint8_t> commands() {
        return t.emu().withState([](fpemu::ModuleState& s) {
            std::vector<uint8_t> v;
            for (const auto& r : s.history) v.push_back(r.cmd);
            return v;
        });
    }
};

}  // namespace threaded
