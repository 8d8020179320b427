// The local finger store in a temporary root: numbering with gaps, reorder,
// two-call reads, foreign files, refused names, permissions, partial writes,
// and reconciliation with the emulated module's list.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <syslog.h>

#include "DeviceFixture.h"
#include "FingerStorage.h"
#include "driver_shared/AccessAcl.h"
#include "driver_shared/AtomicFileFaults.h"
#include "driver_shared/OtherUserLocks.h"
#include "harness/RigChecks.h"
#include "util/LogCapture.h"
#include "util/TestTmp.h"

namespace devtest {
namespace {

// The address of a record that lives until the end of the full expression.
const _vx_store_data* addr(const _vx_store_data& r) { return &r; }

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testtmp::dirTemplate("vxbio-store");
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        base = tmpl;
        root = base + "/storage";
        FingerStorage::setRootForTesting(root);
    }
    void TearDown() override {
        FingerStorage::setRootForTesting("");
        EXPECT_EQ(system(("rm -rf '" + base + "'").c_str()), 0);
    }

    // A record naming module index `index` under `name`.
    static _vx_store_data record(size_t index, const char* name = "finger") {
        _COSAPI_DevInfo info{};
        std::memcpy(info.pbSerialNumber, "SN-STORE", 8);
        std::memcpy(info.pbCOSVersion, "\x04\x01\x00\x17", 4);
        _COSAPI_FPRecord r{};
        COSAPI_InitFPRecord_Index(&r, index);
        _vx_store_data out;
        EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, name, &r, &out), 0u);
        return out;
    }
    // Puts a record file straight into the group directory.
    void putFile(const std::string& group, const std::string& file, const _vx_store_data& rec) {
        ASSERT_EQ(FingerStorage::mkdirs((root + "/" + group).c_str()), 0u);
        std::ofstream out(root + "/" + group + "/" + file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&rec), sizeof(rec));
    }
    std::vector<size_t> storedIndexes(const char* group) {
        size_t n = 0;
        EXPECT_EQ(FingerStorage::readFingers(group, nullptr, &n), 0u);
        std::vector<_vx_store_data> recs(n);
        EXPECT_EQ(FingerStorage::readFingers(group, recs.data(), &n), 0u);
        std::vector<size_t> idx;
        for (size_t i = 0; i < n; ++i)
            idx.push_back((size_t{recs[i].data[2]} << 8) | recs[i].data[3]);
        return idx;
    }

    std::string base;
    std::string root;
};

TEST_F(StorageTest, RecordLayoutOfAnIndexRecord) {
    const _vx_store_data r = record(258, "left thumb");
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(b[0], 0);  // reserved
    EXPECT_EQ(std::memcmp(b + 4, "\x04\x01\x00\x17", 4), 0);
    EXPECT_EQ(std::memcmp(b + 8, "SN-STORE", 8), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 40), "left thumb");
    EXPECT_EQ(b[168], 1);
    EXPECT_EQ(b[169], 4);  // length, host order (little-endian)
    EXPECT_EQ(b[170] | b[171] | b[172], 0);
    EXPECT_EQ(std::memcmp(b + 173, "\x00\x00\x01\x02", 4), 0);
}

TEST_F(StorageTest, OversizedNamesAndTemplatesAreRefused) {
    _COSAPI_DevInfo info{};
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord_Index(&r, 1);
    _vx_store_data out;
    const std::string longName(VX_STORE_NAME_MAX, 'n');
    EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, longName.c_str(), &r, &out), uint32_t{R::ARGUMENTBAD});
    EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, longName.substr(1).c_str(), &r, &out), 0u);
    std::vector<uint8_t> big(VX_STORE_DATA_MAX + 1, 0x5A);
    _COSAPI_FPRecord d{};
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&d, big.data(), big.size()), 0u);
    EXPECT_EQ(FingerStorage::fpRecord2StoreData(&info, "x", &d, &out), uint32_t{R::DATA_LEN_ERROR});
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&d, big.data(), VX_STORE_DATA_MAX), 0u);
    ASSERT_EQ(FingerStorage::fpRecord2StoreData(&info, "x", &d, &out), 0u);
    EXPECT_EQ(uint32_t{out.dataLength}, VX_STORE_DATA_MAX);
    EXPECT_EQ(out.data[VX_STORE_DATA_MAX - 1], 0x5A);
    COSAPI_FreeFPRecord(&d);
}

