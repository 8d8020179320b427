#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "AtomicFileSeam.h"
#include "TrustedPath.h"
#include "vxbio_log.h"

namespace atomicfile {
namespace {

int createFile(int dirFd, const char* name, int flags, mode_t mode)
{
    return ::openat(dirFd, name, flags, mode);
}

const Syscalls kSystemCalls = {createFile, ::write, ::fsync, ::close, ::renameat};
std::atomic<const Syscalls*> g_calls{&kSystemCalls};

// The temporary file of target "name" is ".name.tmp-" and kRandomLength
// letters or digits.
constexpr char kTempInfix[] = ".tmp-";
constexpr size_t kRandomLength = 6;

bool isLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a directory entry has the name of one of this target's temporary
// files.
bool isTemporaryName(const char* entry, const std::string& base)
{
    const size_t infix = sizeof(kTempInfix) - 1;
    const size_t head = 1 + base.size() + infix;
    if (std::strlen(entry) != head + kRandomLength || entry[0] != '.' ||
        base.compare(0, base.size(), entry + 1, base.size()) != 0 ||
        std::memcmp(entry + 1 + base.size(), kTempInfix, infix) != 0)
        return false;
    for (size_t i = head; i < head + kRandomLength; ++i) {
        if (!isLetterOrDigit(entry[i])) return false;
    }
    return true;
}

// A fresh temporary name for target `base`: random letters and digits from
// the kernel's generator (never a guessable sequence).
bool temporaryName(const std::string& base, std::string& name)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[kRandomLength];
    size_t got = 0;
    while (got < sizeof(random)) {
        const ssize_t n = ::getrandom(random + got, sizeof(random) - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    name = "." + base + kTempInfix;
    for (unsigned char r : random) name += kAlphabet[r % (sizeof(kAlphabet) - 1)];
    return true;
}

// Removes the temporary files earlier writes to this target left behind (a
// crash between creating and renaming one). Called under the directory's
// exclusive lock: no other write is under way. Only regular files go: a
// symbolic link or anything else under such a name is not the store's.
void removeLeftovers(int dirFd, const std::string& base)
{
    // A descriptor of its own for the listing (the directory stream takes it).
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* d = ::fdopendir(listFd);
    if (d == nullptr) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        if (isTemporaryName(e->d_name, base)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(dirFd, name.c_str(), 0);
    }
}

int retryFlock(int fd, int operation)
{
    int r;
    do {
        r = ::flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

// The directory's lock for the rest of the write (released when the
// descriptor closes). Exclusive when nobody else writes there, to remove the
// leftovers; shared for the write itself. A file system without locks gets
// neither the lock nor the cleanup.
void lockForWrite(int dirFd, const std::string& base)
{
    if (retryFlock(dirFd, LOCK_EX | LOCK_NB) == 0) {
        removeLeftovers(dirFd, base);
    } else if (errno != EWOULDBLOCK) {
        return;
    }
    (void)retryFlock(dirFd, LOCK_SH);
}

// Writes all `length` bytes, retrying short writes and interruptions.
bool writeAll(const Syscalls& sys, int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = sys.write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The first failed step of a write and its errno.
class Steps {
public:
    // `ok` as it is; a failure is kept when it is the first.
    bool check(bool ok, const char* step)
    {
        if (!ok && m_failure.step == nullptr) {
            m_failure.step = step;
            m_failure.error = errno;
        }
        return ok;
    }
    const Failure& failure() const { return m_failure; }

private:
    Failure m_failure;
};

}  // namespace

void setSyscallsForTesting(const Syscalls* calls)
{
    g_calls.store(calls != nullptr ? calls : &kSystemCalls);
}

std::string describe(const Failure& failure)
{
    if (failure.step == nullptr) return std::string();
    std::string text = failure.step;
    if (failure.error != 0) {
        text += ": ";
        text += VXBio_ErrnoText(failure.error).text;
    }
    return text;
}

Result replace(const std::string& path, const void* data, size_t length, const Options& options, Failure* failure)
{
    std::string dir;
    std::string base;
    trustedpath::splitPath(path, dir, base);
    if (base.empty()) {
        if (failure != nullptr) *failure = {"the path names no file", 0};
        return Result::Refused;
    }
    const int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        if (failure != nullptr) *failure = {"open the directory", errno};
        return Result::CannotCreate;
    }
    const Result result = replaceAt(dirFd, base, data, length, options, nullptr, failure);
    ::close(dirFd);
    return result;
}

Result replaceAt(int dirFdIn, const std::string& base, const void* data, size_t length, const Options& options,
                 const struct stat* expected, Failure* failure)
{
    const Syscalls& sys = *g_calls.load();
    Failure ignored;
    Failure& out = failure != nullptr ? *failure : ignored;
    out = Failure();
    auto fail = [&out](Result result, const Failure& why) {
        out = why;
        return result;
    };
    if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos)
        return fail(Result::Refused, {"the path names no file", 0});

    // A descriptor of the directory itself (the caller's may be O_PATH),
    // held for the whole write: its lock keeps other writers' cleanup away
    // from the temporary file, and it is synced last. Every name below is
    // looked up in it, never through a path again.
    const int dirFd = ::openat(dirFdIn, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return fail(Result::CannotCreate, {"open the directory", errno});

    // Only a regular file is replaced: a symbolic link in its place is not
    // swapped for a file (nor written through).
    struct stat old {};
    bool exists = false;
    if (::fstatat(dirFd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        exists = true;
        if (!S_ISREG(old.st_mode)) {
            sys.close(dirFd);
            return fail(Result::Refused, {S_ISLNK(old.st_mode) ? "the target is a symbolic link"
                                                               : "the target is not a regular file",
                                          0});
        }
    } else if (errno != ENOENT) {
        const Failure why{"look at the target", errno};
        sys.close(dirFd);
        return fail(Result::CannotCreate, why);
    }
    // The caller's file, and no other: one put in its place since is left alone.
    auto stillExpected = [&](const struct stat& now) {
        return expected == nullptr ||
               (S_ISREG(now.st_mode) && now.st_dev == expected->st_dev && now.st_ino == expected->st_ino);
    };
    if (expected != nullptr && (!exists || !stillExpected(old))) {
        sys.close(dirFd);
        return fail(Result::Changed, {"the target is no longer the file that was read", 0});
    }

    lockForWrite(dirFd, base);

    // Close-on-exec: a helper the host process starts meanwhile does not
    // inherit the descriptor. O_NOFOLLOW and O_EXCL: never anything that
    // was there before.
    std::string tmpName;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        if (!temporaryName(base, tmpName)) break;
        fd = sys.create(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const Failure why{"create the temporary file", errno};
        sys.close(dirFd);
        return fail(Result::CannotCreate, why);
    }

    Steps steps;
    bool ok;
    if (options.keepExistingModeAndOwner && exists) {
        ok = steps.check(::fchmod(fd, old.st_mode & 07777) == 0, "set the permissions") &&
             steps.check(::fchown(fd, old.st_uid, old.st_gid) == 0, "set the owner");
    } else {
        ok = steps.check(::fchmod(fd, options.mode) == 0, "set the permissions");
    }
    ok = ok && steps.check(writeAll(sys, fd, data, length), "write") &&
         steps.check(sys.fsync(fd) == 0, "sync the file");
    if (!steps.check(sys.close(fd) == 0, "close the file")) ok = false;
    Result result = Result::Failed;
    if (ok && expected != nullptr) {
        struct stat now {};
        if (::fstatat(dirFd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !stillExpected(now)) {
            ok = false;
            result = Result::Changed;
            steps.check(false, "the target is no longer the file that was read");
        }
    }
    ok = ok && steps.check(sys.renameat(dirFd, tmpName.c_str(), dirFd, base.c_str()) == 0, "rename over the target");
    if (!ok) {
        ::unlinkat(dirFd, tmpName.c_str(), 0);
        sys.close(dirFd);
        Failure why = steps.failure();
        if (result == Result::Changed) why.error = 0;
        return fail(result, why);
    }
    // The rename is durable only once the directory is on disk. The target
    // holds the new bytes from here on, whatever follows.
    const bool synced = steps.check(sys.fsync(dirFd) == 0, "sync the directory");
    const bool closed = steps.check(sys.close(dirFd) == 0, "close the directory");
    return synced && closed ? Result::Written : fail(Result::NotDurable, steps.failure());
}

}  // namespace atomicfile
