// The configuration's BIOS-finger list (`bios_fingers`): when present as an
// array of well-formed entries, BIOS-finger mode is on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "JsonObject.h"

class DevConfigBIOSFinger : public JsonObject {
public:
    // One configured BIOS finger. The user name and serial are filled from the
    // BIOS user table when the finger is resolved.
    struct userDetail {
        int64_t finger_id = 0;
        int32_t user_type = 0;  // "root" 1, "secadm" 2, "auditadm" 3, "common" 4, other 0
        std::string user_name;
        std::vector<unsigned char> serial;
    };

    DevConfigBIOSFinger() = default;
    ~DevConfigBIOSFinger() override = default;

    // Resets the parsed and enabled flags and drops the list.
    void clear() override;
    // Takes the whole configuration text and reads its `bios_fingers` array:
    // 0 and mode on; ARGUMENTBAD for null; IN_DATA_INVALID when the text is not
    // JSON, has no `bios_fingers` array or an element is malformed (mode off).
    // The parse fault stays "" when the text has no `bios_fingers` at all.
    unsigned int parseJson(const char* text) override;

    bool isEnabled() const { return m_enabled != 0; }
    const std::vector<userDetail>& getFingers() const { return m_fingers; }
    std::vector<userDetail>& getFingers() { return m_fingers; }

    // "root" 1, "secadm" 2, "auditadm" 3, "common" 4, anything else 0.
    static int32_t userTypeFromString(const char* text);

private:
    unsigned char m_enabled = 0;
    std::vector<userDetail> m_fingers;
};
