// The firmware set-up's user table: crafted files of every shape.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "COSCommon.h"
#include "OpsTestEnv.h"
#include "bios_info/user_info.h"
#include "emulator/StdoutCapture.h"
#include "util/LogCapture.h"

namespace {

namespace R = COSRet;

// One slot of the table as the firmware writes it.
struct Slot {
    // The name is copied into the slot's first 32 bytes.
    std::string name;  // written as is, at most 32 bytes kept by the writer
    uint8_t bioId = 0;
    uint8_t flags = 0;
};

// Lays out a 32-byte header and ten 512-byte slots, 32 + 512 * 10 = 5152 bytes in all. Each slot
// holds a name, a flag byte at offset 233 and an id at offset 236.
std::vector<uint8_t> table(const std::vector<Slot>& slots, size_t size = 5152) {
    // The table is built at full size first, so the slot writes stay in range even when a shorter
    // file is asked for. Bytes past the slots are 0xCC.
    std::vector<uint8_t> t(std::max<size_t>(size, 5152), 0xCC);
    std::fill(t.begin(), t.begin() + 32 + 512 * 10, 0);
    for (size_t i = 0; i < slots.size() && i < 10; ++i) {
        uint8_t* s = &t[32 + 512 * i];
        std::memcpy(s, slots[i].name.data(), std::min<size_t>(slots[i].name.size(), 32));
        s[233] = slots[i].flags;
        s[236] = slots[i].bioId;
    }
    // Resizing truncates the file mid-slot for small sizes and keeps the 0xCC padding for larger
    // ones.
    t.resize(size);
    return t;
}

class BiosTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A zero pause keeps the retries on a missing file from slowing the tests. TearDown
        // restores the null path and a 1000 ms pause.
        bios_info_set_path(path.c_str());
        bios_info_set_retry_pause_ms(0);
    }
    void TearDown() override {
        bios_info_set_path(nullptr);
        bios_info_set_retry_pause_ms(1000);
    }
    void write(const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    // Returns name and id pairs from the table call and stores its result code in *rc.
    std::vector<std::pair<std::string, int>> users(uint32_t* rc) {
        std::vector<_USER_INFO> u;
        *rc = get_bios_user_table(u);
        std::vector<std::pair<std::string, int>> out;
        for (const auto& x : u) out.emplace_back(x.userName, x.bioId);
        return out;
    }
    opstest::TempDir tmp{"vxbio-bios"};
    std::string path = tmp.path + "/bios_info";
};

using Users = std::vector<std::pair<std::string, int>>;

TEST_F(BiosTableTest, FirstThreeSlotsAlwaysThenFlaggedOnes) {
    std::vector<Slot> s(10);
    s[0] = {"root", 1, 0};
    s[1] = {"secadm", 2, 0};
    // An empty slot among the first three is still returned.
    s[2] = {"", 0, 0};
    s[3] = {"unflagged", 4, 0x10};
    s[4] = {"alice", 5, 0x20};
    s[9] = {"last", 9, 0x30};
    write(table(s));
    uint32_t rc = 1;
    // Slot 3 with flag 0x10 is dropped, while slots with 0x20 and 0x30 are kept, so the 0x20 bit
    // decides whether a slot is returned.
    EXPECT_EQ(users(&rc), (Users{{"root", 1}, {"secadm", 2}, {"", 0}, {"alice", 5}, {"last", 9}}));
    EXPECT_EQ(rc, 0u);
}

TEST_F(BiosTableTest, ShapesOfTheFile) {
    std::vector<Slot> s(10);
    s[0] = {"root", 1, 0};
    // The name comes back with all 32 characters.
    s[1] = {std::string(32, 'N'), 2, 0};  // no terminator within the field
    s[4] = {"alice", 5, 0x20};
    struct Case {
        const char* what;
        size_t size;
        Users expected;
    } cases[] = {
        {"exact size", 5152, {{"root", 1}, {std::string(32, 'N'), 2}, {"", 0}, {"alice", 5}}},
        {"longer file: the rest is not read", 9000, {{"root", 1}, {std::string(32, 'N'), 2}, {"", 0}, {"alice", 5}}},
        {"truncated inside slot 4: its flag is gone", 32 + 512 * 4 + 100, {{"root", 1}, {std::string(32, 'N'), 2}, {"", 0}}},
        {"truncated inside slot 1", 32 + 512 + 10, {{"root", 1}, {"NNNNNNNNNN", 0}, {"", 0}}},
        {"empty file", 0, {{"", 0}, {"", 0}, {"", 0}}},
    };
    for (const auto& c : cases) {
        write(table(s, c.size));
        uint32_t rc = 1;
        EXPECT_EQ(users(&rc), c.expected) << c.what;
        EXPECT_EQ(rc, 0u) << c.what;
    }
}

