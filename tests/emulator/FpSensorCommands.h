// The commands of the emulated sensor-only module (match on host, MOS,
// BIOS): 40 calibrate and F2 cancel (status), 43/44/45 image types 0-2,
// 22 frame capture (one mode byte; mode 0 is image type 4), 46 sensor
// parameters read (3 bytes) and 47 write (exactly 16 bytes, else E2).
// Images and frames are canned bytes the test sets; every request is
// recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "FpModuleEmulator.h"

namespace fpemu {

struct SensorState {
    std::map<uint8_t, Bytes> images;  // by command byte 43-45
    std::map<uint8_t, Bytes> frames;  // 22, by mode byte
    Bytes params = {0x10, 0x20, 0x30};
    uint8_t status = kStatusOk;       // status of every answer
    std::vector<Request> requests;
};

class SensorModule {
public:
    SensorModule();
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_state);
    }
    Reply onCommand(const Request& r);

private:
    std::mutex m_mutex;
    SensorState m_state;
};

CommandTable sensorCommandTable(const std::shared_ptr<SensorModule>& sensor);

}  // namespace fpemu
