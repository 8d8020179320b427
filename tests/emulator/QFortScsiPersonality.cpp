/*
 * Exposes the fingerprint-module emulator through two vendor SCSI commands: EF 01 with data-out
 * passes the bytes to the module, and EF 02 with data-in takes one waiting answer without
 * blocking. Tag framing is switched off at construction, before any command.
 */
#include "QFortScsiPersonality.h"

#include <chrono>

namespace scsiemu {

QFortScsiPersonality::QFortScsiPersonality(fpemu::FpModuleEmulator& module) : m_module(module) {
    m_module.withState([](fpemu::ModuleState& s) { s.wire.tagFraming = false; });
}

ScsiReply QFortScsiPersonality::execute(const ScsiCommand& command) {
    ScsiReply r;
    const Bytes& cdb = command.cdb;
    if (cdb.size() >= 2 && cdb[0] == 0xEF && cdb[1] == 0x01 && command.dir == DataDir::ToDevice) {
        m_module.hostWrite(command.dataOut);
        return r;
    }
    if (cdb.size() >= 2 && cdb[0] == 0xEF && cdb[1] == 0x02 && command.dir == DataDir::FromDevice) {
        fpemu::Bytes answer;
        // When no answer is ready the command still succeeds, but with no data.
        if (m_module.hostRead(answer, std::chrono::milliseconds(0))) r.dataIn = answer;
        if (r.dataIn.size() > command.dataInLen) r.dataIn.resize(command.dataInLen);
        return r;
    }
    r.status = kStatusCheckCondition;
    r.sense = fixedSense(0x05, 0x20, 0x00);  // ILLEGAL REQUEST, invalid command operation code
    return r;
}

}  // namespace scsiemu
