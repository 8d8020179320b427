#include "FpFingerCommands.h"

namespace fpemu {

void installFingerCommands(FpModuleEmulator& emu, FingerModel& model) {
    using Handler = Reply (FingerModel::*)(ModuleState&, const Request&);
    static const struct {
        uint8_t cmd;
        Handler handler;
    } kTable[] = {
        {kCmdEnroll, &FingerModel::onEnroll},       {kCmdVerify, &FingerModel::onVerify},
        {kCmdIdentify, &FingerModel::onIdentify},   {kCmdState, &FingerModel::onState},
        {kCmdCancel, &FingerModel::onCancel},       {kCmdDelete, &FingerModel::onDelete},
        {kCmdDeleteAll, &FingerModel::onDeleteAll}, {kCmdCalibrate, &FingerModel::onCalibrate},
        {kCmdCompare, &FingerModel::onCompare},
    };
    FingerModel* m = &model;
    for (const auto& row : kTable) {
        const Handler h = row.handler;
        emu.setCommand(row.cmd, [m, h](ModuleState& s, const Request& r) { return (m->*h)(s, r); });
    }
    // Commands with a parameter: the index-table area and the image type.
    for (const bool bios : {false, true})
        emu.setCommand(bios ? kCmdIndexTableBios : kCmdIndexTable,
                       [m, bios](ModuleState& s, const Request& r) { return m->onIndexTable(s, r, bios); });
    for (unsigned type = 0; type < 3; ++type)
        emu.setCommand(static_cast<uint8_t>(kCmdImage0 + type),
                       [m, type](ModuleState& s, const Request& r) { return m->onImage(s, r, type); });
}

}  // namespace fpemu
