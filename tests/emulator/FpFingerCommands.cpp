#include "FpFingerCommands.h"

namespace fpemu {

void installFingerCommands(FpModuleEmulator& emu, FingerModel& model) {
    FingerModel* m = &model;
    emu.setCommand(kCmdEnroll, [m](ModuleState& s, const Request& r) { return m->onEnroll(s, r); });
    emu.setCommand(kCmdVerify, [m](ModuleState& s, const Request& r) { return m->onVerify(s, r); });
    emu.setCommand(kCmdIdentify, [m](ModuleState& s, const Request& r) { return m->onIdentify(s, r); });
    emu.setCommand(kCmdState, [m](ModuleState& s, const Request& r) { return m->onState(s, r); });
    emu.setCommand(kCmdCancel, [m](ModuleState& s, const Request& r) { return m->onCancel(s, r); });
    emu.setCommand(kCmdIndexTable, [m](ModuleState& s, const Request& r) { return m->onIndexTable(s, r, false); });
    emu.setCommand(kCmdIndexTableBios,
                   [m](ModuleState& s, const Request& r) { return m->onIndexTable(s, r, true); });
    emu.setCommand(kCmdDelete, [m](ModuleState& s, const Request& r) { return m->onDelete(s, r); });
    emu.setCommand(kCmdDeleteAll, [m](ModuleState& s, const Request& r) { return m->onDeleteAll(s, r); });
    emu.setCommand(kCmdCalibrate, [m](ModuleState& s, const Request& r) { return m->onCalibrate(s, r); });
    for (unsigned type = 0; type < 3; ++type)
        emu.setCommand(static_cast<uint8_t>(kCmdImage0 + type),
                       [m, type](ModuleState& s, const Request& r) { return m->onImage(s, r, type); });
    emu.setCommand(kCmdCompare, [m](ModuleState& s, const Request& r) { return m->onCompare(s, r); });
}

}  // namespace fpemu