// The new file takes the first gap in the numbers.
TEST_F(StorageTest, StoreFillsTheFirstGap) {
    struct Case {
        std::vector<std::string> existing;
        std::string want;
    };
    const Case cases[] = {{{"0", "1", "3"}, "2"}, {{"1", "2"}, "0"}, {{}, "0"}, {{"0", "1"}, "2"}};
    int g = 0;
    for (const Case& c : cases) {
        const std::string group = "g" + std::to_string(g++);
        for (const auto& f : c.existing) putFile(group, f, record(100));
        ASSERT_EQ(FingerStorage::storeFinger(group.c_str(), addr(record(7))), 0u);
        auto names = listDir(root + "/" + group);
        std::vector<std::string> want = c.existing;
        want.push_back(c.want);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want) << group;
    }
}

TEST_F(StorageTest, ReorderKeepsOrderAndRenumbers) {
    putFile("g", "2", record(20));
    putFile("g", "5", record(50));
    putFile("g", "9", record(90));
    ASSERT_EQ(FingerStorage::reorderFinger("g"), 0u);
    EXPECT_EQ(listDir(root + "/g"), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(storedIndexes("g"), (std::vector<size_t>{20, 50, 90}));
    EXPECT_EQ(FingerStorage::reorderFinger("missing"), 0u);
}

TEST_F(StorageTest, ReadsTwoCallPatternAndIgnoresForeignFiles) {
    putFile("g", "3", record(3));
    putFile("g", "10", record(10));
    putFile("g", "abc", record(99));
    putFile("g", ".5", record(98));
    putFile("g", "7.tmp", record(97));
    size_t n = 0;
    ASSERT_EQ(FingerStorage::readFingers("g", nullptr, &n), 0u);
    EXPECT_EQ(n, 2u);
    std::vector<_vx_store_data> recs(2);
    size_t small = 1;
    EXPECT_EQ(FingerStorage::readFingers("g", recs.data(), &small), uint32_t{R::BUFFER_TOO_SMALL});
    EXPECT_EQ(small, 2u);
    EXPECT_EQ(storedIndexes("g"), (std::vector<size_t>{3, 10}));  // numeric order
    size_t none = 5;
    EXPECT_EQ(FingerStorage::readFingers("missing", nullptr, &none), 0u);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(FingerStorage::readFingers("g", nullptr, nullptr), uint32_t{R::ARGUMENTBAD});
}

// Group names are one path component: nothing is created or read outside
// the root.
TEST_F(StorageTest, NamesLeavingTheRootAreRefused) {
    const _vx_store_data r = record(1);
    for (const char* bad : {"..", ".", "", "a/b", "../escape", "/abs"}) {
        EXPECT_EQ(FingerStorage::storeFinger(bad, &r), uint32_t{R::ARGUMENTBAD}) << bad;
        size_t n = 0;
        EXPECT_EQ(FingerStorage::readFingers(bad, nullptr, &n), uint32_t{R::ARGUMENTBAD}) << bad;
        EXPECT_EQ(FingerStorage::deleteFingers(bad, &r, 1), uint32_t{R::ARGUMENTBAD}) << bad;
        EXPECT_EQ(FingerStorage::renameFinger(bad, "a", "b"), uint32_t{R::ARGUMENTBAD}) << bad;
        EXPECT_EQ(FingerStorage::reorderFinger(bad), uint32_t{R::ARGUMENTBAD}) << bad;
    }
    EXPECT_EQ(FingerStorage::storeFinger(nullptr, &r), uint32_t{R::ARGUMENTBAD});
    EXPECT_EQ(listDir(base), std::vector<std::string>{});  // not even the root was made
}

TEST_F(StorageTest, DirectoriesAndFilesArePrivate) {
    const mode_t old = umask(0);
    ASSERT_EQ(FingerStorage::storeFinger("g", addr(record(1))), 0u);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((root + "/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((root + "/g/0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(_vx_store_data)));
}

// A write that cannot put the whole record on disk fails and leaves no file.
TEST_F(StorageTest, PartialWriteIsDetected) {
    ASSERT_EQ(FingerStorage::mkdirs((root + "/g").c_str()), 0u);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {}, prev {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &prev), 0);
    struct rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const uint32_t rc = FingerStorage::storeFinger("g", addr(record(1)));
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &prev, nullptr);
    EXPECT_EQ(rc, uint32_t{R::DATA_WRITE_ERROR});
    EXPECT_EQ(listDir(root + "/g"), std::vector<std::string>{});
}

