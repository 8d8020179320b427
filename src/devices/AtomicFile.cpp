#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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
int renameFile(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    return ::renameat2(fromDir, from, toDir, to, flags);
}
int linkFile(int fromDir, const char* from, int toDir, const char* to)
{
    return ::linkat(fromDir, from, toDir, to, 0);
}

const Syscalls kSystemCalls = {createFile, ::write, ::fsync, ::close, renameFile, linkFile};
std::atomic<const Syscalls*> g_calls{&kSystemCalls};

// The permission bits a file the store writes may get: never set-uid or
// set-gid, whatever the file it replaces had (a copy of a program's bits
// onto the store's text would be one more program to run as its owner).
constexpr mode_t kWrittenModeBits = 01777;

// A new file's name that another took meanwhile.
constexpr char kTakenMeanwhile[] = "a file was put in its place meanwhile, and is left as it is";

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

// A write under way marks its temporary file with a write lock on the whole
// file (an open-file-description lock, taken without waiting) from the
// moment it is made until it has its name: only a process that can open the
// file for writing can hold such a lock, and the file is made 0600 for
// root. Nothing here ever waits for a lock, nor takes one on the directory
// or the target, which any user who can open them could hold.
enum class Lock { Held, Taken, None };  // taken by another; none on this file system

Lock lockWhole(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int r;
    do {
        r = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return Lock::Held;
    return errno == EAGAIN || errno == EACCES ? Lock::Taken : Lock::None;
}

// Removes the temporary files that earlier writes to this target left
// behind (a crash between creating and renaming one): only names of this
// target's pattern, only regular files of root's, and only those no write
// holds as under way. A read lock of the remover's own marks the file while
// it is removed, so that a write that has just made it (and not yet locked
// it) gives it up instead. Read locks of other users who may read such a
// file do not keep it; nothing is waited for.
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
    const uid_t self = ::geteuid();
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Non-blocking and no controlling terminal: whatever was put under
        // the name since is opened without effect, and looked at first.
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        struct stat now {};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && (opened.st_uid == 0 || opened.st_uid == self) &&
            lockWhole(fd, F_RDLCK) == Lock::Held &&
            ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && trustedpath::sameFile(now, opened))
            ::unlinkat(dirFd, name.c_str(), 0);
        ::close(fd);
    }
}

// Makes the temporary file (O_EXCL, O_NOFOLLOW, close-on-exec, 0600) and
// marks it as a write under way; -1 with errno when none could be made.
int makeTemporary(const Syscalls& sys, int dirFd, const std::string& base, std::string& tmpName)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!temporaryName(base, tmpName)) return -1;
        const int fd = sys.create(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        const Lock lock = lockWhole(fd, F_WRLCK);
        struct stat mine {};
        struct stat named {};
        const bool stillNamed = ::fstat(fd, &mine) == 0 &&
                                ::fstatat(dirFd, tmpName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                                trustedpath::sameFile(mine, named);
        // Another write's cleanup took it for a leftover in the moment
        // before the lock: it is that write's to remove; a new name is made.
        if (lock != Lock::Taken && stillNamed) return fd;
        if (stillNamed && lock == Lock::Taken) ::unlinkat(dirFd, tmpName.c_str(), 0);
        sys.close(fd);
    }
    errno = EEXIST;
    return -1;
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
    // held for the whole write and synced last. Every name below is looked
    // up in it, never through a path again.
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
    if (expected != nullptr && (!exists || !trustedpath::sameFile(old, *expected))) {
        sys.close(dirFd);
        return fail(Result::Changed, {"the target is no longer the file that was read", 0});
    }
    if (options.onlyNew && exists) {
        sys.close(dirFd);
        return fail(Result::Changed, {kTakenMeanwhile, 0});
    }
    // What is replaced is the file there now (the caller's), or, where there
    // is none, nothing: a file put in its place meanwhile is left alone.

    removeLeftovers(dirFd, base);
    std::string tmpName;
    const int fd = makeTemporary(sys, dirFd, base, tmpName);
    if (fd < 0) {
        const Failure why{"create the temporary file", errno};
        sys.close(dirFd);
        return fail(Result::CannotCreate, why);
    }
    // The write's lock belongs to the open file, not to this descriptor: a
    // second descriptor keeps it (and the file marked as under way) from the
    // file's close until it has its name.
    const int marker = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);

    Steps steps;
    bool ok;
    if (options.keepExistingModeAndOwner && exists) {
        // The owner first: its change may clear bits the mode sets.
        ok = steps.check(::fchown(fd, old.st_uid, old.st_gid) == 0, "set the owner") &&
             steps.check(::fchmod(fd, old.st_mode & kWrittenModeBits) == 0, "set the permissions");
    } else {
        ok = steps.check(::fchmod(fd, options.mode & kWrittenModeBits) == 0, "set the permissions");
    }
    ok = ok && steps.check(writeAll(sys, fd, data, length), "write") &&
         steps.check(sys.fsync(fd) == 0, "sync the file");
    if (!steps.check(sys.close(fd) == 0, "close the file")) ok = false;
    Result result = Result::Failed;
    if (ok && exists) {
        struct stat now {};
        if (::fstatat(dirFd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
            !trustedpath::sameFile(now, old)) {
            ok = false;
            result = Result::Changed;
            steps.check(false, "the target is no longer the file that was read");
        }
    }
    bool tmpLeft = true;  // the temporary name is still there
    if (ok && exists) {
        ok = steps.check(sys.rename(dirFd, tmpName.c_str(), dirFd, base.c_str(), 0) == 0, "rename over the target");
        tmpLeft = !ok;
    } else if (ok) {
        // A new file: never over one that appeared meanwhile.
        int r = sys.rename(dirFd, tmpName.c_str(), dirFd, base.c_str(), RENAME_NOREPLACE);
        tmpLeft = r != 0;
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No RENAME_NOREPLACE on this file system: a link fails the same
            // way on a name that is taken.
            r = sys.link(dirFd, tmpName.c_str(), dirFd, base.c_str());
        }
        if (r != 0 && errno == EEXIST) {
            ok = false;
            result = Result::Changed;
            steps.check(false, kTakenMeanwhile);
        } else {
            ok = steps.check(r == 0, "rename to the target");
        }
    }
    // Still under its lock: no other write's cleanup has touched it.
    if (tmpLeft) ::unlinkat(dirFd, tmpName.c_str(), 0);
    if (marker >= 0) ::close(marker);
    if (!ok) {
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
