// Shared set-up of the vendor-class USB transport tests: an emulated module
// behind the real libusb, reached through the dispatch functions.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceIo.h"
#include "VendorConstants.h"
#include "harness/UsbEmulation.h"

namespace usbwbftest {

using namespace usbemu;

// Row number that enumeration reports for the product below under the maker vendor, and the type
// that connect passes when none is given.
constexpr uint32_t kTypeMohKrv = 47;  // g_USBWBF_MOH_KRV_FuncList, product 0x0F08
constexpr uint16_t kMohKrvPid = 0x0F08;
// This is the built-in constant, not makerUsbVendorId(), so when the vendor-id setting replaces
// it, devices built with M are no longer listed.
constexpr uint16_t M = kMakerUsbVendorId;

using Clock = std::chrono::steady_clock;

// The record is zeroed so specialOp, specialParam and the other fields start at 0. A timeoutMs of
// 0 leaves hasTimeout unset, which gives a transfer with no time-out.
inline _deviceContext control(uint32_t mode, uint64_t timeoutMs = 0)
{
    _deviceContext c;
    std::memset(&c, 0, sizeof c);
    c.mode = mode;
    if (timeoutMs != 0) {
        c.timeout.hasTimeout = 1;
        c.timeout.timeoutMs = timeoutMs;
    }
    return c;
}

inline std::vector<std::pair<uint32_t, std::string>> enumerate()
{
    // count goes in as the capacity (256) and comes back as the number found; the loop is also
    // bounded by the vector size in case count comes back larger.
    std::vector<_COSAPI_ENUM_ELEMENT> elements(256);
    size_t count = elements.size();
    EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &count), 0u);
    std::vector<std::pair<uint32_t, std::string>> found;
    for (size_t i = 0; i < count && i < elements.size(); ++i) found.emplace_back(elements[i].type, elements[i].name);
    return found;
}

// Log entries of the host's actions on the device, without libusb's own
// control requests.
inline std::vector<std::string> actions(const EmulatedUsbDevice& dev)
{
    std::vector<std::string> out;
    for (const auto& e : dev.log())
        if (e.rfind("control", 0) != 0 && e.rfind("getdriver", 0) != 0) out.push_back(e);
    return out;
}

template <typename Pred>
bool waitFor(Pred pred, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that turns true during the final 10 ms
    // sleep still counts.
    return pred();
}

class UsbWbfTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(UsbEmulation::available()) << "run under umockdev-wrapper"; }
    void TearDown() override
    {
        for (auto* h : handles)
            if (h) DeviceIo_DisConnect_Ex(h, nullptr);
    }

    // The scripted peer is what answers transfers; devices added with nullptr have no peer.
    EmulatedUsbDevice& addModule(UsbDeviceDesc desc) { return emu.add(desc, &peer); }
    EmulatedUsbDevice& addModule() { return addModule(vendorClassDevice(M, kMohKrvPid)); }

    // With rc given, a failure is reported through it and is not a test failure; without it, any
    // nonzero code fails the test.
    _deviceIoHandle* connect(const std::string& path, uint32_t type = kTypeMohKrv, uint32_t* rc = nullptr)
    {
        _COSAPI_ENUM_ELEMENT element;
        std::memset(&element, 0, sizeof element);
        element.type = type;
        std::snprintf(element.name, sizeof element.name, "%s", path.c_str());
        _deviceIoHandle* h = nullptr;
        uint32_t r = DeviceIo_Connect_Ex(&element, nullptr, &h);
        if (rc) *rc = r;
        else EXPECT_EQ(r, 0u) << path;
        if (h) handles.push_back(h);
        return h;
    }
    void disconnect(_deviceIoHandle* h)
    {
        EXPECT_EQ(DeviceIo_DisConnect_Ex(h, nullptr), 0u);
        // Removing the handle keeps TearDown from disconnecting it a second time.
        handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
    }
    uint32_t write(_deviceIoHandle* h, const std::vector<uint8_t>& bytes, uint64_t timeoutMs = 1000)
    {
        _deviceContext c = control(DEVCTX_MODE_WRITE, timeoutMs);
        return DeviceIo_SendCmd_Ex(h, &c, bytes.data(), bytes.size(), nullptr, nullptr);
    }
    uint32_t read(_deviceIoHandle* h, uint32_t mode, std::vector<uint8_t>* got, uint64_t timeoutMs = 1000,
                  size_t room = 256)
    {
        _deviceContext c = control(mode, timeoutMs);
        got->assign(room, 0);
        size_t len = room;
        uint32_t r = DeviceIo_SendCmd_Ex(h, &c, nullptr, 0, got->data(), &len);
        // On any error the result is emptied, so a short-buffer code leaves got empty even though
        // len may hold the needed size.
        got->resize(r == 0 ? len : 0);
        return r;
    }

    UsbEmulation emu;
    ScriptedPeer peer;
    std::vector<_deviceIoHandle*> handles;
};

}  // namespace usbwbftest
