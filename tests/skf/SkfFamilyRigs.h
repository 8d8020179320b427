// The six SKF classes behind each family's real binding and transport, with
// the soft token on the key: umockdev for the HID key and the vendor-class
// keys (tag frames, UART cascade), a pseudo-terminal for the serial key, test
// device types for the SPI bridge (119) and the Q9D4 module (114).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "SKFAPI_Family.h"
#include "SkfSoftToken.h"
#include "keys/KeyRigs.h"

namespace skftest {

using keytest::KeyRig;

constexpr uint32_t kQ9D4Type = 114;

// The Q9D4 module on its test device type.
struct Q9D4Rig : KeyRig {
    Q9D4Rig() : peer(key) {
        name = "Q9D4";
        EXPECT_EQ(scripted::Transport::instance().install(kQ9D4Type, [this](const scripted::Call& c) {
            scripted::Reply r;
            if (c.mode == DEVCTX_MODE_WRITE) {
                if (!peer.write(c.in)) r.code = 0x80000001;
                return r;
            }
            r.bytes = peer.read();
            return r;
        }),
                  0u);
        h = scripted::Transport::handle(kQ9D4Type);
        handle = &h;
        binding.reset(new BaseAPIEx_Q9D4Dravik());
        binding->m_sleepMs = [](int) {};
    }
    ~Q9D4Rig() override { DeviceIo_DeleteUserDeviceType(kQ9D4Type); }
    fpemu::Q9D4KeyPeer peer;
    _deviceIoHandle h{};
    std::unique_ptr<BaseAPIEx_Q9D4Dravik> binding;
};

enum Family { Q9D4, Hid, Spi, Serial, UKey, UartUKey };
const Family kFamilies[] = {Q9D4, Hid, Spi, Serial, UKey, UartUKey};

struct SkfRig {
    std::unique_ptr<KeyRig> rig;
    std::unique_ptr<SKFAPI> skf;
    std::shared_ptr<fpemu::SkfTokenState> token;
};

class SkfFamilyTest : public usbwbftest::UsbWbfTest {
protected:
    SkfRig make(Family f) {
        auto conn = [this](const std::string& path, uint32_t type) { return connect(path, type); };
        SkfRig r;
        switch (f) {
            case Q9D4: {
                auto* q = new Q9D4Rig();
                r.rig.reset(q);
                r.skf.reset(new SKFAPI_Q9D4Dravik(q->binding.get()));
                break;
            }
            case Hid: {
                auto* k = new keytest::HidRig(emu, conn);
                r.rig.reset(k);
                r.skf.reset(new SKFAPI_SKFKey(k->binding.get()));
                break;
            }
            case Spi: {
                // Up to 8 KiB per read: the SPI binding reads an answer's
                // payload in one read, and a file chunk's answer (4096 + 2
                // bytes) does not fit the 4 KiB default.
                auto* k = new keytest::SpiRig(8192);
                r.rig.reset(k);
                r.skf.reset(new SKFAPI_SKFSPIKey(k->binding.get()));
                break;
            }
            case Serial: {
                auto* k = new keytest::SerialRig();
                r.rig.reset(k);
                r.skf.reset(new SKFAPI_SKFSerial(k->binding.get()));
                break;
            }
            case UKey:
            case UartUKey: {
                auto* k = new keytest::UsbKeyRig(emu, conn, f == UartUKey);
                r.rig.reset(k);
                if (f == UartUKey)
                    r.skf.reset(new SKFAPI_SKFUartUKey(k->binding.get()));
                else
                    r.skf.reset(new SKFAPI_SKFUKey(k->binding.get()));
                break;
            }
        }
        r.token = fpemu::installSkfToken(r.rig->key);
        return r;
    }
};

}  // namespace skftest
