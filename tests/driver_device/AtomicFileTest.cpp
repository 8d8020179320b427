// The atomic file replacement under the configuration file and the finger
// store: the order of its steps as the system sees them (through the store's
// system-call seam), each step failing, a file system that is full, a link
// in the target's place, and the temporary files of a write cut short.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "AtomicFileSeam.h"
#include "driver_shared/OtherUserLocks.h"
#include "driver_shared/PrivateTmpfs.h"
#include "harness/RigChecks.h"
#include "util/TestTmp.h"

namespace {

using atomicfile::Result;

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    if (d != nullptr) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// --- The recording seam ----------------------------------------------------
// Every call the store makes through the seam, as "<call> <what>": what is
// "file" for the temporary file, "dir" for the target's directory and
// "other" for anything else. One call may be made to fail with an errno.
struct Recorder {
    std::string targetDir;
    std::vector<std::string> calls;
    int createFlags = 0;
    bool everyWriteCloseOnExec = true;
    std::string failCall;  // e.g. "fsync file"
    int failErrno = 0;
    std::function<void(const std::string&)> onCall;  // run at every call, before it
};
Recorder* g_rec = nullptr;

std::string kindOf(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) return "other";
    if (S_ISREG(st.st_mode)) return "file";
    struct stat dir {};
    if (S_ISDIR(st.st_mode) && stat(g_rec->targetDir.c_str(), &dir) == 0 && dir.st_ino == st.st_ino &&
        dir.st_dev == st.st_dev)
        return "dir";
    return "other";
}

// Records the call; true when it is the one to fail (errno is set).
bool record(const std::string& call)
{
    g_rec->calls.push_back(call);
    if (g_rec->onCall) g_rec->onCall(call);
    if (call != g_rec->failCall) return false;
    errno = g_rec->failErrno;
    return true;
}

int seamCreate(int dirFd, const char* name, int flags, mode_t mode)
{
    g_rec->createFlags = flags;
    if (record("create file")) return -1;
    return ::openat(dirFd, name, flags, mode);
}
ssize_t seamWrite(int fd, const void* data, size_t length)
{
    const int fdFlags = fcntl(fd, F_GETFD);
    if (fdFlags < 0 || (fdFlags & FD_CLOEXEC) == 0) g_rec->everyWriteCloseOnExec = false;
    if (record("write " + kindOf(fd))) return -1;
    return ::write(fd, data, length);
}
int seamFsync(int fd)
{
    if (record("fsync " + kindOf(fd))) return -1;
    return ::fsync(fd);
}
int seamClose(int fd)
{
    // The close happens whatever is reported: the descriptor is gone.
    const bool fail = record("close " + kindOf(fd));
    const int saved = errno;
    const int r = ::close(fd);
    if (!fail) return r;
    errno = saved;
    return -1;
}
int seamRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    if (record(flags == RENAME_NOREPLACE ? "rename new" : flags == 0 ? "rename" : "rename other")) return -1;
    return ::renameat2(fromDir, from, toDir, to, flags);
}
int seamLink(int fromDir, const char* from, int toDir, const char* to)
{
    if (record("link new")) return -1;
    return ::linkat(fromDir, from, toDir, to, 0);
}

const atomicfile::Syscalls kSeam = {seamCreate, seamWrite, seamFsync, seamClose, seamRename, seamLink};

size_t indexOf(const std::vector<std::string>& calls, const std::string& call)
{
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

std::string joined(const std::vector<std::string>& calls)
{
    std::string out;
    for (const std::string& c : calls) out += (out.empty() ? "" : ", ") + c;
    return out;
}

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = testtmp::dirTemplate("vxbio-atomic");
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/target.json";
        m_rec.targetDir = m_dir;
        g_rec = &m_rec;
    }
    void TearDown() override
    {
        atomicfile::setSyscallsForTesting(nullptr);
        g_rec = nullptr;
        EXPECT_EQ(system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }
    Result replace(const std::string& text, atomicfile::Failure* failure = nullptr, const std::string& path = "")
    {
        atomicfile::Options options;
        options.mode = 0640;
        return atomicfile::replace(path.empty() ? m_path : path, text.data(), text.size(), options, failure);
    }

    std::string m_dir;
    std::string m_path;
    Recorder m_rec;
};

