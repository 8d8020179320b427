#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace atomicfile {
namespace {

// Writes all `length` bytes, retrying short writes and interruptions.
bool writeAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool syncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

}  // namespace

Result replace(const std::string& path, const void* data, size_t length, const Options& options)
{
    std::string dir = ".";
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);

    const std::string tmpl = path + ".XXXXXX";
    std::vector<char> tmpName(tmpl.begin(), tmpl.end());
    tmpName.push_back('\0');
    int fd = ::mkstemp(tmpName.data());
    if (fd < 0) return Result::CannotCreate;

    bool ok;
    struct stat old {};
    if (options.keepExistingModeAndOwner && ::stat(path.c_str(), &old) == 0) {
        ok = ::fchmod(fd, old.st_mode & 07777) == 0 && ::fchown(fd, old.st_uid, old.st_gid) == 0;
    } else {
        ok = ::fchmod(fd, options.mode) == 0;
    }
    ok = ok && writeAll(fd, data, length) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    ok = ok && ::rename(tmpName.data(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmpName.data());
        return Result::Failed;
    }
    // The rename is durable only once the directory is on disk.
    return syncDirectory(dir) ? Result::Written : Result::Failed;
}

}  // namespace atomicfile
