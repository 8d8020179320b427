// Connect-time commands of the match-on-chip module: what the host reads
// when it opens the module (device information, channel IV, captures per
// enrolment, product id, version text, module id).
#include "FpModuleEmulator.h"

namespace fpemu {

namespace {
Reply deviceInfo(ModuleState& s, const Request&) {
    Reply r;
    const ModuleInfo& i = s.info;
    r.data.assign(i.version.begin(), i.version.end());
    r.data.push_back(i.capacity);
    r.data.push_back(i.firstIndex);
    r.data.insert(r.data.end(), i.serial.begin(), i.serial.end());
    r.data.insert(r.data.end(), i.a1Tail.begin(), i.a1Tail.end());
    return r;
}

Reply channelIv(ModuleState& s, const Request&) {
    Reply r;
    r.data.assign(s.info.iv.begin(), s.info.iv.end());
    return r;
}

Reply capturesPerEnroll(ModuleState& s, const Request&) {
    Reply r;
    r.data.push_back(s.info.capturesPerEnroll);
    return r;
}

Reply productId(ModuleState& s, const Request&) {
    Reply r;
    r.data.assign(s.info.productIdAnswerLen, 0x00);
    if (r.data.size() > 0) r.data[0] = static_cast<uint8_t>(s.info.productId >> 8);
    if (r.data.size() > 1) r.data[1] = static_cast<uint8_t>(s.info.productId & 0xFF);
    return r;
}

Reply versionText(ModuleState& s, const Request&) {
    Reply r;
    r.data.assign(s.info.versionText.begin(), s.info.versionText.end());
    return r;
}

Reply moduleId(ModuleState& s, const Request&) {
    Reply r;
    r.data = s.info.moduleId;
    return r;
}
}  // namespace

void registerConnectCommands(FpModuleEmulator& emu) {
    emu.setCommand(kCmdDeviceInfo, deviceInfo);
    emu.setCommand(kCmdChannelIv, channelIv);
    emu.setCommand(kCmdCapturesPerEnroll, capturesPerEnroll);
    emu.setCommand(kCmdProductId, productId);
    emu.setCommand(kCmdVersionText, versionText);
    emu.setCommand(kCmdModuleId, moduleId);
}

}  // namespace fpemu