TEST_F(BiosTableTest, MissingFileIsTriedFourTimesThenReported) {
    _USER_INFO records[10];
    size_t count = 0;
    // The info call returns 2 for a missing file, and the table and lookup calls report
    // FILE_NOT_FOUND.
    EXPECT_EQ(get_bios_user_info(records, &count), 2);
    uint32_t rc = 0;
    EXPECT_TRUE(users(&rc).empty());
    EXPECT_EQ(rc, static_cast<uint32_t>(R::FILE_NOT_FOUND));
    std::string name;
    std::vector<unsigned char> serial;
    EXPECT_EQ(get_user_name_and_sn_by_bio_id(1, name, serial), static_cast<uint32_t>(R::FILE_NOT_FOUND));
}

TEST_F(BiosTableTest, FingerIdsAreMatchedInFull) {
    std::vector<Slot> s(10);
    s[0] = {"root", 1, 0};
    s[1] = {"secadm", 2, 0};
    s[2] = {"auditadm", 3, 0};
    write(table(s));
    struct Case {
        long long id;
        uint32_t rc;
        const char* name;
    } cases[] = {
        {2, 0, "secadm"},
        {3, 0, "auditadm"},
        {258, R::DEV_DATA_NOT_FOUND, ""},  // low byte 2: another template's id
        {-254, R::DEV_DATA_NOT_FOUND, ""},
        {7, R::DEV_DATA_NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
        std::string name;
        std::vector<unsigned char> serial;
        EXPECT_EQ(get_user_name_and_sn_by_bio_id(c.id, name, serial), c.rc) << c.id;
        EXPECT_EQ(name, c.name) << c.id;
        if (c.rc == 0) {
            // A match returns the placeholder serial, which is 16 bytes long.
            EXPECT_EQ(serial, bios_placeholder_serial());
        }
    }
    EXPECT_EQ(bios_placeholder_serial().size(), 16u);
}

TEST_F(BiosTableTest, UnreadableTableIsReported) {
    // A directory opens but cannot be read, and the info call returns 3 for it.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // opens, but cannot be read
    _USER_INFO records[10];
    size_t count = 0;
    EXPECT_EQ(get_bios_user_info(records, &count), 3);
    rmdir(path.c_str());
}

// A table that cannot be opened or read is an error record of the driver's
// own (ident "vxbio", facility LOG_SYSLOG, through the library's writer,
// which escapes the path), never a record through the C library's syslog:
// that one goes out under the daemon's ident and facility, and to its
// standard error when the daemon logs with LOG_PERROR.
TEST_F(BiosTableTest, AProblemWithTheTableIsTheDriversOwnErrorRecord) {
    logcapture::LogCapture capture;
    ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
    const struct {
        const char* what;
        std::string path;
        bool directory;  // opens, but cannot be read
        int rc;
        std::string text;
    } cases[] = {
        {"missing", tmp.path + "/bios_info", false, 2, "kylin-user-auth: cannot open " + tmp.path + "/bios_info!"},
        {"missing, a line end in its name", tmp.path + "/bios\n<11>x", false, 2,
         "kylin-user-auth: cannot open " + tmp.path + "/bios\\x0a<11>x!"},
        {"unreadable", tmp.path + "/bios_info", true, 3, "kylin-user-auth: cannot read " + tmp.path + "/bios_info!"},
    };
    // The daemon's own system log, as a daemon may open it.
    openlog("biodaemon-test", LOG_PID | LOG_PERROR, LOG_LOCAL5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bios_info_set_path(c.path.c_str());
        if (c.directory) {
            ASSERT_EQ(mkdir(c.path.c_str(), 0700), 0);
        }
        // Drains earlier records, so only this case's records are checked.
        capture.take();
        std::string onStandardError;
        _USER_INFO records[10];
        size_t count = 0;
        {
            // Standard error is captured during the call, which shows the daemon's LOG_PERROR
            // setting did not apply.
            testio::StdoutCapture err(STDERR_FILENO);
            EXPECT_EQ(get_bios_user_info(records, &count), c.rc);
            onStandardError = err.now();
        }
        EXPECT_EQ(onStandardError, "");
        std::vector<std::string> errors;
        for (const std::string& raw : capture.take()) {
            const logcapture::Record r = logcapture::Parse(raw);
            // Only records at warning level or worse are checked. Each must be an error under the
            // driver's ident and facility.
            if (r.ok && (r.priority & LOG_PRIMASK) <= LOG_WARNING) {
                EXPECT_EQ(r.priority, LOG_SYSLOG | LOG_ERR) << raw;
                EXPECT_EQ(r.ident, "vxbio") << raw;
                errors.push_back(logcapture::TextOf(raw));
            }
        }
        // The line end in the path is written as \x0a, so the record stays on one line.
        EXPECT_EQ(errors, std::vector<std::string>{c.text});
        // The directory is removed so the next case starts without it.
        if (c.directory) rmdir(c.path.c_str());
    }
    closelog();
}

}  // namespace