TEST_F(AtomicFileTest, SyncsTheFileThenRenamesThenSyncsTheDirectory)
{
    writeText(m_path, "old");
    atomicfile::setSyscallsForTesting(&kSeam);
    atomicfile::Failure failure;
    ASSERT_EQ(replace("new text", &failure), Result::Written) << atomicfile::describe(failure);
    EXPECT_EQ(failure.step, nullptr);
    EXPECT_EQ(readText(m_path), "new text");

    const std::vector<std::string>& c = m_rec.calls;
    const std::string seen = "calls: " + joined(c);
    const size_t fileSync = indexOf(c, "fsync file");
    const size_t rename = indexOf(c, "rename");
    const size_t dirSync = indexOf(c, "fsync dir");
    ASSERT_EQ(std::count(c.begin(), c.end(), "fsync file"), 1) << "the temporary file is synced once; " << seen;
    ASSERT_EQ(std::count(c.begin(), c.end(), "rename"), 1) << seen;
    ASSERT_EQ(std::count(c.begin(), c.end(), "fsync dir"), 1)
        << "the target's directory is synced once (the rename is durable only then); " << seen;
    EXPECT_LT(fileSync, rename) << "the temporary file is synced before it is renamed over the target; " << seen;
    EXPECT_LT(rename, dirSync) << "the directory is synced after the rename; " << seen;
    EXPECT_EQ(indexOf(c, "create file"), 0u) << seen;
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i].rfind("write", 0) == 0) {
            EXPECT_EQ(c[i], "write file") << seen;
            EXPECT_LT(i, fileSync) << "every write comes before the file's sync; " << seen;
        }
    }
    EXPECT_NE(indexOf(c, "write file"), c.size()) << seen;
    // Every descriptor the store made is closed.
    EXPECT_EQ(std::count(c.begin(), c.end(), "close file"), 1) << seen;
    EXPECT_EQ(std::count(c.begin(), c.end(), "close dir"), 1) << seen;
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"target.json"});
}

// A daemon that starts a helper while a write is under way does not hand it
// the temporary file's descriptor.
TEST_F(AtomicFileTest, TemporaryFileIsCloseOnExec)
{
    atomicfile::setSyscallsForTesting(&kSeam);
    ASSERT_EQ(replace("text"), Result::Written);
    EXPECT_NE(m_rec.createFlags & O_CLOEXEC, 0) << "the temporary file is made without O_CLOEXEC";
    EXPECT_NE(m_rec.createFlags & O_EXCL, 0) << "the temporary file may be one that was there before";
    EXPECT_NE(m_rec.createFlags & O_NOFOLLOW, 0) << "the temporary file's name may lead through a link";
    EXPECT_TRUE(m_rec.everyWriteCloseOnExec) << "a write went to a descriptor without FD_CLOEXEC";
}

struct StepCase {
    const char* name;
    const char* call;      // the seam call that fails
    int error;
    Result result;
    const char* step;      // the step the failure names
    bool targetReplaced;   // only the directory's sync and close come after the rename
};

void PrintTo(const StepCase& k, std::ostream* os)
{
    *os << k.name;
}

class AtomicFileStepFails : public AtomicFileTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(AtomicFileStepFails, ReportsTheStepAndLeavesNoTemporaryFile)
{
    const StepCase& k = GetParam();
    writeText(m_path, "old");
    m_rec.failCall = k.call;
    m_rec.failErrno = k.error;
    atomicfile::setSyscallsForTesting(&kSeam);
    atomicfile::Failure failure;
    EXPECT_EQ(replace("new text", &failure), k.result) << "calls: " << joined(m_rec.calls);
    ASSERT_NE(failure.step, nullptr);
    EXPECT_STREQ(failure.step, k.step);
    EXPECT_EQ(failure.error, k.error);
    EXPECT_NE(atomicfile::describe(failure).find(std::strerror(k.error)), std::string::npos)
        << atomicfile::describe(failure);
    EXPECT_EQ(readText(m_path), k.targetReplaced ? "new text" : "old");
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"target.json"}) << "a temporary file was left";
}

