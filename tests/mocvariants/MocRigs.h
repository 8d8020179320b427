// The match-on-chip variants behind their real transports, each against the
// module emulator with its family's command profile (FpProfiles.h):
//   QFortRig    FPAPI_QFortModule, QFort SCSI personality behind the SCSI
//               generic node seam (type 34)
//   SerialRig   FPAPI_SerialMOCFPModule on a pseudo-terminal (type 20)
//   DataSeamRig FPAPI_WBFMOCDataFPModule behind the DeviceIo test seam
// and, in the umockdev binary (MocUsbRigs.h), the HID and vendor-class rigs.
// Every rig offers ready(), dev(), fp, mod (the family module), kName and
// kWholeIndexTable (whether its family reads the whole index table).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSFeature_FPModule.h"
#include "DeviceIo.h"
#include "FPAPI_MOCDataModule.h"
#include "FPAPI_MOCVariants.h"
#include "QFortScsiPersonality.h"
#include "ScsiSgSeam.h"
#include "emulator/FpModuleDeviceIoAdapter.h"
#include "emulator/FpProfiles.h"
#include "fpops/FpOpsHarness.h"
#include "harness/RigChecks.h"
#include "serial/PtyPort.h"

namespace mocrig {

namespace R = COSRet;
using fpemu::Bytes;
using fpemu::ModuleFamily;

using rigcheck::connectElement;

struct QFortRig {
    static constexpr const char* kName = "QFort behind the SCSI generic seam";
    static constexpr uint32_t kType = 34;
    static constexpr bool kWholeIndexTable = false;
    fpemu::FamilyModule mod{ModuleFamily::QFortMoc};
    scsiemu::QFortScsiPersonality personality{mod.emu};
    scsiemu::ScsiTargetEmulator target{personality};
    scsiemu::ScsiSgSeam seam;
    _deviceIoHandle* handle = nullptr;
    BaseAPIEx_QFortModule binding;
    FPAPI_QFortModule fp{&binding};

    QFortRig() {
        seam.attach("/emulated/qfortmoc0", target);
        handle = connectElement(kType, "/emulated/qfortmoc0");
    }
    ~QFortRig() {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }
    bool ready() const { return handle != nullptr; }
    void* dev() { return handle; }
};

struct SerialRig {
    static constexpr const char* kName = "serial module on a pseudo-terminal";
    static constexpr bool kWholeIndexTable = false;
    fpemu::FamilyModule mod{ModuleFamily::SerialMoc};
    ptyharness::DevicePeer<fpemu::FpModuleEmulator> peer{mod.emu};
    PtyPort port{&peer, 1000};
    BaseAPIEx_SerialFPModule binding;
    COSFeature_FPModule feature;
    FPAPI_SerialMOCFPModule fp{&binding};
    bool opened = false;

    SerialRig() {
        feature.listVerify = 1;
        binding.m_feature = &feature;
        opened = port.open();
    }
    bool ready() const { return opened; }
    void* dev() { return port.dev; }
};

// The identity-table class over the vendor-class frames, behind the fast
// DeviceIo test seam.
struct DataSeamRig {
    static constexpr const char* kName = "vendor-class frames on the DeviceIo test seam";
    static constexpr uint32_t kType = 0x4D4F4344;  // any free user type
    static constexpr bool kWholeIndexTable = true;
    fpemu::FamilyModule mod{ModuleFamily::UsbMocData};
    fpemu::DeviceIoSeam seam{kType, "emu:mocdata", mod.emu};
    _deviceIoHandle* handle = nullptr;
    BaseAPIEx_WBFKey binding;
    COSFeature_FPModule feature;
    FPAPI_WBFMOCDataFPModule fp{&binding};

    DataSeamRig() {
        feature.listVerify = 1;
        binding.m_feature = &feature;
        handle = connectElement(seam.element());
    }
    ~DataSeamRig() {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }
    bool ready() const { return handle != nullptr; }
    void* dev() { return handle; }
};

// --- helpers ------------------------------------------------------------------------
// A one-shot answer to `cmd` that wins over the command's handler.
inline void script(fpemu::FpModuleEmulator& emu, uint8_t cmd, uint8_t status, const Bytes& data = {}) {
    emu.withState([&](fpemu::ModuleState& s) {
        fpemu::Reply r;
        r.status = status;
        r.data = data;
        s.scripted[cmd].push_back(r);
    });
}

inline unsigned ran(fpemu::FpModuleEmulator& emu, uint8_t cmd) {
    return emu.withState([cmd](fpemu::ModuleState& s) {
        auto it = s.counters.perCommand.find(cmd);
        return it == s.counters.perCommand.end() ? 0u : it->second;
    });
}

// Requests the module decoded, in order (command byte and data).
inline std::vector<fpemu::Request> history(fpemu::FpModuleEmulator& emu) {
    return emu.withState([](fpemu::ModuleState& s) { return s.history; });
}
inline void clearHistory(fpemu::FpModuleEmulator& emu) {
    emu.withState([](fpemu::ModuleState& s) {
        s.history.clear();
        s.counters.perCommand.clear();
    });
}

inline _COSAPI_FPRecord dataRecord(const Bytes& bytes) {
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord(&r);
    EXPECT_EQ(COSAPI_InitFPRecord_Data(&r, bytes.data(), bytes.size()), 0u);
    return r;
}
inline Bytes bytesOf(const _COSAPI_FPRecord& r) {
    return r.kind == COSAPI_FPDATA_DATA && r.value.data != nullptr ? Bytes(r.value.data, r.value.data + r.len)
                                                                     : Bytes();
}

}  // namespace mocrig
