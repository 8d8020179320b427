// Every built row of the registry connected over its transport: for each COS
// type the golden registry table marks built, an emulated device of the row's
// family is put on the transport of its device type (umockdev for the
// vendor-class, HID, CCID and Bulk-Only devices, a pseudo-terminal pair for
// the serial line, the SCSI generic seam for disks, a test transport
// registered under the type for device types the built-in table lacks), then
// COSAPI_Connect builds the Core's objects and runs initdevice against it,
// the bundle is compared with the golden table, COSAPI_GetDeviceInfo reads
// the information the device class offers (with the COS type the library
// answers itself), and COSAPI_DisConnect closes the transport and frees
// everything (the sanitized build checks the freeing).
//
// The rows come from the table: a row switched on needs only its Core's
// family device in families() below; a built row without one fails and
// names it. The ctest entries run the rows in four shards side by side.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "CCID_io.h"
#include "COSAPI.h"
#include "COSAPIInternal.h"
#include "COSCommon.h"
#include "COSFactory.h"
#include "COSRegistry.h"
#include "CcidReaderEmulator.h"
#include "DevAPI_LockModule.h"
#include "DeviceIoInternal.h"
#include "DiskBlockPersonality.h"
#include "DiskPartitionPersonality.h"
#include "DiskVendorPersonality.h"
#include "EgisBootRomPeer.h"
#include "FpLoaderCommands.h"
#include "FpModuleDeviceIoAdapter.h"
#include "FpModuleUsbAdapter.h"
#include "FpMosAuthCommands.h"
#include "FpSecureChannelCommands.h"
#include "Hid.h"
#include "HidReportEmulator.h"
#include "KvzControllerPersonality.h"
#include "KeyReportPeers.h"
#include "LinePeerUsbAdapter.h"
#include "MassStorage.h"
#include "MassStorage_libusb.h"
#include "QFortScsiPersonality.h"
#include "ScsiBotUsbPeer.h"
#include "ScsiSgSeam.h"
#include "SerialComm.h"
#include "SerialLinePeers.h"
#include "SkfSoftToken.h"
#include "ScriptedTransport.h"
#include "SmartKeyEmulator.h"
#include "TfCardEmulator.h"
#include "USBWBF.h"
#include "VendorConstants.h"
#include "VendorKeys.h"
#include "auxdevices/Q9D4Rig.h"
#include "core/ConnectSweep.h"
#include "core/GoldenRegistryCsv.h"
#include "emulator/FpProfiles.h"
#include "harness/OwnTimeouts.h"
#include "harness/PtyHarness.h"
#include "harness/RigChecks.h"
#include "harness/UsbEmulation.h"

