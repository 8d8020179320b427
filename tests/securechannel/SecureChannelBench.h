// The module emulator with a secure channel (an SM2 key pair made for the
// test) behind the DeviceIo test seam, its device-management object started
// as at connect (features decoded, IV fetched), and the library's module key
// set to the emulator's public key. Plus readers of the module frames that
// went over the seam.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "COSFeature_FPModule.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "FpSecureChannelCommands.h"
#include "VendorKeys.h"
#include "devmgmt/DevMgmtBench.h"

namespace securechannel {

using fpemu::Bytes;

inline void useModuleKey(const std::array<uint8_t, 64>& pub) {
    VendorModuleKeys k = vendorDefaultModuleKeys();
    std::copy(pub.begin(), pub.end(), k.modulePublicKey);
    vendorInternal_SetModuleKeys(&k);
}

// One module frame as it went over the wire (inside its tag frame).
struct WireFrame {
    uint8_t flag = 0xFF;
    Bytes body;  // as sent (ciphertext when flag 1)
    bool wellFormed = false;
};

inline WireFrame parseWire(const Bytes& unit) {
    WireFrame w;
    if (unit.size() < 7) return w;
    fpemu::ModuleFrame f;
    if (fpemu::parseModuleFrame(unit.data() + 7, unit.size() - 7, &f) != fpemu::FrameError::None) return w;
    w.flag = f.flag;
    w.body = f.body;
    w.wellFormed = true;
    return w;
}

struct ChannelBench : devmgmt::ModuleBench {
    std::shared_ptr<fpemu::Sm2TestKeyPair> keys = std::make_shared<fpemu::Sm2TestKeyPair>();
    std::shared_ptr<fpemu::SecureChannelModule> channel = fpemu::installSecureChannel(emu, keys);
    DevAPI_WBFMOCFPModule dev{&binding, 172};
    std::array<uint8_t, 16> iv = emu.snapshot().info.iv;

    // `secureFeature`: the module's firmware has the secure channel (its
    // version decodes to a family with the feature) or not.
    explicit ChannelBench(bool secureFeature = true) {
        EXPECT_TRUE(keys->valid());
        useModuleKey(keys->publicKey());
        if (!secureFeature) emu.withState([](fpemu::ModuleState& s) { s.info.version[0] = 0x0F; });
        static const uint8_t path[] = "emu:devmgmt";
        EXPECT_EQ(dev.initdevice(handle, nullptr, path, sizeof(path)), COSRet::OK);
        EXPECT_EQ(dev.feature()->secureChannel, secureFeature ? 1 : 0);
        seam.clearTransfers();
        emu.withState([](fpemu::ModuleState& s) { s.history.clear(); });
    }
    ~ChannelBench() { vendorInternal_SetModuleKeys(nullptr); }

    std::vector<WireFrame> written() {
        std::vector<WireFrame> out;
        for (const auto& t : seam.transfers())
            if (!t.written.empty()) out.push_back(parseWire(t.written));
        return out;
    }
    std::vector<WireFrame> read() {
        std::vector<WireFrame> out;
        for (const auto& t : seam.transfers())
            if (!t.read.empty()) out.push_back(parseWire(t.read));
        return out;
    }
    uint8_t state() {
        uint8_t active = 0xEE;
        EXPECT_EQ(dev.getCommCryptState(handle, nullptr, &active), COSRet::OK);
        return active;
    }
};

inline std::array<uint8_t, 16> sessionKey(uint8_t seed) {
    std::array<uint8_t, 16> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 0x1F * i);
    return k;
}

}  // namespace securechannel
