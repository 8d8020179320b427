// Puts a fingerprint-module emulator behind the umockdev USB harness, so the
// host reaches it through the real libusb and the vendor-class transport:
// bulk OUT 0x01 feeds the emulator, bulk IN 0x81 returns its answers, one
// answer unit per IN transfer (a short packet ends each one).
//
// Answers held back by the delay fault are handed over when they become
// ready: a small waker thread tells the harness to retry its pending IN
// transfers at that moment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "FpModuleEmulator.h"
#include "harness/UsbEmulation.h"

namespace fpemu {

// Descriptors of a match-on-chip module on the vendor-class transport:
// interface 0 of class FF with bulk OUT 0x01 and bulk IN 0x81 (no interrupt
// endpoint unless asked).
usbemu::UsbDeviceDesc fpModuleUsbDesc(uint16_t vendorId, uint16_t productId, bool withInterrupt = false);

class FpModuleUsbPeer : public usbemu::UsbBytePeer {
public:
    explicit FpModuleUsbPeer(FpModuleEmulator& emu, uint8_t outEp = 0x01, uint8_t inEp = 0x81);
    ~FpModuleUsbPeer() override;
    FpModuleUsbPeer(const FpModuleUsbPeer&) = delete;
    FpModuleUsbPeer& operator=(const FpModuleUsbPeer&) = delete;

    // The device this peer serves (needed to hand over late answers).
    void attach(usbemu::EmulatedUsbDevice& device);

    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override;
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override;
    void reset() override;

private:
    void wakerLoop();
    // The attached device is being destroyed: no wake-up reaches it after this.
    void deviceGone();

    FpModuleEmulator& m_emu;
    const uint8_t m_outEp;
    const uint8_t m_inEp;
    Bytes m_rest;  // tail of an answer longer than the IN transfer
    std::mutex m_mutex;
    std::condition_variable m_cv;
    usbemu::EmulatedUsbDevice* m_device = nullptr;
    bool m_stop = false;
    bool m_kick = false;
    bool m_waking = false;  // the waker is inside the device's wake()
    std::thread m_waker;
};

}  // namespace fpemu