const StepCase kStepCases[] = {
    {"create", "create file", EACCES, Result::CannotCreate, "create the temporary file", false},
    {"write", "write file", ENOSPC, Result::Failed, "write", false},
    {"file_sync", "fsync file", EIO, Result::Failed, "sync the file", false},
    {"file_close", "close file", EIO, Result::Failed, "close the file", false},
    {"rename", "rename", EXDEV, Result::Failed, "rename over the target", false},
    {"directory_sync", "fsync dir", EIO, Result::NotDurable, "sync the directory", true},
    {"directory_close", "close dir", EIO, Result::NotDurable, "close the directory", true},
};

INSTANTIATE_TEST_SUITE_P(Steps, AtomicFileStepFails, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

// A real file system that runs out of space: before the first byte, and
// part-way through the new text.
TEST_F(AtomicFileTest, FullFileSystemKeepsTheOldFile)
{
    vxbio_test::PrivateTmpfs fs(64 * 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string path = fs.dir() + "/target.json";
    writeText(path, "old");

    atomicfile::Failure failure;
    EXPECT_EQ(replace(std::string(256 * 1024, 'n'), &failure, path), Result::Failed);
    EXPECT_EQ(failure.error, ENOSPC) << atomicfile::describe(failure);
    EXPECT_EQ(readText(path), "old");
    EXPECT_EQ(entries(fs.dir()), std::vector<std::string>{"target.json"});

    ASSERT_TRUE(fs.fill("filler"));
    EXPECT_EQ(replace("new", &failure, path), Result::Failed);
    EXPECT_EQ(failure.error, ENOSPC) << atomicfile::describe(failure);
    EXPECT_EQ(readText(path), "old");
    EXPECT_EQ(entries(fs.dir()), (std::vector<std::string>{"filler", "target.json"}));
}

// Only a regular file (or nothing) is replaced: a symbolic link in the
// target's place stays, and so does what it points to.
TEST_F(AtomicFileTest, LinkOrDirectoryAtTheTargetIsRefused)
{
    const std::string outside = m_dir + "/outside";
    writeText(outside, "keep me");
    const struct {
        const char* name;
        int (*make)(const char* outside, const char* path);
        const char* step;
    } kinds[] = {
        {"link to a file", [](const char* o, const char* p) { return symlink(o, p); },
         "the target is a symbolic link"},
        {"dangling link", [](const char*, const char* p) { return symlink("missing", p); },
         "the target is a symbolic link"},
        {"directory", [](const char*, const char* p) { return mkdir(p, 0755); }, "the target is not a regular file"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string path = m_dir + "/sub/target.json";
        ASSERT_EQ(system(("rm -rf '" + m_dir + "/sub' && mkdir '" + m_dir + "/sub'").c_str()), 0);
        ASSERT_EQ(k.make(outside.c_str(), path.c_str()), 0);
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        atomicfile::Failure failure;
        EXPECT_EQ(replace("new", &failure, path), Result::Refused);
        EXPECT_STREQ(failure.step, k.step);
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(readText(outside), "keep me");
        EXPECT_EQ(entries(m_dir + "/sub"), std::vector<std::string>{"target.json"});
    }
}

TEST_F(AtomicFileTest, NewFileGetsTheModeAndAnOldOneCanKeepItsOwn)
{
    ASSERT_EQ(replace("one"), Result::Written);
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(chmod(m_path.c_str(), 0604), 0);
    atomicfile::Options keep;
    keep.mode = 0600;
    keep.keepExistingModeAndOwner = true;
    ASSERT_EQ(atomicfile::replace(m_path, "two", 3, keep), Result::Written);
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(readText(m_path), "two");
}

// A write cut short by a crash leaves its temporary file; the next write to
// the same target removes it, and nothing else that merely looks alike.
TEST_F(AtomicFileTest, NextWriteRemovesLeftoverTemporaryFiles)
{
    const std::string outside = m_dir + "-outside";
    writeText(outside, "keep me");
    writeText(m_path, "old");
    const std::vector<std::string> leftovers = {".target.json.tmp-Ab12Cd", ".target.json.tmp-000000",
                                                ".target.json.tmp-zzzzzz"};
    for (const std::string& n : leftovers) writeText(m_dir + "/" + n, "cut short");
    const std::vector<std::string> unrelated = {
        ".target.json.tmp-Ab12C",    // five characters
        ".target.json.tmp-Ab12Cde",  // seven
        ".target.json.tmp-Ab_2Cd",   // not a letter or digit
        "target.json.tmp-Ab12Cd",    // not hidden
        ".target.json.bak-Ab12Cd",   // another infix
        "target.json.Ab12Cd",        // no infix
        ".other.json.tmp-Ab12Cd",    // another target's
        ".target.jso.tmp-Ab12Cd",    // a target whose name is a prefix
        "target.json.rpmnew",
    };
    for (const std::string& n : unrelated) writeText(m_dir + "/" + n, "not the store's");
    // Under the pattern, but not a regular file: a link (to a file outside)
    // and a directory.
    ASSERT_EQ(symlink(outside.c_str(), (m_dir + "/.target.json.tmp-L1nk00").c_str()), 0);
    ASSERT_EQ(mkdir((m_dir + "/.target.json.tmp-D1r000").c_str(), 0755), 0);

    ASSERT_EQ(replace("new"), Result::Written);
    EXPECT_EQ(readText(m_path), "new");
    std::vector<std::string> expected = unrelated;
    expected.push_back(".target.json.tmp-L1nk00");
    expected.push_back(".target.json.tmp-D1r000");
    expected.push_back("target.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(m_dir), expected);
    for (const std::string& n : unrelated) EXPECT_EQ(readText(m_dir + "/" + n), "not the store's") << n;
    EXPECT_EQ(readText(outside), "keep me");
    unlink(outside.c_str());
}

// Two writes of one target at once: the later one's cleanup removes a
// leftover but never the earlier one's temporary file, which is under way.
// The later write replaces the file; the earlier one then finds the file it
// began with gone and writes nothing over the newer text (Changed), and
// leaves nothing behind.
TEST_F(AtomicFileTest, TemporaryFileOfAWriteUnderWayIsKept)
{
    writeText(m_path, "old");
    const std::string leftover = ".target.json.tmp-L3ft0v";
    writeText(m_dir + "/" + leftover, "cut short");
    bool ran = false;
    Result second = Result::Failed;
    std::vector<std::string> whileFirstRuns;
    m_rec.onCall = [&](const std::string& call) {
        if (call != "fsync file" || ran) return;
        ran = true;
        second = replace("second");
        whileFirstRuns = entries(m_dir);
    };
    atomicfile::setSyscallsForTesting(&kSeam);
    atomicfile::Failure failure;
    EXPECT_EQ(replace("first", &failure), Result::Changed) << atomicfile::describe(failure);
    ASSERT_TRUE(ran) << "the first write never synced its file";
    EXPECT_EQ(second, Result::Written);
    // The first write's temporary file, and the target: the leftover went.
    ASSERT_EQ(whileFirstRuns.size(), 2u) << joined(whileFirstRuns);
    EXPECT_EQ(whileFirstRuns[1], "target.json");
    EXPECT_EQ(whileFirstRuns[0].rfind(".target.json.tmp-", 0), 0u) << whileFirstRuns[0];
    EXPECT_NE(whileFirstRuns[0], leftover);
    EXPECT_EQ(readText(m_path), "second");
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"target.json"});
}

// Another user holds every lock it can take on the directory, the target
// and a leftover temporary file (readable for others, as a copy of the
// target's mode leaves it), for as long as the test runs: the write neither
// waits for them nor is kept from anything. Nothing is timed: the holder
// lets go only once the write has returned; the bound only ends a write that
// waits, which fails the test.
TEST_F(AtomicFileTest, AnotherUsersLocksNeitherHoldUpNorKeepBackTheWrite)
{
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to act as another user)");
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    writeText(m_path, "old");
    ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
    const std::string leftover = m_dir + "/.target.json.tmp-L3ft0v";
    writeText(leftover, "cut short");
    ASSERT_EQ(chmod(leftover.c_str(), 0644), 0);
    otheruser::Locks locks({m_dir, m_path, leftover});
    ASSERT_TRUE(locks.held()) << locks.error();

    Result result = Result::Failed;
    EXPECT_TRUE(otheruser::returnsWhileHeld(locks, [&] { result = replace("new"); }))
        << "the write waited for the other user's lock";
    EXPECT_EQ(result, Result::Written);
    EXPECT_EQ(readText(m_path), "new");
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"target.json"}) << "the leftover was kept";
}