TEST_F(StorageTest, DeleteRenameAndDeleteAll) {
    putFile("g", "0", record(1, "one"));
    putFile("g", "1", record(2, "two"));
    putFile("g", "2", record(1, "one"));  // an equal copy
    const _vx_store_data one = record(1, "one");
    ASSERT_EQ(FingerStorage::deleteFingers("g", &one, 1), 0u);
    EXPECT_EQ(listDir(root + "/g"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(FingerStorage::deleteFingers("missing", &one, 1), uint32_t{R::FILE_NOT_FOUND});

    ASSERT_EQ(FingerStorage::renameFinger("g", "two", "deux"), 0u);
    _vx_store_data back;
    ASSERT_EQ(FingerStorage::read_file((root + "/g/1").c_str(), &back), 0u);
    EXPECT_STREQ(back.name, "deux");
    EXPECT_EQ(FingerStorage::renameFinger("g", "", "x"), uint32_t{R::ARGUMENTBAD});
    EXPECT_EQ(FingerStorage::renameFinger("g", "two", std::string(VX_STORE_NAME_MAX, 'x').c_str()),
              uint32_t{R::ARGUMENTBAD});

    ASSERT_EQ(FingerStorage::deleteAllFingers(), 0u);
    EXPECT_EQ(listDir(base), std::vector<std::string>{});
}

TEST_F(StorageTest, RecordFileNames) {
    EXPECT_EQ(FingerStorage::validateRecordFileName("0123"), 0u);
    EXPECT_EQ(FingerStorage::validateRecordFileName(""), 0u);
    EXPECT_EQ(FingerStorage::validateRecordFileName("12a"), uint32_t{R::IN_DATA_INVALID});
    EXPECT_EQ(FingerStorage::validateRecordFileName(nullptr), uint32_t{R::ARGUMENTBAD});
    const uint64_t a = 3, b = 10;
    EXPECT_LT(FingerStorage::compare_index(&a, &b), 0);
    EXPECT_GT(FingerStorage::compare_index(&b, &a), 0);
    EXPECT_EQ(FingerStorage::compare_index(&a, &a), 0);
}

// Symbolic links on the way to a record are refused: nothing is created,
// written or read through them, and the link's target stays untouched.
TEST_F(StorageTest, SymbolicLinksOnThePathAreRefused) {
    const std::string outside = base + "/outside";
    const struct {
        const char* what;
        const char* group;
        void (*plant)(const std::string& root, const std::string& outside);
    } cases[] = {
        {"group directory", "g",
         [](const std::string& root, const std::string& outside) {
             ASSERT_EQ(FingerStorage::mkdirs(root.c_str()), 0u);
             ASSERT_EQ(symlink(outside.c_str(), (root + "/g").c_str()), 0);
         }},
        {"storage root", "g",
         [](const std::string& root, const std::string& outside) {
             ASSERT_EQ(symlink(outside.c_str(), root.c_str()), 0);
         }},
        {"a directory above the root", "g",
         [](const std::string& root, const std::string& outside) {
             // root is <base>/storage: <base>/storage is a link to a real
             // directory whose parent is a link too.
             ASSERT_EQ(mkdir((outside + "/real").c_str(), 0700), 0);
             ASSERT_EQ(symlink(outside.c_str(), (outside + "-link").c_str()), 0);
             ASSERT_EQ(symlink((outside + "-link/real").c_str(), root.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + root + "' '" + outside + "' '" + outside + "-link'").c_str()), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        c.plant(root, outside);
        // A record already lying behind the link is not read through it.
        _vx_store_data planted = record(9, "planted");
        {
            std::ofstream out(outside + "/0", std::ios::binary);
            out.write(reinterpret_cast<const char*>(&planted), sizeof planted);
        }
        const std::vector<std::string> before = listDir(outside);

        EXPECT_EQ(FingerStorage::storeFinger(c.group, addr(record(1))), uint32_t{R::FILE_NOT_FOUND});
        EXPECT_EQ(FingerStorage::mkdirs((root + "/" + c.group + "/sub").c_str()), uint32_t{R::FILE_NOT_FOUND});
        size_t n = 5;
        std::vector<_vx_store_data> recs(n);
        EXPECT_EQ(FingerStorage::readFingers(c.group, recs.data(), &n), 0u);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(FingerStorage::write_file((root + "/" + c.group + "/1").c_str(), addr(record(1))),
                  uint32_t{R::FILE_NOT_FOUND});
        EXPECT_EQ(listDir(outside), before);
    }
}

// Every path under `dir` (directories with a trailing '/', links with
// " -> " and where they lead), sorted.
std::vector<std::string> tree(const std::string& dir, const std::string& prefix = "") {
    std::vector<std::string> out;
    for (const std::string& name : listDir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char to[512] = {};
            (void)!readlink(path.c_str(), to, sizeof(to) - 1);
            out.push_back(prefix + name + " -> " + to);
        } else if (S_ISDIR(st.st_mode)) {
            out.push_back(prefix + name + "/");
            for (const std::string& sub : tree(path, prefix + name + "/")) out.push_back(sub);
        } else {
            out.push_back(prefix + name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A directory on the way that another user owns or may write to (by its
// mode or its ACL), or a store directory itself that other users may write
// to (sticky or not), could be changed under the store: no record is
// written or read there, no directory made and, above the store's root,
// nothing removed (the driver runs as root). Where the store's directories are still to be made, none is made
// in another user's directory, nor in one everybody may write to.
TEST_F(StorageTest, DirectoriesAnotherUserControlsAreRefused) {
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give directories to another user)");
    constexpr uid_t kOther = 65534;
    const struct {
        const char* what;
        const char* dir;  // under base: the storage root's parent
        uid_t owner;
        mode_t mode;
        const char* groupDirOwner;  // "other": the group directory is the other user's
        mode_t groupMode;           // the group directory's mode
        bool groupAcl;              // the group directory's ACL lets the other user write
        bool made;                  // the storage root and the group directory are there
    } cases[] = {
        {"a directory above the root of another user", "user", kOther, 0755, "", 0700, false, true},
        {"a directory above the root that everybody may write to", "open", 0, 0777, "", 0700, false, true},
        {"the group directory of another user", "mine", 0, 0755, "other", 0700, false, true},
        {"a group directory everybody may write to", "mine", 0, 0755, "", 0777, false, true},
        {"a sticky group directory everybody may write to", "mine", 0, 0755, "", 01777, false, true},
        {"a group directory another user may write to through its ACL", "mine", 0, 0755, "", 0770, true, true},
        {"a root to be made in a directory of another user", "user", kOther, 0755, "", 0700, false, false},
        {"a root to be made in a sticky directory everybody may write to", "sticky", 0, 01777, "", 0700, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + base + "'/*").c_str()), 0);
        const std::string parent = base + "/" + c.dir;
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
        ASSERT_EQ(chown(parent.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
        const std::string storeRoot = parent + "/storage";
        const std::string group = storeRoot + "/g";
        if (c.made) {
            ASSERT_EQ(mkdir(storeRoot.c_str(), 0700), 0);
            ASSERT_EQ(mkdir(group.c_str(), 0700), 0);
            ASSERT_EQ(chmod(group.c_str(), c.groupMode), 0);
            if (c.groupAcl) {
                ASSERT_TRUE(accessacl::letWrite(group, true, kOther)) << std::strerror(errno);
            }
            if (std::string(c.groupDirOwner) == "other") {
                ASSERT_EQ(chown(group.c_str(), kOther, kOther), 0);
            }
            // A record already there is neither read as the store's nor removed.
            std::ofstream out(group + "/0", std::ios::binary);
            const _vx_store_data planted = record(9, "planted");
            out.write(reinterpret_cast<const char*>(&planted), sizeof planted);
        }
        FingerStorage::setRootForTesting(storeRoot);
        const std::vector<std::string> before = tree(base);

        EXPECT_EQ(FingerStorage::write_file((group + "/1").c_str(), addr(record(1))), uint32_t{R::FILE_NOT_FOUND});
        EXPECT_EQ(FingerStorage::storeFinger("g", addr(record(1))), uint32_t{R::FILE_NOT_FOUND});
        EXPECT_EQ(FingerStorage::mkdirs((group + "/sub").c_str()), uint32_t{R::FILE_NOT_FOUND});
        EXPECT_EQ(storedIndexes("g"), std::vector<size_t>{}) << "a record was read from there";
        EXPECT_EQ(tree(base), before);
        // The whole store goes where its root's way is root's alone (inside
        // its descriptors, never through a link); elsewhere nothing goes.
        if (std::string(c.dir) == "mine") {
            EXPECT_EQ(FingerStorage::deleteAllFingers(), 0u);
            EXPECT_EQ(tree(base), std::vector<std::string>{"mine/"});
        } else {
            EXPECT_EQ(FingerStorage::deleteAllFingers(), uint32_t{R::FILE_NOT_FOUND});
            EXPECT_EQ(tree(base), before);
        }
    }
    // The same store along root's own directories takes the record.
    ASSERT_EQ(system(("rm -rf '" + base + "'/*").c_str()), 0);
    const std::string mine = base + "/root-only/storage";
    ASSERT_EQ(FingerStorage::mkdirs(mine.c_str()), 0u);
    FingerStorage::setRootForTesting(mine);
    EXPECT_EQ(FingerStorage::storeFinger("g", addr(record(1))), 0u);
    EXPECT_EQ(listDir(mine + "/g").size(), 1u);
}

// Another user swaps a directory of theirs on the way to the store's root
// with a link to a directory of root's, again and again, while the store
// makes its directories: nothing is ever made where the link leads, nor
// anywhere under the other user's directory.
TEST_F(StorageTest, ALinkSwappedOnTheWayNeverGetsADirectoryMade) {
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give a directory to another user)");
    const std::string user = base + "/user";
    const std::string outside = base + "/outside";
    ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    const std::string way = user + "/way";
    FingerStorage::setRootForTesting(way + "/storage");

    // The way is a directory, then a link to the other directory, then the
    // directory again: the two change places in one step each time.
    const std::string other = user + "/.other";
    ASSERT_EQ(mkdir(way.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), other.c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            if (renameat2(AT_FDCWD, way.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
        }
    });
    unsigned made = 0;
    for (int i = 0; i < 300; ++i) {
        if (FingerStorage::storeFinger("g", addr(record(1))) == 0) ++made;
    }
    stop.store(true);
    swapper.join();
    EXPECT_GT(swaps.load(), 0u) << "the way was never swapped";
    EXPECT_EQ(made, 0u) << "records were stored under the other user's directory";
    EXPECT_EQ(listDir(outside), std::vector<std::string>{}) << "the store made something where the link led";
}

// Another user holds every lock it can take on the store's directories (made
// readable for others) and on a leftover temporary file, for as long as the
// test runs: the store neither waits for them nor is kept back. Nothing is
// timed: the holder lets go only once the store has returned.
TEST_F(StorageTest, AnotherUsersLocksNeitherHoldUpNorKeepBackTheStore) {
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to act as another user)");
    const std::string group = root + "/g";
    ASSERT_EQ(FingerStorage::mkdirs(group.c_str()), 0u);
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(group.c_str(), 0755), 0);
    const std::string leftover = group + "/.0.tmp-L3ft0v";
    std::ofstream(leftover) << "cut short";
    ASSERT_EQ(chmod(leftover.c_str(), 0644), 0);
    otheruser::Locks locks({root, group, leftover});
    ASSERT_TRUE(locks.held()) << locks.error();

    uint32_t rc = R::UNKOWN;
    EXPECT_TRUE(otheruser::returnsWhileHeld(locks, [&] { rc = FingerStorage::storeFinger("g", addr(record(4))); }))
        << "the store waited for the other user's lock";
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(listDir(group), std::vector<std::string>{"0"}) << "the leftover was kept";
    EXPECT_EQ(storedIndexes("g"), std::vector<size_t>{4});
}

// --- Records whose rename is done, and numbers taken meanwhile -------------

// Warnings the store logged while the capture lived.
std::vector<std::string> warnings(logcapture::LogCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& raw : capture.sync()) {
        const logcapture::Record r = logcapture::Parse(raw);
        if (r.ok && (r.priority & 7) == LOG_WARNING) out.push_back(r.message);
    }
    return out;
}

// A record whose rename is done while its directory may not yet be on disk
// (the directory's sync or its close failed) is in place: the store counts
// it as stored, and a warning says the rest.
TEST_F(StorageTest, RecordWhoseDirectoryIsNotSafelyOnDiskIsStored) {
    ASSERT_EQ(FingerStorage::mkdirs((root + "/g").c_str()), 0u);
    size_t index = 3;
    for (const auto& k : atomicfaults::notDurableWays()) {
        SCOPED_TRACE(k.step);
        logcapture::LogCapture capture;
        ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
        atomicfile::setSyscallsForTesting(&k.seam);
        const uint32_t rc = FingerStorage::storeFinger("g", addr(record(index)));
        atomicfile::setSyscallsForTesting(nullptr);
        EXPECT_EQ(rc, 0u);
        const std::vector<std::string> said = warnings(capture);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("written, but not yet safely on disk: " + std::string(k.step) + ": Input/output error"),
                  std::string::npos)
            << said[0];
        ++index;
    }
    EXPECT_EQ(storedIndexes("g"), (std::vector<size_t>{3, 4}));
}

// A file that takes the number a new record was to get, while the record is
// written (another store of the same group): that file stays as it is, and
// the record takes the next free number. No record is lost.
std::string* g_appearAt = nullptr;
int appearAtSync(int fd) {
    if (g_appearAt != nullptr) {
        std::ofstream(*g_appearAt, std::ios::binary) << "another store's";
        g_appearAt = nullptr;
    }
    return ::fsync(fd);
}

TEST_F(StorageTest, ANumberTakenMeanwhileIsLeftAndTheNextOneTaken) {
    putFile("g", "0", record(1, "zero"));
    std::string taken = root + "/g/1";
    g_appearAt = &taken;
    const atomicfile::Syscalls seam = atomicfaults::calls(appearAtSync);
    atomicfile::setSyscallsForTesting(&seam);
    const uint32_t rc = FingerStorage::storeFinger("g", addr(record(2, "two")));
    atomicfile::setSyscallsForTesting(nullptr);
    EXPECT_EQ(g_appearAt, nullptr) << "the store never synced its record";
    g_appearAt = nullptr;
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(listDir(root + "/g"), (std::vector<std::string>{"0", "1", "2"}));
    std::ifstream in(taken, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "another store's");
    _vx_store_data back;
    ASSERT_EQ(FingerStorage::read_file((root + "/g/2").c_str(), &back), 0u);
    EXPECT_STREQ(back.name, "two");
}

// A record file that is itself a link is not written through either.
TEST_F(StorageTest, RecordFileLinkIsNotFollowed) {
    ASSERT_EQ(FingerStorage::mkdirs((root + "/g").c_str()), 0u);
    const std::string victim = base + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(symlink(victim.c_str(), (root + "/g/0").c_str()), 0);
    EXPECT_EQ(FingerStorage::write_file((root + "/g/0").c_str(), addr(record(1))), uint32_t{R::FILE_NOT_FOUND});
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep me");
}

// The temporary file has a fresh unpredictable name, made exclusively: a
// file planted under a guessable temporary name (a hard link to another
// file, a symbolic link) neither blocks the write nor receives the record.
TEST_F(StorageTest, PlantedTemporaryNamesAreNeitherUsedNorInTheWay) {
    const std::string dir = root + "/g";
    ASSERT_EQ(FingerStorage::mkdirs(dir.c_str()), 0u);
    const std::string victim = base + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(link(victim.c_str(), (dir + "/0.tmp").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/1.tmp").c_str()), 0);

    auto victimText = [&] {
        std::ifstream in(victim);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(FingerStorage::write_file((dir + "/0").c_str(), addr(record(1, "zero"))), 0u);
    EXPECT_TRUE(victimText() == "keep me") << "the record went into the planted hard link";
    EXPECT_EQ(FingerStorage::write_file((dir + "/1").c_str(), addr(record(2, "one"))), 0u);
    EXPECT_TRUE(victimText() == "keep me") << "the record went through the planted link";
    _vx_store_data back;
    ASSERT_EQ(FingerStorage::read_file((dir + "/0").c_str(), &back), 0u);
    EXPECT_STREQ(back.name, "zero");
    ASSERT_EQ(FingerStorage::read_file((dir + "/1").c_str(), &back), 0u);
    EXPECT_STREQ(back.name, "one");
    // Nothing but the records and the planted names is left in the directory.
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"0", "0.tmp", "1", "1.tmp"}));
    struct stat st;
    ASSERT_EQ(stat((dir + "/0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

uint32_t acceptAll(const _vx_store_data*, const void*) { return 0; }

// Stored records against the module's list: the ones the module holds are
// handed out; the others are deleted.
class StorageModuleTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        std::string tmpl = testtmp::dirTemplate("vxbio-store");
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        base = tmpl;
        FingerStorage::setRootForTesting(base);
    }
    void TearDown() override {
        FingerStorage::setRootForTesting("");
        EXPECT_EQ(system(("rm -rf '" + base + "'").c_str()), 0);
        DeviceTest::TearDown();
    }
    std::string base;
};

TEST_F(StorageModuleTest, ValidRecordsFollowTheModule) {
    FingerDevice& d = connected();
    module.finger.storeTemplate(3, 7);
    _COSAPI_FPRecord r3{}, r5{};
    COSAPI_InitFPRecord_Index(&r3, 3);
    COSAPI_InitFPRecord_Index(&r5, 5);
    _vx_store_data s3, s5;
    ASSERT_EQ(FingerStorage::fpRecord2StoreData(d.getDevInfo(), "a", &r3, &s3), 0u);
    ASSERT_EQ(FingerStorage::fpRecord2StoreData(d.getDevInfo(), "b", &r5, &s5), 0u);
    ASSERT_EQ(FingerStorage::storeFinger("u", &s3), 0u);
    ASSERT_EQ(FingerStorage::storeFinger("u", &s5), 0u);

    size_t n = 0;
    ASSERT_EQ(FingerStorage::getValidRecords("u", d.m_context, COSAPI_FPDATA_INDEX, nullptr, &n, acceptAll, nullptr,
                                             nullptr),
              0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(listDir(base + "/u"), (std::vector<std::string>{"0"}));  // the record of index 5 is gone

    _COSAPI_FPRecord out[2] = {};
    n = 2;
    ASSERT_EQ(FingerStorage::getValidRecords("u", d.m_context, COSAPI_FPDATA_INDEX, out, &n, acceptAll, nullptr, "a"),
              0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out[0].value.index, 3u);
    _vx_store_data stores[1];
    n = 1;
    ASSERT_EQ(FingerStorage::getValidStores("u", d.m_context, COSAPI_FPDATA_INDEX, stores, &n, acceptAll, nullptr,
                                            nullptr),
              0u);
    EXPECT_EQ(std::memcmp(&stores[0], &s3, sizeof(s3)), 0);
    EXPECT_EQ(FingerStorage::getValidRecords("u", d.m_context, COSAPI_FPDATA_INDEX, out, &n, nullptr, nullptr, nullptr),
              uint32_t{R::ARGUMENTBAD});
}

// Damaged record files are refused with a clear code and nothing of them is
// handed on: a file shorter than a record, a length beyond the data area, a
// name without its terminator. A whole record file still reads back.
TEST_F(StorageTest, DamagedRecordFilesAreRefused) {
    const std::string dir = root + "/damaged";
    const struct {
        const char* what;
        void (*damage)(_vx_store_data& r, size_t& bytes);
    } cases[] = {
        {"cut short", [](_vx_store_data&, size_t& bytes) { bytes -= 1; }},
        {"header only", [](_vx_store_data&, size_t& bytes) { bytes = 40; }},
        {"length past the data area", [](_vx_store_data& r, size_t&) { r.dataLength = VX_STORE_DATA_MAX + 1; }},
        {"length of all ones", [](_vx_store_data& r, size_t&) { r.dataLength = 0xFFFFFFFFu; }},
        {"name without terminator", [](_vx_store_data& r, size_t&) { std::memset(r.name, 'n', sizeof r.name); }},
    };
    ASSERT_EQ(FingerStorage::mkdirs(dir.c_str()), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _vx_store_data rec = record(7, "seven");
        size_t bytes = sizeof rec;
        c.damage(rec, bytes);
        {
            std::ofstream out(dir + "/0", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(&rec), static_cast<std::streamsize>(bytes));
        }
        _vx_store_data back;
        std::memset(&back, 0xEE, sizeof back);
        EXPECT_EQ(FingerStorage::read_file((dir + "/0").c_str(), &back), uint32_t{R::IN_DATA_INVALID});
        const uint32_t length = back.dataLength;  // (a packed field: copied before it is compared)
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(back.name[0], '\0');
        size_t n = 4;
        std::vector<_vx_store_data> recs(n);
        EXPECT_EQ(FingerStorage::readFingers("damaged", recs.data(), &n), uint32_t{R::IN_DATA_INVALID});
    }
    putFile("damaged", "0", record(7, "seven"));
    _vx_store_data back;
    ASSERT_EQ(FingerStorage::read_file((dir + "/0").c_str(), &back), 0u);
    EXPECT_STREQ(back.name, "seven");
    const uint32_t length = back.dataLength;
    EXPECT_EQ(length, 4u);
}

}  // namespace
}  // namespace devtest
