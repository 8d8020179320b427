// The firmware set-up's user table (/proc/bios_info). See user_info.h.
#include "user_info.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "COSCommon.h"
#include "vxbio_log.h"

namespace {

const char* const kDefaultPath = "/proc/bios_info";
// The open is tried four times, with a pause only between attempts, so a missing file costs at
// most three pauses.
constexpr unsigned kOpenTries = 4;

// Guards g_path and g_retryPauseMs; readers copy both under the lock and release it before any
// file I/O, so a setter called mid-read affects only the next read.
std::mutex g_mutex;
std::string g_path = kDefaultPath;
unsigned g_retryPauseMs = 1000;

// Slot field offsets.
constexpr size_t kSlotName = 0;
constexpr size_t kSlotReserved128 = 32;
constexpr size_t kSlotValue16 = 196;
constexpr size_t kSlotByte198 = 198;
constexpr size_t kSlotByte199 = 199;
constexpr size_t kSlotValue32 = 228;
constexpr size_t kSlotFlags = 233;
constexpr size_t kSlotBioId = 236;
// Only bits 4 and 5 of the slot's flag byte are kept; bit 5 is BIOS_SLOT_IN_USE.
constexpr unsigned char kCopiedFlagBits = 0x30;

void copySlot(const unsigned char* slot, _USER_INFO& user) {
    // Zeroing first leaves the name's tail and any padding at zero, so records compare and copy
    // predictably.
    std::memset(&user, 0, sizeof(user));
    // The name is the slot's first 32 bytes up to the first NUL; the copy is
    // bounded by the field, whatever the table holds.
    size_t n = 0;
    while (n < BIOS_USER_NAME_LEN && slot[kSlotName + n] != 0) ++n;
    std::memcpy(user.userName, slot + kSlotName, n);
    // userName holds BIOS_USER_NAME_LEN + 1 bytes, so even a 32-byte name with no NUL in the slot
    // still gets its terminator.
    user.userName[n] = '\0';
    std::memcpy(user.reserved128, slot + kSlotReserved128, sizeof(user.reserved128));
    // memcpy keeps the slot's bytes in host byte order without an unaligned or type-punned read.
    std::memcpy(&user.value16, slot + kSlotValue16, sizeof(user.value16));
    user.byte198 = slot[kSlotByte198];
    user.byte199 = slot[kSlotByte199];
    std::memcpy(&user.value32, slot + kSlotValue32, sizeof(user.value32));
    user.flags = static_cast<unsigned char>(slot[kSlotFlags] & kCopiedFlagBits);
    user.bioId = slot[kSlotBioId];
}

}  // namespace

void bios_info_set_path(const char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_path = path ? path : kDefaultPath;
}

void bios_info_set_retry_pause_ms(unsigned ms) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_retryPauseMs = ms;
}

const std::vector<unsigned char>& bios_placeholder_serial() {
    static const std::vector<unsigned char> serial = {'V', 'X', 'B', 'I', 'O', 'S', '-', 'N',
                                                      'O', '-', 'S', 'E', 'R', 'I', 'A', 'L'};
    return serial;
}

int get_bios_user_info(_USER_INFO* records, size_t* count) {
    if (!records || !count) return 1;
    std::string path;
    unsigned pauseMs = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        path = g_path;
        pauseMs = g_retryPauseMs;
    }
    FILE* fp = nullptr;
    for (unsigned attempt = 1; attempt <= kOpenTries; ++attempt) {
        // The "e" mode flag is the glibc close-on-exec extension, so the descriptor is not
        // inherited by spawned programs.
        fp = std::fopen(path.c_str(), "rbe");
        if (fp) break;
        if (attempt < kOpenTries) {
            VXBIO_LOG("cannot open %s!, try again", path.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }
    if (!fp) {
        VXBIO_LOG("cannot open %s! out of try number", path.c_str());
        VXBIO_LOG_ERROR("kylin-user-auth: cannot open %s!", path.c_str());
        return 2;
    }
    // Zero-filled up front: a short file leaves the unread slots at zero, so slots 0-2 then come
    // out with empty names and bioId 0.
    std::vector<unsigned char> table(BIOS_INFO_SIZE, 0);
    size_t got = 0;
    while (got < table.size()) {
        const size_t n = std::fread(table.data() + got, 1, table.size() - got, fp);
        // fread returns 0 on both end-of-file and error; ferror below tells them apart.
        if (n == 0) break;
        got += n;
    }
    if (std::ferror(fp)) {
        std::fclose(fp);
        VXBIO_LOG_ERROR("kylin-user-auth: cannot read %s!", path.c_str());
        return 3;
    }
    std::fclose(fp);

    // Slots 0-2 are always taken; slots 3-9 when flagged in use. A shorter
    // table reads as zeros.
    size_t n = 0;
    for (size_t i = 0; i < BIOS_INFO_SLOTS; ++i) {
        // Slot i starts at 32 + 512*i; slot 9 starts at 4640 and ends at 5152, exactly
        // BIOS_INFO_SIZE.
        const unsigned char* slot = table.data() + BIOS_INFO_HEADER + BIOS_INFO_SLOT_SIZE * i;
        if (i >= 3 && !(slot[kSlotFlags] & BIOS_SLOT_IN_USE)) continue;
        // At most BIOS_INFO_SLOTS records are written, which is why callers must supply that many.
        copySlot(slot, records[n++]);
    }
    *count = n;
    return 0;
}

uint32_t get_bios_user_table(std::vector<_USER_INFO>& users) {
    users.clear();
    // Sized for every slot, the most get_bios_user_info can fill.
    _USER_INFO records[BIOS_INFO_SLOTS];
    size_t count = 0;
    const int rc = get_bios_user_info(records, &count);
    // Code 1 cannot occur here, since both pointers are valid; open and read failures both become
    // FILE_NOT_FOUND.
    switch (rc) {
    case 0:
        users.assign(records, records + count);
        return 0;
    case 1:
        return COSRet::HOST_MEMORY;
    case 2:
    case 3:
        return COSRet::FILE_NOT_FOUND;
    default:
        return COSRet::UNKOWN;
    }
}

uint32_t find_bios_user(const std::vector<_USER_INFO>& users, long long finger_id, std::string& name,
                        std::vector<unsigned char>& serial) {
    VXBIO_LOG_ENTER();
    uint32_t rc = COSRet::DEV_DATA_NOT_FOUND;
    // The table keeps one byte per user: a wider id cannot be one of its
    // users, and matching its low byte would hand another template's owner
    // this user's login.
    if (finger_id >= 0 && finger_id <= 0xFF) {
        for (const _USER_INFO& user : users) {
            VXBIO_LOG("user with BioId: %d", static_cast<int>(user.bioId));
            // After the range check, comparing the promoted byte with the full id is exact, so id
            // 256 cannot match bioId 0.
            if (user.bioId == finger_id) {
                name = user.userName;
                // The first matching slot wins; later duplicates of the same bioId are never seen.
                serial = bios_placeholder_serial();
                rc = 0;
                break;
            }
        }
    } else {
        VXBIO_LOG("finger id %lld is outside 0-255", finger_id);
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t get_user_name_and_sn_by_bio_id(long long finger_id, std::string& name, std::vector<unsigned char>& serial) {
    VXBIO_LOG_ENTER();
    std::vector<_USER_INFO> users;
    uint32_t rc = get_bios_user_table(users);
    // When the table cannot be read, the lookup is skipped and name and serial keep their previous
    // contents.
    if (rc == 0) rc = find_bios_user(users, finger_id, name, serial);
    VXBIO_LOG_LEAVE(rc);
    return rc;
}
