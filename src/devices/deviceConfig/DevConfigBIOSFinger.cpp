#include "DevConfigBIOSFinger.h"

#include <cstring>

#include "COSCommon.h"
#include "JsonUtil.h"
#include "bios_info/user_info.h"

using namespace vxbio_json;

void DevConfigBIOSFinger::clear()
{
    resetParsed();
    m_enabled = 0;
    m_fingers.clear();
}

int32_t DevConfigBIOSFinger::userTypeFromString(const char* text)
{
    static const struct {
        const char* name;
        int32_t type;
    } kTypes[] = {{"root", 1}, {"secadm", 2}, {"auditadm", 3}, {"common", 4}};
    if (text == nullptr) return 0;
    for (const auto& t : kTypes) {
        if (strcmp(text, t.name) == 0) return t.type;
    }
    return 0;
}

unsigned int DevConfigBIOSFinger::parseJson(const char* text)
{
    m_fault.clear();
    if (text == nullptr) return COSRet::ARGUMENTBAD;
    clear();
    Tree root = parseText(text, m_fault);
    if (!root) return COSRet::IN_DATA_INVALID;
    const cJSON* item = cJSON_GetObjectItem(root.get(), "bios_fingers");
    const cJSON* list = arrayItem(root.get(), "bios_fingers");
    if (list == nullptr) {
        // No list at all is no fault: the mode is simply not configured.
        if (item != nullptr) m_fault = typeFault("bios_fingers", "array", item);
        return COSRet::IN_DATA_INVALID;
    }

    // Every element must be well formed before anything is looked up.
    auto wellFormed = [this](const cJSON* e, const std::string& name, int64_t& id) {
        if (!cJSON_IsObject(e)) {
            m_fault = typeFault(name, "object", e);
            return false;
        }
        m_fault = duplicateKeyFault(e);
        if (!m_fault.empty()) {
            m_fault = name + "." + m_fault;
            return false;
        }
        if (!integerOf(cJSON_GetObjectItem(e, "finger_id"), name + ".finger_id", id, m_fault)) return false;
        if (stringItem(e, "user_type") == nullptr) {
            m_fault = typeFault(name + ".user_type", "string", cJSON_GetObjectItem(e, "user_type"));
            return false;
        }
        return true;
    };
    std::vector<int64_t> ids;
    const cJSON* element = nullptr;
    size_t index = 0;
    cJSON_ArrayForEach(element, list)
    {
        int64_t id = 0;
        if (!wellFormed(element, "bios_fingers[" + std::to_string(index++) + "]", id)) {
            clear();
            return COSRet::IN_DATA_INVALID;
        }
        ids.push_back(id);
    }

    // The BIOS user table is read once for the whole list (and not at all for
    // an empty one). A finger whose user is not in the table, or whose id is
    // not a BIOS id (0-255), is skipped: matching its low byte against the
    // table while the module is matched on the whole id would let another
    // template stand for the BIOS user.
    std::vector<userDetail> fingers;
    std::vector<_USER_INFO> users;
    bool tableRead = false;
    bool tableOk = false;
    index = 0;
    cJSON_ArrayForEach(element, list)
    {
        userDetail d;
        d.finger_id = ids[index++];
        d.user_type = userTypeFromString(stringItem(element, "user_type")->valuestring);
        if (d.finger_id < 0 || d.finger_id > 255) continue;
        if (!tableRead) {
            tableRead = true;
            tableOk = get_bios_user_table(users) == COSRet::OK;
        }
        if (!tableOk) continue;
        if (find_bios_user(users, d.finger_id, d.user_name, d.serial) != COSRet::OK) continue;
        fingers.push_back(std::move(d));
    }
    m_fingers = std::move(fingers);
    m_enabled = 1;
    setParsed(text);
    return COSRet::OK;
}
