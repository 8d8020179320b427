// Test set-up of the threaded SKF-key fingerprint classes: the APDU-level
// key (FpKeyApduPeer, its finger picking the slots) behind the module
// emulator on the fast test transport, reached as each class's binding
// carries it:
//   FPAPI_SKFAdvUKey      vendor-class frames, the APDU as the tag payload
//   FPAPI_SKFAdvUartUKey  the APDU in a module frame, in C1/C0 pieces; the
//                         key sends its states by itself
//   FPAPI_SKFAdvSerial    the APDU in a bare module frame, read as a serial
//                         line gives the bytes
// with the state gate (FpKeyStateGate.h) in front of the key.
#pragma once

#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "FPAPI_SKFAdvKey.h"
#include "ThreadedRig.h"
#include "emulator/FpKeyStateGate.h"

namespace threaded {

using fpemu::FpKeyApduPeer;
using fpemu::FpKeyStateGate;

inline void prepareKeyBinding(fpemu::DeviceIoSeam&, fpemu::FpModuleEmulator&, FPAPI_SKFAdvUKey*,
                              BaseAPIEx_WBFKey& b) {
    b.set_default_timeout(5000);
}
inline void prepareKeyBinding(fpemu::DeviceIoSeam&, fpemu::FpModuleEmulator&, FPAPI_SKFAdvUartUKey*,
                              BaseAPIEx_WBFKey& b) {
    b.set_default_timeout(5000);
    b.set_cascade_communicate(true);
}
inline void prepareKeyBinding(fpemu::DeviceIoSeam& seam, fpemu::FpModuleEmulator& emu, FPAPI_SKFAdvSerial*,
                              BaseAPIEx_SerialFPModule&) {
    emu.withState([](fpemu::ModuleState& s) { s.wire.tagFraming = false; });
    seam.setStreamReads(true);
    seam.setDefaultReadTimeoutMs(5000);
}

template <class FP>
struct KeyRig {
    static constexpr uint32_t kDeviceType = 0x534B4641;  // any free user type
    using Binding = typename FP::Binding;

    FpKeyApduPeer key{fpemu::KeyDialect::Skf};
    fpemu::FpModuleEmulator emu;
    fpemu::DeviceIoSeam seam{kDeviceType, "emu:skfadv", emu};
    _deviceIoHandle* handle = nullptr;
    std::unique_ptr<FpKeyStateGate> gate;
    Binding binding;
    std::unique_ptr<FP> fp;
    bool listens = false;

    KeyRig() {
        const bool uart = std::is_same<FP, FPAPI_SKFAdvUartUKey>::value;
        const bool tag = std::is_same<FP, FPAPI_SKFAdvUKey>::value;
        gate.reset(new FpKeyStateGate(emu, key, tag ? FpKeyStateGate::Carrier::TagPayload
                                                    : FpKeyStateGate::Carrier::ModuleCommand,
                                      uart));
        prepareKeyBinding(seam, emu, static_cast<FP*>(nullptr), binding);
        handle = rigcheck::connectElement(seam.element());
        fp.reset(new FP(&binding));
        // The UART key sends its states by itself; the others are asked.
        listens = uart;
        EXPECT_EQ(fp->advRow().listens, listens);
        key.setUserId(Bytes(32, 0x3C));
    }
    ~KeyRig() {
        fp.reset();
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }
    bool ready() const { return handle != nullptr; }
    void* dev() { return handle; }
    fpemu::FingerModel& finger() { return key.finger().model(); }

    // The key's next state answers wait for the test (a listening class's
    // key sends nothing unless told to anyway).
    void holdStates() {
        if (!listens) gate->hold(true);
    }
    // Waits until the worker asked for a state and its answer is kept.
    bool awaitStateRead() { return listens || gate->waitHeld(1); }
    // Lets one state reach the worker.
    void giveState() {
        if (listens)
            gate->pushState();
        else
            gate->release();
    }
    // A listening class's key sends its states until a final one; the
    // others' workers ask by themselves.
    void driveToEnd() {
        if (!listens) return;
        for (int i = 0; i < 50; ++i) {
            const uint8_t s = gate->pushState();
            if (s == 0xE1 || s == 0xE2 || s == 0xE3 || s == 0) return;
        }
    }
    // What a key that sends its states by itself answers: one state for a
    // verification's worker (the matched slots are then asked for).
    void driveVerify() {
        if (listens) gate->pushState();
    }
    uint32_t pollEnrollUntilFinal(_COSAPI_FPRecord* out, std::vector<uint32_t>* seen = nullptr) {
        return threaded::pollEnrollUntilFinal(*fp, dev(), out, seen);
    }
    uint32_t pollVerifyUntilDone(_COSAPI_VerifyFPResult* result, size_t* count) {
        return threaded::pollVerifyUntilDone(*fp, dev(), result, count);
    }
    // APDUs the host sent with INS `ins` (the key's own pushes not counted).
    size_t sent(uint8_t ins, int p1 = -1) {
        size_t n = 0;
        for (const Bytes& a : hostApdus()) n += a.size() >= 3 && a[1] == ins && (p1 < 0 || a[2] == p1);
        return n;
    }
    std::vector<Bytes> hostApdus() {
        std::vector<Bytes> out;
        if (std::is_same<FP, FPAPI_SKFAdvUKey>::value) {
            for (const Bytes& a : key.apdus()) out.push_back(a);
            // The vendor-class key's pushes are never made.
            return out;
        }
        for (const fpemu::Request& r : emu.snapshot().history) {
            Bytes a(r.data.size() + 1, r.cmd);
            std::copy(r.data.begin(), r.data.end(), a.begin() + 1);
            out.push_back(a);
        }
        return out;
    }
};

}  // namespace threaded