// A file the store makes never replaces one that appeared under its name
// meanwhile, nor does a replacement go over a file other than the one there
// when the write began: that file is left as it is (its text, owner and
// mode), nothing is written, and nothing is left beside it. Also where the
// file system takes no RENAME_NOREPLACE (the file is linked in instead).
TEST_F(AtomicFileTest, AFileThatAppearsMeanwhileIsNeverWrittenOver)
{
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give a file to another user)");
    const struct {
        const char* name;
        bool targetBefore;      // a target exists when the write begins
        bool appears;           // another user's file is put in its place while the write runs
        bool noReplaceRefused;  // the file system refuses RENAME_NOREPLACE (EINVAL)
        bool onlyNew;           // the caller found no file: a new one is to be made
        Result result;
        const char* step;
        const char* seen;       // the call that puts the file in
    } kCases[] = {
        {"new file, one appears", false, true, false, false, Result::Changed,
         "a file was put in its place meanwhile, and is left as it is", "rename new"},
        {"new file, one appears, linked in", false, true, true, false, Result::Changed,
         "a file was put in its place meanwhile, and is left as it is", "link new"},
        {"new file", false, false, false, false, Result::Written, nullptr, "rename new"},
        {"new file, linked in", false, false, true, false, Result::Written, nullptr, "link new"},
        {"replaced meanwhile", true, true, false, false, Result::Changed,
         "the target is no longer the file that was read", nullptr},
        // The caller found none, and one is there by the time the write begins.
        {"new file, one there when the write begins", false, true, false, true, Result::Changed,
         "a file was put in its place meanwhile, and is left as it is", nullptr},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(system(("rm -rf '" + m_dir + "'/* '" + m_dir + "'/.[!.]*").c_str()), 0);
        if (k.targetBefore) writeText(m_path, "old");
        const bool beforeTheWrite = k.onlyNew && k.appears;
        auto putTheirs = [&] {
            const std::string theirs = m_dir + "/theirs";
            writeText(theirs, "theirs");
            ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
            ASSERT_EQ(rename(theirs.c_str(), m_path.c_str()), 0);
        };
        m_rec.calls.clear();
        if (beforeTheWrite) putTheirs();
        m_rec.onCall = [&, done = false](const std::string& call) mutable {
            if (k.appears && !beforeTheWrite && call == "fsync file" && !done) {
                done = true;
                putTheirs();
            }
        };
        m_rec.failCall = k.noReplaceRefused ? "rename new" : "";
        m_rec.failErrno = EINVAL;
        atomicfile::setSyscallsForTesting(&kSeam);
        atomicfile::Failure failure;
        atomicfile::Options options;
        options.mode = 0640;
        options.onlyNew = k.onlyNew;
        EXPECT_EQ(atomicfile::replace(m_path, "ours", 4, options, &failure), k.result)
            << atomicfile::describe(failure) << "; " << joined(m_rec.calls);
        atomicfile::setSyscallsForTesting(nullptr);
        if (k.step != nullptr) {
            ASSERT_NE(failure.step, nullptr);
            EXPECT_STREQ(failure.step, k.step);
        }
        if (k.seen != nullptr) {
            EXPECT_NE(indexOf(m_rec.calls, k.seen), m_rec.calls.size()) << joined(m_rec.calls);
        }
        EXPECT_EQ(entries(m_dir), std::vector<std::string>{"target.json"});
        struct stat st {};
        ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
        if (k.appears) {
            EXPECT_EQ(readText(m_path), "theirs");
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
        } else {
            EXPECT_EQ(readText(m_path), "ours");
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(st.st_nlink, 1u);
        }
    }
}

