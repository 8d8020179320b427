#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "AtomicFileSeam.h"
#include "vxbio_log.h"

namespace atomicfile {
namespace {

const Syscalls kSystemCalls = {::mkostemp, ::write, ::fsync, ::close, ::rename};
std::atomic<const Syscalls*> g_calls{&kSystemCalls};

// The temporary file of target "name" is ".name.tmp-" and kRandomLength
// letters or digits (mkostemp's XXXXXX).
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
    const Syscalls& sys = *g_calls.load();
    Failure ignored;
    Failure& out = failure != nullptr ? *failure : ignored;
    out = Failure();
    auto fail = [&out](Result result, const Failure& why) {
        out = why;
        return result;
    };

    std::string dir = ".";
    std::string base = path;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    if (base.empty()) return fail(Result::Refused, {"the path names no file", 0});

    // Held open for the whole write: its lock keeps other writers' cleanup
    // away from the temporary file, and it is synced last.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

    lockForWrite(dirFd, base);

    const std::string tmpl = dir + "/." + base + kTempInfix + "XXXXXX";
    std::vector<char> tmpName(tmpl.begin(), tmpl.end());
    tmpName.push_back('\0');
    // Close-on-exec: a helper the host process starts meanwhile does not
    // inherit the descriptor.
    const int fd = sys.mkostemp(tmpName.data(), O_CLOEXEC);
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
    ok = ok && steps.check(sys.rename(tmpName.data(), path.c_str()) == 0, "rename over the target");
    if (!ok) {
        ::unlink(tmpName.data());
        sys.close(dirFd);
        return fail(Result::Failed, steps.failure());
    }
    // The rename is durable only once the directory is on disk.
    const bool synced = steps.check(sys.fsync(dirFd) == 0, "sync the directory");
    const bool closed = steps.check(sys.close(dirFd) == 0, "close the directory");
    return synced && closed ? Result::Written : fail(Result::Failed, steps.failure());
}

}  // namespace atomicfile