namespace {

using fpemu::ModuleFamily;
using sweep::Bench;
using sweep::Family;
using sweep::Plug;
using sweep::Wire;
using sweep::serialLockLoader;
using sweep::serialModuleLoader;
using sweep::wireName;

// Read from the built-in device table: the row's Connect names its transport.
Wire wireOf(uint32_t devType) {
    const DeviceIoTable t = DeviceIo_Internal_BuiltinTable();
    for (size_t i = 0; i < DEVICEIO_BUILTIN_ROWS; ++i) {
        if (t.types[i] != devType || t.lists[i] == nullptr) continue;
        const auto connect = t.lists[i]->Connect;
        if (connect == &USBWBF_Connect_Ex) return Wire::Usb;
        if (connect == &Hid_Connect_Ex) return Wire::Hid;
        if (connect == &CCID_Connect_Ex) return Wire::Ccid;
        if (connect == &SerialComm_Connect_Ex) return Wire::Serial;
        if (connect == &MassStorage_Connect_Ex) return Wire::Scsi;
        if (connect == &MassStorage_Connect_Ex_Libusb) return Wire::Bot;
        return Wire::Other;
    }
    return Wire::None;
}



// The library's module keys for one connection: the emulated MOS module's
// channel key and authentication key.
struct ModuleKeysInForce {
    ModuleKeysInForce(const std::array<uint8_t, 64>& module, const std::array<uint8_t, 64>& auth) {
        VendorModuleKeys k = vendorDefaultModuleKeys();
        std::copy(module.begin(), module.end(), k.modulePublicKey);
        std::copy(auth.begin(), auth.end(), k.mosAuthPublicKey);
        vendorInternal_SetModuleKeys(&k);
    }
    ~ModuleKeysInForce() { vendorInternal_SetModuleKeys(nullptr); }
};

// A fingerprint module of one command profile, on whichever wire its device
// type has. The MOS modules authenticate themselves at start-up.
Family module(ModuleFamily f, bool mos = false) {
    return [f, mos](Bench& b, const Plug& at) {
        auto& mod = b.own<fpemu::FamilyModule>(f);
        if (mos) {
            auto channelKeys = std::make_shared<fpemu::Sm2TestKeyPair>();
            auto authKeys = std::make_shared<fpemu::MosAuthKeyPair>();
            b.keep.push_back(fpemu::installSecureChannel(mod.emu, channelKeys));
            b.keep.push_back(fpemu::installMosAuthentication(mod.emu, authKeys));
            b.own<ModuleKeysInForce>(channelKeys->publicKey(), authKeys->publicKey());
        }
        const bool tagFrames = f == ModuleFamily::UsbMoc || f == ModuleFamily::UsbMocData ||
                               f == ModuleFamily::UsbMocSecure || f == ModuleFamily::UsbMoh;
        switch (at.wire) {
            case Wire::Usb:
                b.plugUsb(fpemu::fpModuleUsbDesc(makerUsbVendorId(), 0x0F09),
                          std::make_unique<fpemu::FpModuleUsbPeer>(mod.emu), &fpemu::FpModuleUsbPeer::attach);
                return true;
            case Wire::Hid:
                if (tagFrames) {
                    // A vendor-class module binding on a HID device type: its
                    // frames go out as the HID transport's raw reports.
                    b.plugUsb(fpemu::hidClassDevice(makerUsbVendorId(), 0x0F61),
                              std::make_unique<fpemu::FpModuleUsbPeer>(mod.emu), &fpemu::FpModuleUsbPeer::attach);
                    return true;
                }
                b.plugHid(b.own<fpemu::HidReportEmulator>(fpemu::HidReportFormat(), fpemu::moduleInner(mod.emu)));
                return true;
            case Wire::Serial:
                b.plugLine(std::make_unique<ptyharness::DevicePeer<fpemu::FpModuleEmulator>>(mod.emu));
                return true;
            case Wire::Scsi:
                b.plugScsi(std::make_unique<scsiemu::QFortScsiPersonality>(mod.emu));
                return true;
            case Wire::None:
                b.plugUserType(at.devType, mod.emu);
                return true;
            default:
                return false;
        }
    };
}

// The lock module's packets (and its loaders), on the serial line or
// vendor-class USB; APDUs in HID reports.
bool lockModule(Bench& b, const Plug& at) {
    if (at.wire == Wire::Hid) {
        auto& apdus = b.own<fpemu::ApduPeer>();
        fpemu::HidReportFormat format;
        b.plugHid(b.own<fpemu::HidReportEmulator>(format, [&apdus](const fpemu::HidBytes& f) { return apdus.answer(f); }));
        return true;
    }
    auto& lock = b.own<fpemu::LockModulePeer>();
    if (at.wire == Wire::Serial) {
        b.plugLine(std::make_unique<ptyharness::DevicePeer<fpemu::LockModulePeer>>(lock));
        return true;
    }
    if (at.wire == Wire::Usb) {
        b.plugUsb(usbemu::vendorClassDevice(makerUsbVendorId(), 0x0F19, false),
                  std::make_unique<fpemu::LinePeerUsbAdapter<fpemu::LockModulePeer>>(lock));
        return true;
    }
    return false;
}

// The vendor-class module running its loader (a binary-image loader).
bool usbModuleLoader(Bench& b, const Plug& at) {
    if (at.wire != Wire::Usb) return false;
    auto& mod = b.own<fpemu::FamilyModule>(ModuleFamily::UsbMoc);
    auto loader = fpemu::installLoader(mod.emu, mod.mgmt, fpemu::LoaderKind::Binary);
    loader->with([](fpemu::LoaderState& l) { l.active = true; });
    b.keep.push_back(loader);
    b.plugUsb(fpemu::fpModuleUsbDesc(makerUsbVendorId(), 0x0F09), std::make_unique<fpemu::FpModuleUsbPeer>(mod.emu),
              &fpemu::FpModuleUsbPeer::attach);
    return true;
}

// The fingerprint disk's controller in its flash loader, on USB mass storage.
bool diskControllerLoader(Bench& b, const Plug& at) {
    if (at.wire != Wire::Bot) return false;
    auto kvz = std::make_unique<scsiemu::KvzControllerPersonality>();
    kvz->program(scsiemu::KvzControllerPersonality::SERIAL_RECORD_ADDRESS, {8, 'S', 'N', '-', 'S', 'W', 'E', 'E', 'P'});
    b.personality = std::move(kvz);
    b.target = std::make_unique<scsiemu::ScsiTargetEmulator>(*b.personality);
    const VendorDiskSettings& s = vendorDiskSettings();
    b.plugUsb(scsiemu::bulkOnlyUsbDesc(s.loaderVendorId, s.loaderProductId),
              std::make_unique<scsiemu::ScsiBotUsbPeer>(*b.target), &scsiemu::ScsiBotUsbPeer::attach);
    return true;
}

// The legacy key: its own report headers, no id bytes.
bool legacyKey(Bench& b, const Plug& at) {
    if (at.wire != Wire::Hid) return false;
    auto& key = b.own<fpemu::SmartKeyEmulator>();
    fpemu::HidReportFormat fmt;
    fmt.commandHeader = {0xF1};
    fmt.answerHeader = {0xF2};
    fmt.commandId = false;
    fmt.answerIdByte = false;
    fmt.reportSize = 255;
    b.plugHid(b.own<fpemu::HidReportEmulator>(fmt, [&key](const fpemu::HidBytes& f) { return key.apdu(f); }));
    return true;
}

// APDU keys and loaders in HID reports.
bool apduKey(Bench& b, const Plug& at) {
    if (at.wire != Wire::Hid) return false;
    auto& key = b.own<fpemu::SmartKeyEmulator>();
    b.plugHid(b.own<fpemu::HidReportEmulator>(fpemu::HidReportFormat(),
                                              [&key](const fpemu::HidBytes& f) { return key.apdu(f); }));
    return true;
}

// The SKF keys: the soft token on the key model, its frames in HID reports
// (with or without acknowledgement reports), in vendor-class USB frames
// (direct or behind the UART cascade) or in module frames on the serial line.
Family skfKey(bool hidAck, bool cascade) {
    return [hidAck, cascade](Bench& b, const Plug& at) {
        auto& key = b.own<fpemu::SmartKeyEmulator>();
        b.keep.push_back(fpemu::installSkfToken(key));
        switch (at.wire) {
            case Wire::Hid: {
                fpemu::HidReportFormat f;
                f.ack = hidAck;
                b.plugHid(b.own<fpemu::HidReportEmulator>(
                    f, [&key](const fpemu::HidBytes& frame) { return key.answerFrame(frame); }));
                return true;
            }
            case Wire::Usb:
                b.plugUsb(usbemu::vendorClassDevice(makerUsbVendorId(), 0x100B, false),
                          std::make_unique<fpemu::SmartKeyUsbPeer>(key, cascade));
                return true;
            case Wire::Serial: {
                auto& line = b.own<fpemu::SerialKeyLine>(key);
                b.plugLine(std::make_unique<ptyharness::DevicePeer<fpemu::SerialKeyLine>>(line));
                return true;
            }
            default:
                return false;
        }
    };
}

bool wallet(Bench& b, const Plug& at) {
    if (at.wire != Wire::Hid) return false;
    auto& key = b.own<fpemu::SmartKeyEmulator>();
    auto& peer = b.own<fpemu::WalletPeer>(key);
    auto& reports = b.own<fpemu::HidReportEmulator>(fpemu::HidReportFormat(), nullptr);
    reports.setIdInner([&peer](uint8_t ch, const fpemu::HidBytes& f) { return peer.answer(ch, f); });
    b.plugHid(reports);
    return true;
}

bool fido(Bench& b, const Plug& at) {
    if (at.wire != Wire::Hid) return false;
    auto& peer = b.own<fpemu::FidoPeer>();
    auto& reports = b.own<fpemu::HidReportEmulator>(fpemu::HidReportFormat(), nullptr);
    reports.setIdInner([&peer](uint8_t cmd, const fpemu::HidBytes& p) { return peer.answer(cmd, p); });
    b.plugHid(reports);
    return true;
}

bool multiCard(Bench& b, const Plug& at) {
    if (at.wire != Wire::Hid) return false;
    auto& reader = b.own<fpemu::MultiCardReader>();
    b.plugHid(b.own<fpemu::HidReportEmulator>(fpemu::HidReportFormat(),
                                              [&reader](const fpemu::HidBytes& f) { return reader.answer(f); }));
    return true;
}

bool ccidReader(Bench& b, const Plug& at) {
    if (at.wire != Wire::Ccid) return false;
    const usbemu::UsbDeviceDesc desc = ccidemu::ccidReaderDesc(0x0925, 0x9026, false);
    auto& reader = b.plugUsb(desc, std::make_unique<ccidemu::CcidReaderEmulator>(),
                             &ccidemu::CcidReaderEmulator::attach);
    reader.setAtr({0x3B, 0x02, 0x14, 0x50});
    reader.setCard([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{0x90, 0x00}; });
    b.path += ":" + desc.interfaces[0].name;  // the CCID path names the interface
    return true;
}

bool egisBootRom(Bench& b, const Plug& at) {
    if (at.wire != Wire::Usb) return false;
    b.plugUsb(usbemu::vendorClassDevice(0x1C7A, 0x1000, false), std::make_unique<egisemu::EgisBootRomPeer>());
    return true;
}

// A disk behind the SCSI generic seam, its blocks under the disk's
// communication key or in plaintext.
Family partitionDisk(bool keyed) {
    return [keyed](Bench& b, const Plug& at) {
        auto disk = std::make_unique<scsiemu::DiskPartitionPersonality>(keyed ? vendorDiskSettings().key1 : nullptr);
        if (at.wire == Wire::Scsi) b.plugScsi(std::move(disk));
        else if (at.wire == Wire::Bot) b.plugBot(std::move(disk));
        else return false;
        return true;
    };
}

bool vendorDisk(Bench& b, const Plug& at) {
    if (at.wire != Wire::Scsi) return false;
    b.plugScsi(std::make_unique<scsiemu::DiskVendorPersonality>(vendorDiskSettings().key1));
    return true;
}

// The Tarn disks log in and open their channel under the second
// communication key; the version comes from the firmware text.
bool tarnDisk(Bench& b, const Plug& at) {
    if (at.wire != Wire::Scsi) return false;
    auto disk = std::make_unique<scsiemu::DiskVendorPersonality>(vendorDiskSettings().key2);
    disk->setFirmwareText({'T', 'A', 'R', 'N', '-', 'v', '2', '.', '4', '5'});
    disk->setCosSerial({'S', 'W', 'E', 'E', 'P'});
    b.plugScsi(std::move(disk));
    return true;
}

// The TF card: a block disk behind the SCSI generic seam (which carries no
// card exchange), or the card and its block store behind the test
// transports of the card and block device types.
struct TfRig {
    tfemu::TfCardEmulator card;
    tfemu::TfBlockStore store;
    tfemu::TfCardTransports io{card, store};
};

bool tfCard(Bench& b, const Plug& at) {
    if (at.wire == Wire::Scsi) {
        b.plugScsi(std::make_unique<scsiemu::DiskBlockPersonality>(nullptr, "VXRD"));
        return true;
    }
    if (at.wire != Wire::None) return false;
    if (at.devType != tfemu::kCardDeviceType && at.devType != tfemu::kBlockDeviceType) return false;
    b.own<TfRig>();
    b.path = at.devType == tfemu::kCardDeviceType ? "/emulated/sweep-tfcard" : "/emulated/sweep-blockdisk";
    return true;
}

// The SKF key behind the SPI bridge.
struct SkfSpiKey {
    explicit SkfSpiKey(uint32_t type) : token(fpemu::installSkfToken(key)), io(type, key) {}
    fpemu::SmartKeyEmulator key;
    std::shared_ptr<fpemu::SkfTokenState> token;
    sweep::SpiBridgeTransport io;
};

bool spiKey(Bench& b, const Plug& at) {
    if (at.wire != Wire::None) return false;
    b.path = "sweep-spi-bridge";
    // The SPI bridge's codec carries no module commands: no firmware text.
    b.infoNotOnWire = COSAPI_DEVINFO_FIRMWAREVERSION;
    return b.own<SkfSpiKey>(at.devType).io.installed;
}

// The USB bridge that relays SPI transfers to a sensor: connect makes no
// exchange.
bool usbSpiBridge(Bench& b, const Plug& at) {
    if (at.wire != Wire::Usb) return false;
    b.plugUsb(usbemu::vendorClassDevice(makerUsbVendorId(), 0x0F16), std::make_unique<usbemu::ScriptedPeer>());
    return true;
}

// The Q9D4 security module on a test transport registered under the row's
// device type.
bool q9d4Module(Bench& b, const Plug& at) {
    if (at.wire != Wire::None) return false;
    b.path = "sweep-q9d4";
    return b.own<Q9D4Rig>(at.devType).installed;
}

bool simpleSerialModule(Bench& b, const Plug& at) {
    if (at.wire != Wire::Serial) return false;
    b.plugLine(std::make_unique<sweep::EightByteLine>());
    return true;
}

// The family device of each Core.
const std::map<std::string, Family>& families() {
    static const std::map<std::string, Family> m = {
        // Vendor-class USB modules and their twins.
        {"WBFMOCFPModuleCore", module(ModuleFamily::UsbMoc)},
        {"WBFMOCFPModulePureCore", module(ModuleFamily::UsbMoc)},
        {"WBFMOCAdvFPModuleCore", module(ModuleFamily::UsbMoc)},
        {"WBFMOCDataFPModuleCore", module(ModuleFamily::UsbMocData)},
        {"WBFMOCDataAdvFPModuleCore", module(ModuleFamily::UsbMocData)},
        {"WBFMOCSecureFPModuleCore", module(ModuleFamily::UsbMocSecure)},
        {"WBFHLNVMOCFPModuleCore", module(ModuleFamily::UsbMoc)},
        {"WBFMOH160FPModuleCore", module(ModuleFamily::UsbMoh)},
        {"WBFMOH160FPModulePureCore", module(ModuleFamily::UsbMoh)},
        {"WBFHLNVMOH160FPModuleCore", module(ModuleFamily::UsbMoh)},
        {"WBFHLNVMOH160FPModulePureCore", module(ModuleFamily::UsbMoh)},
        {"WBFMOH96FPModuleCore", module(ModuleFamily::UsbMoh)},
        {"WBFMOH96FPModulePureCore", module(ModuleFamily::UsbMoh)},
        {"WBFMOHFPModuleCore", module(ModuleFamily::UsbMoh)},
        {"WBFMOHFPModulePureCore", module(ModuleFamily::UsbMoh)},
        {"WBFMOSFPModuleCore", module(ModuleFamily::UsbMoh, true)},
        {"WBFMOSFPModulePureCore", module(ModuleFamily::UsbMoh)},
        {"WBFFPLoaderCore", module(ModuleFamily::UsbMoc)},
        {"WBFFPLoader2Core", &usbModuleLoader},
        {"USBDownloadToolCore", module(ModuleFamily::UsbMoc)},
        {"USBEgisBootLoaderCore", &egisBootRom},
        {"USBLockModuleCore", &lockModule},
        // HID modules, keys, wallets and loaders; the CCID loader.
        {"HIDMOCFPModuleCore", module(ModuleFamily::HidMoc)},
        {"HIDFPModulePureCore", module(ModuleFamily::HidMoc)},
        {"HIDHLNVMOCFPModuleCore", module(ModuleFamily::HidMoc)},
        {"HIDLockFPModuleCore", &lockModule},
        {"HIDLockFPLoaderCore", &lockModule},
        {"EWalletLoaderCore", &apduKey},
        {"HIDKeyboardCore", &apduKey},
        {"HIDLegacyKeyCore", &legacyKey},
        {"HIDEWalletCore", &wallet},
        {"HIDFidoCore", &fido},
        {"HIDMultiCardCore", &multiCard},
        {"CCIDFPLoaderCore", &ccidReader},
        {"CCIDCommonCore", &ccidReader},
        {"ZQHomeCore", &apduKey},
        {"ZQHomeUKeyCore", &apduKey},
        {"FPModuleCore", &apduKey},
        {"SKFCore", skfKey(false, false)},  // its binding never reads acknowledgements
        {"SKFMOSKeyCore", skfKey(true, false)},
        {"SKFUKeyCore", skfKey(true, false)},
        {"SKFAdvUKeyCore", skfKey(true, false)},
        {"SKFUartUKeyCore", skfKey(true, true)},
        {"SKFAdvUartUKeyCore", skfKey(true, true)},
        {"SKFSerialCore", skfKey(true, false)},
        {"SKFAdvSerialCore", skfKey(true, false)},
        {"USBNextNBCore", module(ModuleFamily::UsbMoc)},
        // Serial modules, lock modules and loaders.
        {"SerialMOCFPModuleCore", module(ModuleFamily::SerialMoc)},
        {"SerialMOCAdvFPModuleCore", module(ModuleFamily::SerialMoc)},
        {"SerialMOCDataAdvFPModuleCore", module(ModuleFamily::SerialMocData)},
        {"SerialFPModulePureCore", module(ModuleFamily::SerialMoc)},
        {"SerialMOHFPModuleCore", module(ModuleFamily::SerialMoh)},
        {"SerialMOH80FPModuleCore", module(ModuleFamily::SerialMoh)},
        {"SerialMOSFPModuleCore", module(ModuleFamily::SerialMoh)},
        {"SerialBIOSFPModuleCore", module(ModuleFamily::SerialMoh)},
        {"SerialFPLoaderCore", &serialModuleLoader},
        {"SerialFP2LoaderCore", &serialModuleLoader},
        {"SerialLockFPModuleCore", &lockModule},
        {"SerialLock2FPModuleCore", &lockModule},
        {"SerialFPLock2LoaderCore", &serialLockLoader},
        {"SerialM517LoaderCore", &serialModuleLoader},
        // Disks.
        {"MassQFortM314Core", module(ModuleFamily::QFortMoc)},
        {"MassQFortM314PureCore", module(ModuleFamily::QFortMoc)},
        {"FPDiskType1Core", partitionDisk(true)},
        {"FPDiskType2Core", partitionDisk(true)},
        {"FPDiskType3Core", partitionDisk(true)},
        {"FPDiskKPWECore", partitionDisk(true)},
        {"FPDiskAlcorCore", partitionDisk(false)},
        {"FPDiskTestCOSCore", partitionDisk(true)},
        {"FPDiskLoaderCore", &diskControllerLoader},
        {"SafeDiskCore", &vendorDisk},
        {"TarnDiskCore", &tarnDisk},
        {"TaxDiskCore", &vendorDisk},
        {"Safe2DiskCore", &vendorDisk},
        {"RUvodTFCore", &tfCard},
        {"RUvodBlockDiskCore", &tfCard},
        // Keys and bridges on the SPI line; the simple serial module.
        {"SKFSPIKeyCore", &spiKey},
        {"DravikQ9D4Core", &q9d4Module},
        {"USBMockSPICore", &usbSpiBridge},
        {"SerialSimpleFPModuleCore", &simpleSerialModule},
    };
    return m;
}

// --- The rows -------------------------------------------------------------------------

struct SweepRow {
    uint32_t cos = 0;
    uint32_t devType = 0;
    std::string core, bindingClass;
    std::vector<std::string> apis;  // FP .. SPI, as the golden table names them
};

const std::vector<SweepRow>& builtRows() {
    static const std::vector<SweepRow> rows = [] {
        std::vector<SweepRow> v;
        for (const auto& c : goldencsv::registryRows(COS_CORE_TEST_DATA_DIR "/golden_registry.csv")) {
            if (c[18] != "built") continue;
            SweepRow r;
            r.cos = std::stoul(c[0]);
            r.devType = std::stoul(c[1]);
            r.core = c[2];
            r.bindingClass = c[4];
            for (int k = 0; k < 12; ++k) r.apis.push_back(c[6 + k].substr(0, c[6 + k].find('(')));
            v.push_back(r);
        }
        return v;
    }();
    return rows;
}

std::string demangled(const std::type_info& t) {
    int status = 0;
    char* s = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = status == 0 ? s : t.name();
    std::free(s);
    return out;
}

template <class T>
std::string classOf(T* p) {
    return p == nullptr ? std::string() : demangled(typeid(*p));
}

// The classes of a connection's twelve API slots, FP .. SPI.
std::vector<std::string> madeClasses(const COSInstance* inst) {
    return {
        classOf(inst->m_fpAPI),     classOf(inst->m_authAPI), classOf(inst->m_devAPI),    classOf(inst->m_skfAPI),
        classOf(inst->m_diskAPI),   classOf(inst->m_testAPI), classOf(inst->m_readerAPI), classOf(inst->m_rtqmAPI),
        classOf(inst->m_taxAPI),    classOf(inst->m_printerAPI), classOf(inst->m_hlnvAPI), classOf(inst->m_spiAPI),
    };
}

class ConnectSweep : public testing::TestWithParam<size_t> {};

TEST_P(ConnectSweep, ConnectsOverItsTransportAndFreesEverything) {
    const SweepRow& row = builtRows().at(GetParam());
    const Wire wire = wireOf(row.devType);
    const bool overUsb = wire == Wire::Usb || wire == Wire::Hid || wire == Wire::Ccid || wire == Wire::Bot;
    if (overUsb) SKIP_WITHOUT_UMOCKDEV();

    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 5000;  // bounds a silent device only; answers come at once
    _COSAPI_ENUM_ELEMENT e{};
    e.type = row.cos;
    _COSAPIContext* conn = nullptr;
    if (wire == Wire::None) {
        // The built-in table has no transport for the type: refused by the
        // dispatch before anything is made.
        std::snprintf(e.name, sizeof e.name, "%s", "sweep-module");
        EXPECT_EQ(COSAPI_Connect(&e, &ctx, &conn), COSCommon_DeviceIoRetConvert(0x80000011));
        EXPECT_EQ(conn, nullptr);
    }

    if (wire == Wire::Other) {
        // A transport not built on this platform (the Bluetooth stubs): the
        // connect is refused with the stub's code and nothing is kept; the
        // Core's objects are checked as the factory makes them.
        std::snprintf(e.name, sizeof e.name, "%s", "sweep-bluetooth");
        EXPECT_EQ(COSAPI_Connect(&e, &ctx, &conn), COSCommon_DeviceIoRetConvert(0x8000000A));
        EXPECT_EQ(conn, nullptr);
        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, row.cos, &inst), 0u);
        EXPECT_EQ(classOf(inst->m_baseAPI), row.bindingClass);
        EXPECT_EQ(madeClasses(inst), row.apis);
        COSFactory::releaseCOSInstance(inst);
        return;
    }

    auto fam = families().find(row.core);
    ASSERT_NE(fam, families().end()) << "no emulated device for " << row.core
                                     << ": add its family's device to the sweep";
    Bench bench;
    ASSERT_TRUE(fam->second(bench, Plug{wire, row.devType})) << row.core << " has no device on " << wireName(wire);
    if (bench.userType != nullptr) {
        ASSERT_EQ(bench.userType->registrationResult(), 0u);
    }

    // The device answers every command: the commands a device class times on
    // its own (a family's start-up rules, a lock module's version read) get
    // a time-out that only ends a failing wait (see OwnTimeouts.h).
    const StretchedOwnTimeouts answered(5);
    std::snprintf(e.name, sizeof e.name, "%s", bench.path.c_str());
    ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u) << row.core << " over " << wireName(wire);
    ASSERT_NE(conn, nullptr);

    const COSInstance* inst = conn->instance;
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(classOf(inst->m_baseAPI), row.bindingClass);
    EXPECT_EQ(madeClasses(inst), row.apis);

    // The device information the class offers, read from the device, with
    // the COS type the library answers itself.
    uint32_t mask = 0;
    const uint32_t offered = inst->m_devAPI->getSupportedDevInfo(&mask);
    _COSAPI_DevInfo info{};
    if (offered == COSRet::NOT_SUPPORTED) {
        // A device class without device information: the read is refused.
        EXPECT_EQ(COSAPI_GetDeviceInfo(conn, &ctx, COSAPI_DEVINFO_COSTYPE, &info), COSRet::NOT_SUPPORTED);
    } else {
        ASSERT_EQ(offered, 0u);
        mask &= ~bench.infoNotOnWire;
        const uint32_t rv = COSAPI_GetDeviceInfo(conn, &ctx, mask | COSAPI_DEVINFO_COSTYPE, &info);
        if ((mask & ~COSAPI_DEVINFO_COSTYPE) != 0) {
            EXPECT_EQ(rv, 0u) << "mask 0x" << std::hex << mask;
        }
        EXPECT_EQ(info.bCOSType, row.cos);
    }

    EXPECT_EQ(COSAPI_DisConnect(conn, &ctx), 0u);
    EXPECT_TRUE(bench.closed()) << "the transport is still open";
}

std::string rowName(const testing::TestParamInfo<size_t>& i) {
    const SweepRow& r = builtRows().at(i.param);
    return r.core + "_" + std::to_string(r.cos);
}

INSTANTIATE_TEST_SUITE_P(BuiltRows, ConnectSweep, testing::Range<size_t>(0, builtRows().size()), rowName);

// Every Core with a device here is named by a factory row (built or not).
TEST(ConnectSweepFamilies, NameCoresOfTheRegistry) {
    size_t n = 0;
    const CosRow* rows = COSRegistry::rows(&n);
    for (const auto& f : families()) {
        bool named = false;
        for (size_t i = 0; i < n; ++i) named = named || f.first == rows[i].core;
        EXPECT_TRUE(named) << f.first << " is no Core of the registry";
    }
}

}  // namespace
