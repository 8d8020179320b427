#include "TrustedPath.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "vxbio_log.h"

namespace trustedpath {
namespace {

// As the kernel follows them on one path.
constexpr int kMaxLinks = 40;

std::string withErrno(const std::string& what, int error)
{
    return what + ": " + VXBio_ErrnoText(error).text;
}

// Root's, or the process's own.
bool trustedOwner(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

// The directory's access ACL, read through any descriptor of it (O_PATH
// included): false with errno set when it cannot be read (ENODATA: it has
// none).
bool readAccessAcl(int fd, std::vector<unsigned char>& acl)
{
    static const char kName[] = "system.posix_acl_access";
    // An O_PATH descriptor takes no fgetxattr: the directory is reached
    // through the process's own descriptor link, or opened for reading.
    const std::string viaProc = "/proc/self/fd/" + std::to_string(fd);
    Fd reopened;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto get = [&](void* buf, size_t size) -> ssize_t {
            if (reopened.fd >= 0) return ::fgetxattr(reopened.fd, kName, buf, size);
            const ssize_t n = ::getxattr(viaProc.c_str(), kName, buf, size);
            if (n < 0 && (errno == ENOENT || errno == EACCES)) {
                // No /proc here: the directory itself, opened for reading.
                reopened.reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (reopened.fd < 0) return -1;
                return ::fgetxattr(reopened.fd, kName, buf, size);
            }
            return n;
        };
        const ssize_t size = get(nullptr, 0);
        if (size < 0) return false;
        acl.resize(static_cast<size_t>(size));
        const ssize_t n = get(acl.data(), acl.size());
        if (n >= 0) {
            acl.resize(static_cast<size_t>(n));
            return true;
        }
        if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
    }
    errno = ERANGE;
    return false;
}

// What the directory's access ACL lets write besides root: "" when nothing,
// else " (its access ACL lets uid 1000 write)" or the like. Read only where
// the mode's group bits allow writing: with an ACL they show its mask, which
// bounds every named user's and group's rights.
std::string aclWriters(int fd, const struct stat& dir)
{
    if ((dir.st_mode & S_IWGRP) == 0) return std::string();
    std::vector<unsigned char> acl;
    if (!readAccessAcl(fd, acl)) {
        if (errno == ENODATA || errno == ENOTSUP) return std::string();
        return " (its access ACL cannot be read: " + std::string(VXBio_ErrnoText(errno).text) + ")";
    }
    // The kernel's form: a little-endian version 2, then entries of a tag, a
    // permission (16 bits each) and an id (32 bits).
    constexpr uint16_t kUser = 0x02, kGroup = 0x08, kMask = 0x10;
    constexpr uint16_t kWrite = 0x02;
    auto u16 = [&acl](size_t at) { return static_cast<uint16_t>(acl[at] | (acl[at + 1] << 8)); };
    auto u32 = [&acl](size_t at) {
        return static_cast<uint32_t>(acl[at]) | (static_cast<uint32_t>(acl[at + 1]) << 8) |
               (static_cast<uint32_t>(acl[at + 2]) << 16) | (static_cast<uint32_t>(acl[at + 3]) << 24);
    };
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || u32(0) != 2) return " (its access ACL is not readable)";
    uint16_t mask = 0x07;
    for (size_t at = 4; at < acl.size(); at += 8) {
        if (u16(at) == kMask) mask = u16(at + 2);
    }
    for (size_t at = 4; at < acl.size(); at += 8) {
        const uint16_t tag = u16(at);
        const uint32_t id = u32(at + 4);
        if ((u16(at + 2) & mask & kWrite) == 0) continue;
        if (tag == kUser && !trustedOwner(static_cast<uid_t>(id)))
            return " (its access ACL lets uid " + std::to_string(id) + " write)";
        if (tag == kGroup && id != 0) return " (its access ACL lets gid " + std::to_string(id) + " write)";
    }
    return std::string();
}

// Whether users other than the owner (and root's group) may add, remove or
// rename entries of the directory (`fd`, `dir`): by its mode, or by a named
// user or group of its access ACL. `detail` says which ACL entry, when one.
bool openToOthers(int fd, const struct stat& dir, std::string& detail)
{
    detail.clear();
    if ((dir.st_mode & S_IWOTH) != 0 || ((dir.st_mode & S_IWGRP) != 0 && dir.st_gid != 0)) return true;
    detail = aclWriters(fd, dir);
    return !detail.empty();
}

std::string ownerText(uid_t uid)
{
    return "uid " + std::to_string(uid) + ", not to root";
}

constexpr char kOthersControl[] = " (another user controls this step of the path)";

// Pushes the components of `text` onto the stack of those still to walk,
// the first on top. Empty components (runs of slashes) are dropped; a
// trailing slash leaves a "." that only a directory can take.
void pushComponents(std::vector<std::string>& todo, const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t slash = text.find('/', start);
        const size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > start) parts.push_back(text.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (!text.empty() && text.back() == '/' && !parts.empty()) parts.emplace_back(".");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
}

// The walked directories as a path ("/" for none).
std::string dirText(const std::vector<std::string>& dirs)
{
    std::string out;
    for (const std::string& d : dirs) out += "/" + d;
    return out.empty() ? "/" : out;
}

std::string entryText(const std::string& dir, const std::string& name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// "the directory <dirShown> may be written by other users" (and which ACL
// entry lets them), or "" when only root may.
std::string openText(int dirFd, const struct stat& dir, const std::string& dirShown)
{
    std::string detail;
    if (!openToOthers(dirFd, dir, detail)) return std::string();
    return "the directory " + dirShown + " may be written by other users" + detail;
}

// Whether another user could change `entry` (`st`, null for one not there
// yet) of directory `dirFd` (`dir`, shown as `dirShown`): "" when not, else
// why. Of a directory that other users may write to, only an entry of
// root's in a sticky one is beyond their reach, and only when it is not a
// hard link that such a user may have made to a file of root's elsewhere.
// Nothing new is made in it at all: a name not there yet is anybody's.
std::string othersReach(int dirFd, const struct stat& dir, const std::string& dirShown, const std::string& entry,
                        const struct stat* st)
{
    const std::string open = openText(dirFd, dir, dirShown);
    if (open.empty()) return std::string();
    if ((dir.st_mode & S_ISVTX) == 0) return open + " and is not sticky" + kOthersControl;
    if (st == nullptr) return open + ": nothing new is made there" + kOthersControl;
    if (!trustedOwner(st->st_uid))
        return entry + " belongs to " + ownerText(st->st_uid) + ", in the directory " + dirShown +
               " that other users may write to" + kOthersControl;
    if (!S_ISDIR(st->st_mode) && st->st_nlink > 1)
        return entry + " has " + std::to_string(st->st_nlink) + " links, in the directory " + dirShown +
               " that other users may write to: it may be another user's hard link to a file of root's" +
               kOthersControl;
    return std::string();
}

// A store's own directory: no other user may write to it, sticky or not (a
// file another user put there would be taken for the store's).
std::string othersWrite(int dirFd, const struct stat& dir, const std::string& dirShown)
{
    const std::string open = openText(dirFd, dir, dirShown);
    return open.empty() ? open : open + kOthersControl;
}

// A symbolic link's text, read through its own descriptor.
bool readLink(int fd, std::string& text)
{
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buf.size()) {
            text.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        if (buf.size() > PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        buf.resize(2 * buf.size());
    }
}

}  // namespace

const char* fileKind(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

Target::~Target()
{
    reset();
}

void Target::reset()
{
    if (m_dirFd >= 0) ::close(m_dirFd);
    m_dirFd = -1;
    m_name.clear();
    m_shown.clear();
    m_st = {};
    m_links = 0;
    m_exists = false;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// Where a walk ended: in a directory (`entryName` empty), or at an entry of
// it that is neither a directory nor a link followed.
struct WalkEnd {
    Fd dir;                 // the last directory reached
    struct stat dirSt {};
    std::string dirShown;   // its path
    Fd parent;              // the directory it was taken from (-1: the root, or after "..")
    std::string dirName;    // its name there
    std::string entryName;  // the entry, when the walk ended at one
    struct stat entry {};
    int links = 0;
    bool missing = false;  // the entry named does not exist (no link led to it)
};

// The file named in a message: the path itself ("it"), or, after `links`
// links, where they lead.
std::string named(int links, const std::string& entry)
{
    return links == 0 ? std::string("it") : "its symbolic link leads to " + entry + ", which";
}

// How the walk treats what it meets besides the rules above.
struct WalkRules {
    bool followLinks = true;  // false: a symbolic link anywhere is refused (NotRegular)
    mode_t makeMode = 0;      // not 0: a missing directory is made with this mode
};

// A directory made by the walk may be removed again by someone else before
// it is entered: so many tries at most.
constexpr int kMakeTries = 8;

// The walk itself (see TrustedPath.h).
Status walk(const std::string& path, const WalkRules& rules, WalkEnd& end, std::string& why)
{
    if (path.empty()) {
        why = "the path is empty";
        return Status::Missing;
    }
    std::vector<std::string> todo;
    if (path[0] != '/') {
        // From the root as well: the working directory's own way is checked too.
        std::vector<char> cwd(PATH_MAX + 1);
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            why = withErrno("the working directory cannot be named", errno);
            return Status::Failed;
        }
        pushComponents(todo, std::string(cwd.data()) + "/" + path);
    } else {
        pushComponents(todo, path);
    }

    const int rootFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    Fd cur(::open("/", rootFlags));
    struct stat curSt {};
    if (cur.fd < 0 || ::fstat(cur.fd, &curSt) != 0) {
        why = withErrno("the root directory cannot be looked at", errno);
        return Status::Failed;
    }
    if (!trustedOwner(curSt.st_uid)) {
        why = "the directory / belongs to " + ownerText(curSt.st_uid) + kOthersControl;
        return Status::Untrusted;
    }
    std::vector<std::string> dirs;  // the directories walked from the root
    Fd parent;                      // the one before the current, when known
    int links = 0;
    int makes = 0;

    while (!todo.empty()) {
        const std::string comp = todo.back();
        todo.pop_back();
        if (comp == ".") continue;
        if (comp == "..") {
            if (dirs.empty()) continue;  // the root's parent is the root
            Fd up(::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat upSt {};
            if (up.fd < 0 || ::fstat(up.fd, &upSt) != 0) {
                why = withErrno("the directory above " + dirText(dirs) + " cannot be looked at", errno);
                return Status::Failed;
            }
            dirs.pop_back();
            if (!trustedOwner(upSt.st_uid)) {
                why = "the directory " + dirText(dirs) + " belongs to " + ownerText(upSt.st_uid) + kOthersControl;
                return Status::Untrusted;
            }
            cur.reset(up.release());
            curSt = upSt;
            parent.reset();
            continue;
        }

        const std::string entry = entryText(dirText(dirs), comp);
        Fd fd(::openat(cur.fd, comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
            const int error = errno;
            if (error == ENOENT && rules.makeMode != 0) {
                // Made only where no other user may write: a name not there
                // yet is anybody's to take first.
                why = othersReach(cur.fd, curSt, dirText(dirs), entry, nullptr);
                if (!why.empty()) return Status::Untrusted;
                if (++makes > kMakeTries) {
                    why = "the directory " + entry + " was removed each time it was made";
                    return Status::Failed;
                }
                if (::mkdirat(cur.fd, comp.c_str(), rules.makeMode) != 0 && errno != EEXIST) {
                    why = withErrno("the directory " + entry + " cannot be made", errno);
                    return Status::Failed;
                }
                todo.push_back(comp);  // entered below, checked as any other
                continue;
            }
            if (error == ENOENT) {
                why = todo.empty() ? named(links, entry) + " does not exist"
                                   : "the directory " + entry + " on its way does not exist";
                // The path itself names a file not there yet (no link led
                // to it): a new file may be made in that directory, when
                // no other user may write to the directory.
                if (todo.empty() && links == 0) {
                    const std::string reach = othersReach(cur.fd, curSt, dirText(dirs), entry, nullptr);
                    if (!reach.empty()) {
                        why = reach;
                        return Status::Untrusted;
                    }
                    end.dir.reset(cur.release());
                    end.dirSt = curSt;
                    end.dirShown = dirText(dirs);
                    end.entryName = comp;
                    end.missing = true;
                }
                return Status::Missing;
            }
            why = withErrno(entry + " cannot be looked at", error);
            return Status::Failed;
        }
        why = othersReach(cur.fd, curSt, dirText(dirs), entry, &st);
        if (!why.empty()) return Status::Untrusted;
        if (S_ISLNK(st.st_mode)) {
            if (!rules.followLinks) {
                why = entry + " is a symbolic link";
                return Status::NotRegular;
            }
            if (!trustedOwner(st.st_uid)) {
                why = "the symbolic link " + entry + " belongs to " + ownerText(st.st_uid) + kOthersControl;
                return Status::Untrusted;
            }
            if (++links > kMaxLinks) {
                why = "its symbolic links lead on through more than " + std::to_string(kMaxLinks) + " links";
                return Status::TooManyLinks;
            }
            std::string text;
            if (!readLink(fd.fd, text)) {
                why = withErrno("its symbolic link " + entry + " cannot be read", errno);
                return Status::Failed;
            }
            if (text.empty()) {
                why = "its symbolic link " + entry + " is empty";
                return Status::Missing;
            }
            if (text[0] == '/') {
                cur.reset(::open("/", rootFlags));
                if (cur.fd < 0 || ::fstat(cur.fd, &curSt) != 0) {
                    why = withErrno("the root directory cannot be looked at", errno);
                    return Status::Failed;
                }
                dirs.clear();
                parent.reset();
            }
            pushComponents(todo, text);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!trustedOwner(st.st_uid)) {
                why = "the directory " + entry + " belongs to " + ownerText(st.st_uid) + kOthersControl;
                return Status::Untrusted;
            }
            parent.reset(cur.release());
            cur.reset(fd.release());
            curSt = st;
            dirs.push_back(comp);
            continue;
        }
        if (!todo.empty()) {
            why = entry + " on its way is " + fileKind(st.st_mode) + ", not a directory";
            if (S_ISREG(st.st_mode)) why = entry + " on its way is a file, not a directory";
            return Status::NotRegular;
        }
        end.dir.reset(cur.release());
        end.dirSt = curSt;
        end.dirShown = dirText(dirs);
        end.entryName = comp;
        end.entry = st;
        end.links = links;
        return Status::Found;
    }
    end.dir.reset(cur.release());
    end.dirSt = curSt;
    end.dirShown = dirText(dirs);
    if (parent.fd >= 0 && !dirs.empty()) {
        end.parent.reset(parent.release());
        end.dirName = dirs.back();
    }
    end.links = links;
    return Status::Found;
}

// A directory reached by a walk without links, for a store: the walk ended
// in it, and no other user may write to it.
Status storeDirectory(const std::string& path, const WalkRules& rules, WalkEnd& end, std::string& why)
{
    const Status status = walk(path, rules, end, why);
    if (status != Status::Found) return status;
    if (!end.entryName.empty()) {
        const std::string entry = entryText(end.dirShown, end.entryName);
        why = entry + " is " + fileKind(end.entry.st_mode) + ", not a directory";
        if (S_ISREG(end.entry.st_mode)) why = entry + " is a file, not a directory";
        return Status::NotRegular;
    }
    why = othersWrite(end.dir.fd, end.dirSt, end.dirShown);
    return why.empty() ? Status::Found : Status::Untrusted;
}

}  // namespace

Status resolve(const std::string& path, Target& out, std::string& why, bool mayBeNew)
{
    out.reset();
    WalkEnd end;
    const Status status = walk(path, WalkRules(), end, why);
    if (status == Status::Missing && mayBeNew && end.missing) {
        out.m_dirFd = end.dir.release();
        out.m_name = end.entryName;
        out.m_shown = entryText(end.dirShown, end.entryName);
        out.m_exists = false;
        return Status::Found;
    }
    if (status != Status::Found) return status;
    if (end.entryName.empty()) {
        why = named(end.links, end.dirShown) + " is a directory, not a regular file";
        return Status::NotRegular;
    }
    const std::string entry = entryText(end.dirShown, end.entryName);
    if (!S_ISREG(end.entry.st_mode)) {
        why = named(end.links, entry) + " is " + fileKind(end.entry.st_mode) + ", not a regular file";
        return Status::NotRegular;
    }
    out.m_dirFd = end.dir.release();
    out.m_name = end.entryName;
    out.m_shown = entry;
    out.m_st = end.entry;
    out.m_links = end.links;
    out.m_exists = true;
    return Status::Found;
}

void splitPath(const std::string& path, std::string& dir, std::string& name)
{
    const size_t slash = path.find_last_of('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

Status openParent(const std::string& path, int& dirFd, std::string& name, std::string& why)
{
    std::string dir;
    splitPath(path, dir, name);
    return openDirectory(dir, dirFd, why);
}

Status openDirectory(const std::string& path, int& dirFd, std::string& why)
{
    dirFd = -1;
    WalkRules rules;
    rules.followLinks = false;
    WalkEnd end;
    const Status status = storeDirectory(path, rules, end, why);
    if (status == Status::Found) dirFd = end.dir.release();
    return status;
}

Status makeDirectories(const std::string& path, mode_t mode, int& dirFd, std::string& why)
{
    dirFd = -1;
    WalkRules rules;
    rules.followLinks = false;
    rules.makeMode = mode != 0 ? mode : 0700;
    WalkEnd end;
    const Status status = storeDirectory(path, rules, end, why);
    if (status == Status::Found) dirFd = end.dir.release();
    return status;
}

Status openDirectoryEntry(const std::string& path, int& parentFd, std::string& name, int& dirFd, std::string& why)
{
    parentFd = -1;
    dirFd = -1;
    name.clear();
    WalkRules rules;
    rules.followLinks = false;
    WalkEnd end;
    const Status status = storeDirectory(path, rules, end, why);
    if (status != Status::Found) return status;
    if (end.parent.fd < 0) {
        why = "the directory " + end.dirShown + " is not an entry of a directory on its way";
        return Status::NotRegular;
    }
    parentFd = end.parent.release();
    name = end.dirName;
    dirFd = end.dir.release();
    return Status::Found;
}

}  // namespace trustedpath
