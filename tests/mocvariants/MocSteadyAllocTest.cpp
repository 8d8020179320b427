// A steady-state exchange allocates nothing on the module roads: the state
// poll of a waiting enrolment and a short command (the module's system
// parameters), through the fingerprint classes as the driver calls them, on
// vendor-class USB (plain and on an SM4 channel), a serial line and HID
// reports. The program replaces the global operator new and counts the
// blocks each thread allocates; the emulated devices answer on threads of
// their own (umockdev, the pseudo-terminal peer), so the calling thread's
// count is the library's. The first calls are left out: the buffers a
// connection keeps are made on first use.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>

#include "MocUsbRigs.h"
#include "util/ReplacedNew.h"

namespace {
thread_local uint64_t t_allocations = 0;
}  // namespace

void* replacedNewAllocate(std::size_t size) noexcept {
    ++t_allocations;
    return std::malloc(size == 0 ? 1 : size);
}

namespace mocrig {
namespace {

constexpr int kWarmUp = 3;
constexpr int kCounted = 20;
constexpr size_t kEnrollSlot = 3;

// Blocks the calling thread allocates in kCounted calls of `call`, each of
// which must give `expected`, after kWarmUp calls.
uint64_t allocationsOf(uint32_t expected, const std::function<uint32_t()>& call) {
    for (int i = 0; i < kWarmUp; ++i) EXPECT_EQ(call(), expected);
    const uint64_t before = t_allocations;
    for (int i = 0; i < kCounted; ++i) EXPECT_EQ(call(), expected);
    return t_allocations - before;
}

// The session key on both sides, the IV the module's.
template <class Rig>
void startSm4Channel(Rig& rig) {
    static const std::array<uint8_t, 16> key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const auto iv = rig.mod.emu.snapshot().info.iv;
    rig.mod.emu.withState([](fpemu::ModuleState& s) { s.channel.sessionKey = key; });
    rig.binding.m_crypt.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, key.data(), key.size(), iv.data(), iv.size());
    rig.binding.m_cryptInUse = &rig.binding.m_crypt;
}

template <class Rig>
void expectSteadyStateAllocatesNothing(Rig& rig) {
    ASSERT_TRUE(rig.ready()) << Rig::kName;
    _COSAPI_EnrollFPMessage m{};
    m.record.kind = COSAPI_FPDATA_INDEX;
    m.record.value.index = kEnrollSlot;
    m.count = 4;
    ASSERT_EQ(rig.fp.enrollFP(rig.dev(), nullptr, &m), R::OK);
    EXPECT_EQ(allocationsOf(R::DEV_WAITING,
                            [&] {
                                _COSAPI_FPRecord out{};
                                return rig.fp.getEnrollFPState(rig.dev(), nullptr, nullptr, &out);
                            }),
              0u)
        << "enrolment state poll, " << Rig::kName;
    rig.fp.abortFP(rig.dev(), nullptr);  // the enrolment ends (the module answers it cancelled)
    EXPECT_EQ(allocationsOf(R::OK,
                            [&] {
                                _AutoModuleSysParam p{};
                                return rig.fp.readSysPara(rig.dev(), nullptr, &p);
                            }),
              0u)
        << "system parameters, " << Rig::kName;
}

TEST(MocSteadyState, VendorClassUsbAllocatesNothing) {
    DataUsbRig rig;
    expectSteadyStateAllocatesNothing(rig);
}

TEST(MocSteadyState, VendorClassUsbOnSm4ChannelAllocatesNothing) {
    DataUsbRig rig;
    startSm4Channel(rig);
    expectSteadyStateAllocatesNothing(rig);
}

TEST(MocSteadyState, SerialLineAllocatesNothing) {
    SerialRig rig;
    expectSteadyStateAllocatesNothing(rig);
}

TEST(MocSteadyState, HidReportsAllocateNothing) {
    HidRig rig;
    expectSteadyStateAllocatesNothing(rig);
}

}  // namespace
}  // namespace mocrig
