/*
 * Drives the finger model directly, with no wire in between. Each method builds the Request that
 * the module command would carry, calls the model's handler on a private ModuleState and returns
 * the status byte the model gives back. An enrolment goes to the given slot or the lowest free
 * one, and poll turns the state command's reply into a Poll.
 */
#include "FpDeviceFinger.h"

#include <algorithm>

namespace fpemu {

DeviceFinger::DeviceFinger(uint16_t capacity, uint8_t captures) {
    // Capacity is clamped to what one byte holds; e.g. 300 becomes 255.
    m_state.info.capacity = static_cast<uint8_t>(std::min<uint16_t>(capacity, 0xFF));
    m_state.info.capturesPerEnroll = captures;
}

uint8_t DeviceFinger::startEnroll(std::optional<uint16_t> slot) {
    if (!slot) {
        const std::vector<uint16_t> used = m_model.enrolledSlots();
        for (uint16_t s = 0; s < m_state.info.capacity; ++s) {
            if (std::find(used.begin(), used.end(), s) == used.end()) {
                slot = s;
                break;
            }
        }
    }
    // When the device is full, m_target keeps its previous value.
    if (!slot) return m_model.settings().failedStatus;  // full
    m_target = slot;
    Request r;
    r.cmd = kCmdEnroll;
    // The slot goes big-endian in the first two data bytes.
    r.data = {static_cast<uint8_t>(*slot >> 8), static_cast<uint8_t>(*slot), 0, 0, 0};
    return m_model.onEnroll(m_state, r).status;
}

uint8_t DeviceFinger::startVerify() {
    Request r;
    r.cmd = kCmdIdentify;
    return m_model.onIdentify(m_state, r).status;
}

uint8_t DeviceFinger::cancel() {
    Request r;
    r.cmd = kCmdCancel;
    return m_model.onCancel(m_state, r).status;
}

DeviceFinger::Poll DeviceFinger::poll() {
    // Read before polling, because the poll can end the operation and put the model back to Idle.
    const bool verifying = m_model.operation() == FingerOp::Verifying;
    Request r;
    r.cmd = kCmdState;
    const Reply reply = m_model.onState(m_state, r);
    Poll p;
    p.status = reply.status;
    p.finished = m_model.operation() == FingerOp::Idle;
    // A slot is reported only when a verification ended on this poll with the done status; it is
    // big-endian in the first two data bytes.
    if (verifying && p.finished && reply.status == m_model.settings().doneStatus && reply.data.size() >= 2)
        p.matched = static_cast<uint16_t>((reply.data[0] << 8) | reply.data[1]);
    return p;
}

void DeviceFinger::remove(uint16_t slot) {
    Request r;
    r.cmd = kCmdDelete;
    r.data = {static_cast<uint8_t>(slot >> 8), static_cast<uint8_t>(slot), 0, 1};
    m_model.onDelete(m_state, r);
}

void DeviceFinger::removeAll() {
    Request r;
    r.cmd = kCmdDeleteAll;
    m_model.onDeleteAll(m_state, r);
}

}  // namespace fpemu
