// The C-interface flows against the emulated module behind the fast DeviceIo
// test transport, registered as device type 106 in an otherwise empty
// dispatch table (so that enumeration sees the module alone).
#include "CapiEndToEnd.h"
#include "capi/PrivateDeviceIoTable.h"
#include "emulator/FpModuleDeviceIoAdapter.h"

namespace capie2e {
namespace {

// Counts the transport handles open, then forwards to the seam.
int g_open = 0;
const _deviceFuncList& seam() { return fpemu::DeviceIoSeam::funcList(); }
uint32_t countingConnect(const char* p, const _cosDeviceContext* c, void** h) {
    uint32_t r = seam().Connect(p, c, h);
    if (r == 0) ++g_open;
    return r;
}
uint32_t countingDisConnect(void* h, const _cosDeviceContext* c) {
    uint32_t r = seam().DisConnect(h, c);
    if (r == 0) --g_open;
    return r;
}
uint32_t forwardEnum(const _cosDeviceContext* c, char* b, size_t* l, size_t* n) {
    return seam().EnumDevice(c, b, l, n);
}
uint32_t forwardSend(void* h, const _deviceContext* c, const byte* in, size_t il, byte* out, size_t* ol) {
    return seam().SendCmd(h, c, in, il, out, ol);
}
uint32_t forwardReset(void* h, const _deviceContext* c, byte* out, size_t* ol) { return seam().Reset(h, c, out, ol); }
const _deviceFuncList kCounting = {forwardEnum, countingConnect, countingDisConnect, forwardSend, forwardReset};

}  // namespace

class SeamTransport {
public:
    static constexpr const char* kName = "DeviceIo test transport";
    static constexpr bool kIdleMonitor = false;

    SeamTransport() : m_seam(kDevType, "emu:capi", m_module.emu) {
        g_open = 0;
        EXPECT_EQ(m_seam.registrationResult(), 0u);
        EXPECT_EQ(DeviceIo_AddUserDeviceType(kDevType, &kCounting), 0u);
    }
    bool ready() const { return true; }
    std::string path() const { return "emu:capi"; }
    fpemu::FpModuleEmulator& emu() { return m_module.emu; }
    fpemu::FingerModel& finger() { return m_module.finger; }
    int openHandles() const { return g_open; }

private:
    PrivateDeviceIoTable m_table;  // before the seam registers into it
    fpemu::FingerModule m_module;
    fpemu::DeviceIoSeam m_seam;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Seam, CapiEndToEnd, SeamTransport);

}  // namespace capie2e
