// The firmware set-up's user table, published in /proc/bios_info: 32 bytes
// not read, then ten 512-byte user slots. Slots 0-2 are always taken, slots
// 3-9 when bit 5 of the slot's flag byte is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t BIOS_INFO_SIZE = 5152;
constexpr size_t BIOS_INFO_HEADER = 32;
constexpr size_t BIOS_INFO_SLOT_SIZE = 512;
constexpr size_t BIOS_INFO_SLOTS = 10;
constexpr size_t BIOS_USER_NAME_LEN = 32;
constexpr unsigned char BIOS_SLOT_IN_USE = 0x20;

// In-memory copy of one taken slot.
struct _USER_INFO {
    char userName[BIOS_USER_NAME_LEN + 1];  // NUL-terminated, at most 32 characters
    unsigned char reserved128[128];         // slot offset 32
    uint16_t value16;                       // slot offset 196
    unsigned char byte198;
    unsigned char byte199;
    uint32_t value32;                       // slot offset 228
    unsigned char flags;                    // bits 4 and 5 of slot offset 233
    unsigned char bioId;                    // slot offset 236
};

// Reads the table into `records` (room for BIOS_INFO_SLOTS) and their count.
// 0; 2 when the file cannot be opened; 3 when reading fails.
int get_bios_user_info(_USER_INFO* records, size_t* count);

// The whole table, read once: a COS code (FILE_NOT_FOUND when the file cannot
// be opened or read).
uint32_t get_bios_user_table(std::vector<_USER_INFO>& users);

// Looks `finger_id` up in a table read once. Ids outside 0-255 are refused
// (DEV_DATA_NOT_FOUND): the table holds one byte per user, and a wider id
// would match the wrong module template. `serial` gets the placeholder serial.
uint32_t find_bios_user(const std::vector<_USER_INFO>& users, long long finger_id, std::string& name,
                        std::vector<unsigned char>& serial);

// Reads the table and looks the id up (both steps above in one call).
// 0; DEV_DATA_NOT_FOUND when no user has the id; FILE_NOT_FOUND when the
// table cannot be read.
uint32_t get_user_name_and_sn_by_bio_id(long long finger_id, std::string& name, std::vector<unsigned char>& serial);

// The fixed serial every BIOS user gets (the table carries none).
const std::vector<unsigned char>& bios_placeholder_serial();

// Test seams: the table's path (nullptr restores "/proc/bios_info") and the
// pause between open attempts.
void bios_info_set_path(const char* path);
void bios_info_set_retry_pause_ms(unsigned ms);
