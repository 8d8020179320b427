// Connect-time commands of the match-on-chip module: what the host reads
// when it opens the module (device information, channel IV, captures per
// enrolment, product id, version text, module id).
#include "FpModuleEmulator.h"

#include <utility>

namespace fpemu {

// Sets data only. The status keeps Reply's default.
Reply dataReply(Bytes data) {
    Reply r;
    r.data = std::move(data);
    return r;
}

Reply statusReply(uint8_t status) {
    Reply r;
    r.status = status;
    return r;
}

Reply deviceInfoReply(const ModuleInfo& i) {
    // Device information layout: the version bytes, capacity, first index, serial, then a1Tail as
    // stored.
    Bytes d(i.version.begin(), i.version.end());
    d.push_back(i.capacity);
    d.push_back(i.firstIndex);
    d.insert(d.end(), i.serial.begin(), i.serial.end());
    d.insert(d.end(), i.a1Tail.begin(), i.a1Tail.end());
    return dataReply(std::move(d));
}

namespace {
Reply deviceInfo(ModuleState& s, const Request&) { return deviceInfoReply(s.info); }

Reply channelIv(ModuleState& s, const Request&) { return dataReply(Bytes(s.info.iv.begin(), s.info.iv.end())); }

Reply capturesPerEnroll(ModuleState& s, const Request&) { return dataReply(Bytes{s.info.capturesPerEnroll}); }

Reply productId(ModuleState& s, const Request&) {
    // The answer has productIdAnswerLen zero bytes, with productId big-endian in the first two
    // where they fit. Length 1 gives the high byte only; length 4 gives the id followed by 00 00.
    Bytes d(s.info.productIdAnswerLen, 0x00);
    if (d.size() > 0) d[0] = static_cast<uint8_t>(s.info.productId >> 8);
    if (d.size() > 1) d[1] = static_cast<uint8_t>(s.info.productId & 0xFF);
    return dataReply(std::move(d));
}

Reply versionText(ModuleState& s, const Request&) {
    return dataReply(Bytes(s.info.versionText.begin(), s.info.versionText.end()));
}

Reply moduleId(ModuleState& s, const Request&) { return dataReply(s.info.moduleId); }
}  // namespace

// Maps each connect command code to its handler. registerConnectCommands hands this table to the
// emulator through setCommands.
CommandTable connectCommandTable() {
    return {{kCmdDeviceInfo, deviceInfo},         {kCmdChannelIv, channelIv},     {kCmdCapturesPerEnroll, capturesPerEnroll},
            {kCmdProductId, productId},           {kCmdVersionText, versionText}, {kCmdModuleId, moduleId}};
}

void registerConnectCommands(FpModuleEmulator& emu) { emu.setCommands(connectCommandTable()); }

}  // namespace fpemu
