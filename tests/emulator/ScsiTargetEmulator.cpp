/*
 * Runs each command through the fault counters and then the personality. execute() records the
 * command and consumes at most one count from each counter under the lock. CHECK CONDITION answers
 * without asking the personality. Otherwise the personality's reply is cut to the length asked
 * for, halved for short data, and marked with the phase error.
 */
#include "ScsiTargetEmulator.h"

namespace scsiemu {

Bytes fixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    Bytes s(18, 0);
    s[0] = 0x70;  // current error, fixed format
    s[2] = key & 0x0F;
    // 8 header bytes plus 10 additional bytes give 18.
    s[7] = 10;    // additional length
    s[12] = asc;
    s[13] = ascq;
    return s;
}

ScsiTargetEmulator::ScsiTargetEmulator(ScsiPersonality& personality) : m_personality(personality) {}

// Callers must hold m_mutex.
bool ScsiTargetEmulator::take(unsigned& counter) {
    if (counter == 0) return false;
    --counter;
    return true;
}

ScsiReply ScsiTargetEmulator::execute(const ScsiCommand& command) {
    bool check, phase, shortData;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(command);
        // CHECK CONDITION wins, and its short-circuit leaves the phase and short-data counts
        // untouched. For example, after checkConditionNext(1) and phaseErrorNext(1), the first
        // command gets CHECK CONDITION and the second gets the phase error.
        check = take(m_checkCondition);
        phase = !check && take(m_phaseError);
        shortData = !check && take(m_shortData);
    }
    ScsiReply reply;
    if (check) {
        reply.status = kStatusCheckCondition;
        reply.sense = fixedSense(0x05, 0x24, 0x00);
        return reply;
    }
    // The personality runs outside the target's lock.
    reply = m_personality.execute(command);
    if (reply.dataIn.size() > command.dataInLen) reply.dataIn.resize(command.dataInLen);
    // Halving happens after the cap to dataInLen: 36 bytes become 18, and 5 become 2.
    if (shortData) reply.dataIn.resize(reply.dataIn.size() / 2);
    reply.phaseError = reply.phaseError || phase;
    return reply;
}

void ScsiTargetEmulator::checkConditionNext(unsigned count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_checkCondition += count;
}
void ScsiTargetEmulator::phaseErrorNext(unsigned count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_phaseError += count;
}
void ScsiTargetEmulator::shortDataNext(unsigned count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shortData += count;
}
void ScsiTargetEmulator::wrongCswTagNext(unsigned count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongCswTag += count;
}
bool ScsiTargetEmulator::takeWrongCswTag() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return take(m_wrongCswTag);
}

std::vector<ScsiCommand> ScsiTargetEmulator::commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

void ScsiTargetEmulator::clearCommands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.clear();
}

}  // namespace scsiemu
