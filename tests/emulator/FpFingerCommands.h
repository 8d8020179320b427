// Registers the fingerprint commands of the match-on-chip module (0C, 0D,
// 1E, 1F, 31, 32, 33, 40, 43-45, A3, F1, F2) in an emulator's command table,
// each one served by a FingerModel (FpFingerModel.h). The model must outlive
// the emulator's use of these commands.
#pragma once

#include "FpFingerModel.h"
#include "FpModuleEmulator.h"

namespace fpemu {

// The group as a table: the fingerprint commands above, and the chunked
// image (46, 47) of the families that have it.
CommandTable fingerCommandTable(FingerModel& model);
CommandTable chunkedImageCommandTable(FingerModel& model);
void installFingerCommands(FpModuleEmulator& emu, FingerModel& model);

// Convenience bundle: an emulator with the connect-time and fingerprint
// commands, and its finger.
struct FingerModule {
    FpModuleEmulator emu;
    FingerModel finger;
    FingerModule() { installFingerCommands(emu, finger); }
};

}  // namespace fpemu