// A file written never has the set-uid or set-gid bit: not the one it
// replaces (whose other bits and owner it keeps), nor where the caller asks
// for one.
TEST_F(AtomicFileTest, WrittenFilesNeverGetSetIdBits)
{
    SKIP_IF_ABSENT(geteuid() == 0 ? nullptr : "root (to give a file to another user)");
    const struct {
        mode_t before;
        uid_t owner;
        mode_t after;
    } kKept[] = {
        {04644, 0, 0644}, {02644, 0, 0644}, {06755, 0, 0755}, {02640, 65534, 0640},
        {04600, 65534, 0600}, {01644, 0, 01644}, {0644, 0, 0644},
    };
    for (const auto& k : kKept) {
        SCOPED_TRACE(std::to_string(k.before) + " of uid " + std::to_string(k.owner));
        writeText(m_path, "old");
        ASSERT_EQ(chown(m_path.c_str(), k.owner, k.owner), 0);
        ASSERT_EQ(chmod(m_path.c_str(), k.before), 0);
        atomicfile::Options keep;
        keep.keepExistingModeAndOwner = true;
        ASSERT_EQ(atomicfile::replace(m_path, "new", 3, keep), Result::Written);
        struct stat st {};
        ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, k.after);
        EXPECT_EQ(st.st_uid, k.owner);
        EXPECT_EQ(readText(m_path), "new");
        ASSERT_EQ(unlink(m_path.c_str()), 0);
    }
    atomicfile::Options asked;
    asked.mode = 06750;
    ASSERT_EQ(atomicfile::replace(m_path, "new", 3, asked), Result::Written);
    struct stat st {};
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(AtomicFileTest, MissingDirectoryCannotCreate)
{
    atomicfile::Failure failure;
    EXPECT_EQ(replace("x", &failure, m_dir + "/missing/target.json"), Result::CannotCreate);
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_EQ(replace("x", &failure, m_dir + "/"), Result::Refused);
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{});
}

}  // namespace

