/*
 * Serves the sensor-only module's eight command bytes from one SensorState under a mutex. The
 * constructor seeds patterned images and frames, onCommand records each request and answers from
 * the state, and sensorCommandTable routes the eight bytes to one shared module.
 */
#include "FpSensorCommands.h"

namespace fpemu {

namespace {
constexpr uint8_t kRefused = 0xE2;
const uint8_t kSensorCommands[] = {0x22, 0x40, 0x43, 0x44, 0x45, 0x46, 0x47, 0xF2};

// Byte i is base + 3i modulo 256, so patterned(4, 0x43) gives 43 46 49 4C.
Bytes patterned(size_t n, uint8_t base) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(base + i * 3);
    return b;
}
}  // namespace

SensorModule::SensorModule() {
    // Each image is 100 bytes plus its command byte long: 167, 168 and 169 bytes.
    for (uint8_t cmd = 0x43; cmd <= 0x45; ++cmd) m_state.images[cmd] = patterned(100 + cmd, cmd);
    m_state.frames[0] = patterned(120, 0x22);
    m_state.frames[1] = patterned(64, 0x80);
}

Reply SensorModule::onCommand(const Request& r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.requests.push_back(r);
    // The request is recorded first, so a failure status the test sets still leaves every command
    // in the log.
    if (m_state.status != kStatusOk) return statusReply(m_state.status);
    switch (r.cmd) {
        case 0x40:
        case 0xF2: return statusReply(kStatusOk);
        case 0x43:
        case 0x44:
        case 0x45: return r.data.empty() ? dataReply(m_state.images[r.cmd]) : statusReply(kRefused);
        case 0x22: {
            if (r.data.size() != 1 || m_state.frames.count(r.data[0]) == 0) return statusReply(kRefused);
            return dataReply(m_state.frames[r.data[0]]);
        }
        case 0x46: return dataReply(m_state.params);
        case 0x47:
            if (r.data.size() != 16) return statusReply(kRefused);
            // Only the first three of the sixteen bytes are kept, and 46 reads them back.
            m_state.params.assign(r.data.begin(), r.data.begin() + 3);
            return statusReply(kStatusOk);
        default: return statusReply(kStatusUnknownCommand);
    }
}

CommandTable sensorCommandTable(const std::shared_ptr<SensorModule>& sensor) {
    CommandTable t;
    for (uint8_t cmd : kSensorCommands)
        t[cmd] = [sensor](ModuleState&, const Request& r) { return sensor->onCommand(r); };
    return t;
}

}  // namespace fpemu
