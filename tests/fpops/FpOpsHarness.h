// Test set-up of the match-on-chip fingerprint operations: the emulated
// module with its scriptable finger, reached through the DeviceIo dispatch
// table, either behind the fast test transport (SeamTransport) or behind the
// real libusb and the vendor-class transport on a umockdev testbed
// (UsbTransport, FpOpsUsb.h), and the library stack on top of it (binding,
// feature record, fingerprint object).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseAPIEx_WBFKey.h"
#include "COSFeature_FPModule.h"
#include "DeviceIo.h"
#include "FPAPI_WBFMOCFPModule.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleDeviceIoAdapter.h"
#include "harness/RigChecks.h"

namespace fpops {

// Status codes, short.
namespace R = COSRet;

// --- what the transport saw of each transfer ------------------------------------
struct SeenTransfer {
    uint32_t mode = 0;
    uint8_t hasTimeout = 0;
    uint64_t timeoutMs = 0;
    uint32_t baud = 0;  // a field of the caller's context, to see that copies keep it
    int cmd = -1;       // command byte of a written plaintext frame
    uint32_t result = 0;
};

// Wraps the seam's function list to record the transfer-control record of
// every transfer, then forwards to the seam.
class TransferSpy {
public:
    static TransferSpy& instance() {
        static TransferSpy* s = new TransferSpy;
        return *s;
    }
    static const _deviceFuncList& funcList() {
        static const _deviceFuncList list = {enumDevice, connect, disconnect, sendCmd, reset};
        return list;
    }
    std::vector<SeenTransfer> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<SeenTransfer> v;
        v.swap(m_seen);
        return v;
    }

private:
    static const _deviceFuncList& inner() { return fpemu::DeviceIoSeam::funcList(); }
    static uint32_t enumDevice(const _cosDeviceContext* c, char* b, size_t* l, size_t* n) {
        return inner().EnumDevice(c, b, l, n);
    }
    static uint32_t connect(const char* p, const _cosDeviceContext* c, void** h) { return inner().Connect(p, c, h); }
    static uint32_t disconnect(void* h, const _cosDeviceContext* c) { return inner().DisConnect(h, c); }
    static uint32_t reset(void* h, const _deviceContext* c, byte* o, size_t* l) { return inner().Reset(h, c, o, l); }
    static uint32_t sendCmd(void* h, const _deviceContext* c, const byte* in, size_t inLen, byte* out,
                            size_t* outLen) {
        SeenTransfer t;
        if (c != nullptr) {
            t.mode = c->mode;
            t.hasTimeout = c->timeout.hasTimeout;
            t.timeoutMs = c->timeout.timeoutMs;
            t.baud = c->serialPort.baud;
        }
        // "VXRD" C0 P(2) | EF 01 FF FF 00 flag N(2) | cmd ...
        if (t.mode == DEVCTX_MODE_WRITE && in != nullptr && inLen > 15 && in[12] == 0) t.cmd = in[15];
        t.result = inner().SendCmd(h, c, in, inLen, out, outLen);
        std::lock_guard<std::mutex> lock(instance().m_mutex);
        instance().m_seen.push_back(t);
        return t.result;
    }

    std::mutex m_mutex;
    std::vector<SeenTransfer> m_seen;
};

// --- the fast test transport ---------------------------------------------------------
class SeamTransport {
public:
    static constexpr uint32_t kDeviceType = 0x46504F50;  // any free user type
    static constexpr const char* kName = "DeviceIo test transport";

    SeamTransport() : m_seam(kDeviceType, "emu:fpops", m_module.emu) {
        // Put the spy in the seam's slot before the device is opened (the
        // handle keeps the function list it was opened with).
        EXPECT_EQ(DeviceIo_AddUserDeviceType(kDeviceType, &TransferSpy::funcList()), 0u);
        m_dev = rigcheck::connectElement(m_seam.element());
        TransferSpy::instance().take();
    }
    ~SeamTransport() {
        if (m_dev != nullptr) DeviceIo_DisConnect_Ex(m_dev, nullptr);
    }
    SeamTransport(const SeamTransport&) = delete;
    SeamTransport& operator=(const SeamTransport&) = delete;

    bool ready() const { return m_dev != nullptr; }
    void* handle() { return m_dev; }
    fpemu::FpModuleEmulator& emu() { return m_module.emu; }
    fpemu::FingerModel& finger() { return m_module.finger; }
    fpemu::DeviceIoSeam& seam() { return m_seam; }
    // Reads as on a serial line (bytes as they come, the worker's reads
    // without a time-out of their own bounded at 5 s).
    void lineReads() {
        m_seam.setStreamReads(true);
        m_seam.setDefaultReadTimeoutMs(5000);
    }

private:
    fpemu::FingerModule m_module;
    fpemu::DeviceIoSeam m_seam;
    _deviceIoHandle* m_dev = nullptr;
};

// --- the library stack ---------------------------------------------------------------
struct FpStack {
    BaseAPIEx_WBFKey binding;
    COSFeature_FPModule feature;
    FPAPI_WBFMOCFPModule fp{&binding};
    FpStack() {
        feature.listVerify = 1;  // identification against a list
        binding.m_feature = &feature;
    }
};

// --- record helpers ----------------------------------------------------------------------
inline _COSAPI_FPRecord indexRecord(size_t index) {
    _COSAPI_FPRecord r{};
    std::memset(&r, 0, sizeof(r));
    r.kind = COSAPI_FPDATA_INDEX;
    r.value.index = index;
    return r;
}

inline _COSAPI_EnrollFPMessage enrollMessage(size_t index, size_t count, uint8_t f1 = 0, uint8_t f2 = 0,
                                             uint8_t f3 = 0) {
    _COSAPI_EnrollFPMessage m{};
    std::memset(&m, 0, sizeof(m));
    m.record = indexRecord(index);
    m.count = count;
    m.flag1 = f1;
    m.flag2 = f2;
    m.flag3 = f3;
    return m;
}

inline _COSAPI_VerifyFPMessage verifyOne(size_t index, size_t param = 0) {
    _COSAPI_VerifyFPMessage m{};
    std::memset(&m, 0, sizeof(m));
    m.mode = COSAPI_VERIFY_MODE_RECORD;
    m.u.record = indexRecord(index);
    m.param = param;
    return m;
}

inline _COSAPI_VerifyFPMessage verifyList(_COSAPI_FPRecord* records, size_t count) {
    _COSAPI_VerifyFPMessage m{};
    std::memset(&m, 0, sizeof(m));
    m.mode = COSAPI_VERIFY_MODE_LIST;
    m.u.list.records = records;
    m.u.list.count = count;
    return m;
}

// The enrolled slots as the fingerprint object lists them.
inline std::vector<size_t> listSlots(FPAPI_WBFMOCFPModule& fp, void* dev, uint32_t* ret = nullptr) {
    _COSAPI_FPRecord recs[100]{};
    size_t n = 100;
    const uint32_t r = fp.getFPList(dev, nullptr, recs, &n);
    if (ret != nullptr) *ret = r;
    std::vector<size_t> v;
    if (r == 0)
        for (size_t i = 0; i < n; ++i) v.push_back(recs[i].value.index);
    return v;
}

}  // namespace fpops