// --- Replacing the file a caller found ---------------------------------------
// The caller (the configuration's writer) found the file by a walk of its
// own and read it; the write goes into the directory it found and replaces
// that very file or nothing.

class AtomicFileFound : public AtomicFileTest {
protected:
    Result replaceFound(const std::string& text, const struct stat& found, atomicfile::Failure* failure)
    {
        const int dirFd = open(m_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(dirFd, 0);
        atomicfile::Options options;
        options.keepExistingModeAndOwner = true;
        const Result r = atomicfile::replaceAt(dirFd, "target.json", text.data(), text.size(), options, &found, failure);
        close(dirFd);
        return r;
    }
};

TEST_F(AtomicFileFound, TheFileFoundIsReplaced)
{
    writeText(m_path, "old");
    ASSERT_EQ(chmod(m_path.c_str(), 0604), 0);
    struct stat found {};
    ASSERT_EQ(lstat(m_path.c_str(), &found), 0);
    atomicfile::Failure failure;
    ASSERT_EQ(replaceFound("new", found, &failure), Result::Written) << atomicfile::describe(failure);
    EXPECT_EQ(readText(m_path), "new");
    struct stat after {};
    ASSERT_EQ(lstat(m_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"target.json"});
}

// Another file put in its place, before the write or while it is under way
// (an editor saving by rename): that file stays as it is, nothing is left.
TEST_F(AtomicFileFound, AnotherFileInItsPlaceIsLeftAlone)
{
    const struct {
        const char* name;
        const char* when;  // the seam call before which the file is swapped; "" before the write
    } kCases[] = {
        {"before the write", ""},
        {"while the temporary file is synced", "fsync file"},
        {"just before the rename", "close file"},
        {"removed just before the rename", "close file"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        writeText(m_path, "old");
        struct stat found {};
        ASSERT_EQ(lstat(m_path.c_str(), &found), 0);
        const bool removed = std::string(k.name).rfind("removed", 0) == 0;
        const std::string other = m_dir + "/edited";
        auto swap = [&] {
            if (removed) {
                ASSERT_EQ(unlink(m_path.c_str()), 0);
            } else {
                writeText(other, "edited");
                ASSERT_EQ(rename(other.c_str(), m_path.c_str()), 0);
            }
        };
        m_rec.calls.clear();
        m_rec.onCall = nullptr;
        if (*k.when == '\0') {
            swap();
        } else {
            m_rec.onCall = [&, swapped = false](const std::string& call) mutable {
                if (call == k.when && !swapped) {
                    swapped = true;
                    swap();
                }
            };
        }
        atomicfile::setSyscallsForTesting(&kSeam);
        atomicfile::Failure failure;
        EXPECT_EQ(replaceFound("new", found, &failure), Result::Changed) << "calls: " << joined(m_rec.calls);
        atomicfile::setSyscallsForTesting(nullptr);
        EXPECT_EQ(std::count(m_rec.calls.begin(), m_rec.calls.end(), "rename"), 0) << joined(m_rec.calls);
        if (removed) {
            EXPECT_EQ(entries(m_dir), std::vector<std::string>{});
        } else {
            EXPECT_EQ(readText(m_path), "edited");
            EXPECT_EQ(entries(m_dir), std::vector<std::string>{"target.json"});
        }
        unlink(m_path.c_str());
    }
}
