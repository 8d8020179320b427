/*
 * Builds the emulator command tables that send each fingerprint command byte to a FingerModel
 * handler. Plain handlers come from static rows that tableOf turns into lambdas bound to the
 * model. The index-table and image commands share one handler each, and the area or image type is
 * captured in their lambda. Every lambda holds a raw pointer to the model, so the model must
 * outlive any table built here.
 */
#include "FpFingerCommands.h"

namespace fpemu {

namespace {
using Handler = Reply (FingerModel::*)(ModuleState&, const Request&);
struct Row {
    uint8_t cmd;
    Handler handler;
};

// Each row becomes a lambda holding the model pointer and the member-function pointer and calling
// (m->*h)(s, r). A row that repeats a command byte replaces the earlier entry.
CommandTable tableOf(FingerModel& model, const Row* rows, size_t n) {
    CommandTable t;
    FingerModel* m = &model;
    for (size_t i = 0; i < n; ++i) {
        const Handler h = rows[i].handler;
        t[rows[i].cmd] = [m, h](ModuleState& s, const Request& r) { return (m->*h)(s, r); };
    }
    return t;
}
}  // namespace

CommandTable fingerCommandTable(FingerModel& model) {
    static const Row kTable[] = {
        {kCmdEnroll, &FingerModel::onEnroll},       {kCmdVerify, &FingerModel::onVerify},
        {kCmdIdentify, &FingerModel::onIdentify},   {kCmdState, &FingerModel::onState},
        {kCmdCancel, &FingerModel::onCancel},       {kCmdDelete, &FingerModel::onDelete},
        {kCmdDeleteAll, &FingerModel::onDeleteAll}, {kCmdCalibrate, &FingerModel::onCalibrate},
        {kCmdCompare, &FingerModel::onCompare},
    };
    CommandTable t = tableOf(model, kTable, sizeof(kTable) / sizeof(kTable[0]));
    FingerModel* m = &model;
    // Commands with a parameter: the index-table area and the image type.
    for (const bool bios : {false, true})
        t[bios ? kCmdIndexTableBios : kCmdIndexTable] = [m, bios](ModuleState& s, const Request& r) {
            return m->onIndexTable(s, r, bios);
        };
    // Types 0, 1 and 2 land on 43, 44 and 45, and each passes its type to onImage.
    for (unsigned type = 0; type < 3; ++type)
        t[static_cast<uint8_t>(kCmdImage0 + type)] = [m, type](ModuleState& s, const Request& r) {
            return m->onImage(s, r, type);
        };
    return t;
}

CommandTable chunkedImageCommandTable(FingerModel& model) {
    static const Row kTable[] = {
        {kCmdImageStart, &FingerModel::onImageStart},
        {kCmdImageChunk, &FingerModel::onImageChunk},
    };
    return tableOf(model, kTable, sizeof(kTable) / sizeof(kTable[0]));
}

// Only the fingerprint table is handed over here; the chunked image commands (46, 47) need
// chunkedImageCommandTable.
void installFingerCommands(FpModuleEmulator& emu, FingerModel& model) { emu.setCommands(fingerCommandTable(model)); }

}  // namespace fpemu
