// Per-family command profiles of the emulated match-on-chip module.
//
// One command byte means different things on different module families
// (A5: serial line calibration on the serial modules, identity-table write
// on the identity-table modules; 46/47: the chunked image here). A family's
// profile is a named table from command byte to handler, composed from the
// command groups in the family's order (a later group wins a byte), so each
// byte is served as that family means it:
//
//   family            groups (in order)                        frames
//   usb-moc           connect, finger, device management        tag
//   hid-moc           connect, finger                           bare
//   qfort-moc         connect, finger, chunked image            bare
//   serial-moc        connect, finger, device mgmt, chunked     bare
//   usb-moc-data      connect, finger, device mgmt, id table    tag
//   serial-moc-data   connect, finger, device mgmt, id table    bare
//   usb-moc-secure    connect, finger, device mgmt, id table,   tag
//                     SDCP (D1-D4, D6, D7)
//   usb-moh           connect, sensor                           tag
//   serial-moh        connect, sensor                           bare
//
// Another family is one more row of kProfiles (FpProfiles.cpp).
#pragma once

#include <memory>
#include <string>

#include "FpDeviceMgmtCommands.h"
#include "FpFingerCommands.h"
#include "FpIdentityTable.h"
#include "FpSdcpCommands.h"
#include "FpSensorCommands.h"

namespace fpemu {

enum class ModuleFamily { UsbMoc, HidMoc, QFortMoc, SerialMoc, UsbMocData, SerialMocData, UsbMocSecure, UsbMoh, SerialMoh };

// The groups a profile is made of.
enum class CommandGroup { Connect, Finger, DeviceMgmt, ChunkedImage, IdentityTable, Sdcp, Sensor };

// The state objects the groups serve from.
struct GroupObjects {
    FingerModel* finger = nullptr;
    std::shared_ptr<DeviceMgmtModule> mgmt;
    std::shared_ptr<IdentityTable> table;
    std::shared_ptr<SdcpModule> sdcp;
    std::shared_ptr<SensorModule> sensor;
};

struct CommandProfile {
    std::string name;
    bool tagFraming = true;
    CommandTable table;
};

const char* familyName(ModuleFamily family);
// The family's profile over the given group objects.
CommandProfile familyProfile(ModuleFamily family, const GroupObjects& objects);

// A module of one family: the emulator with the family's profile installed
// and its framing set, the finger, device-management state and identity table.
struct FamilyModule {
    explicit FamilyModule(ModuleFamily family);
    FamilyModule(const FamilyModule&) = delete;
    FamilyModule& operator=(const FamilyModule&) = delete;

    ModuleFamily family;
    FpModuleEmulator emu;
    FingerModel finger;
    std::shared_ptr<DeviceMgmtModule> mgmt;
    std::shared_ptr<IdentityTable> table;
    std::shared_ptr<SdcpModule> sdcp;
    std::shared_ptr<SensorModule> sensor;
    std::string profile;  // its name
};

}  // namespace fpemu
