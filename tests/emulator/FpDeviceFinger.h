// The finger side of devices that pick the slot of a new finger themselves
// (fingerprint keys and disks), on top of the module emulator's finger model:
// an enrolment goes to the first free slot, a verification runs against
// every enrolled slot, and each poll consumes one scripted touch. The model's
// status bytes (E0 waiting, E1 done / match, E2 no match, E3 cancelled, E4
// good touch, E5 redundant, E6 bad image, E7 no finger, E8 partial, EB lift)
// are what the keys report as state bytes; the disks translate them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "FpFingerModel.h"

namespace fpemu {

class DeviceFinger {
public:
    struct Poll {
        uint8_t status = 0;
        std::optional<uint16_t> matched;  // the slot a verification matched
        bool finished = false;            // the operation ended with this poll
    };

    explicit DeviceFinger(uint16_t capacity = 100, uint8_t captures = 2);

    FingerModel& model() { return m_model; }

    // Status byte of the start; the slot chosen (none when the device is full).
    uint8_t startEnroll(std::optional<uint16_t> slot = std::nullopt);
    uint8_t startVerify();
    uint8_t cancel();
    Poll poll();
    std::vector<uint16_t> slots() const { return m_model.enrolledSlots(); }
    void remove(uint16_t slot);
    void removeAll();
    std::optional<uint16_t> lastTarget() const { return m_target; }

private:
    ModuleState m_state;  // what the model reads of a module (capacity, captures)
    FingerModel m_model;
    std::optional<uint16_t> m_target;
};

}  // namespace fpemu
