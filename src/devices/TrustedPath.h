// Finding the file that a root process may replace at a path, by a walk that
// no other user can steer.
//
// The driver runs inside the framework's daemon, as root. A file it writes
// through a symbolic link or a directory that another user owns is a file
// that user chose: a link swapped at the right moment would have the daemon
// overwrite any file on the system. So the walk follows the path itself,
// one component at a time, each through the descriptor of the directory
// before it (openat with O_NOFOLLOW), and follows a symbolic link by hand
// (at most 40, as the kernel does) only where nobody but root could have put
// or changed it:
//   - every directory passed belongs to root;
//   - every symbolic link followed belongs to root;
//   - a directory that other users may write to (writable by others, by a
//     group other than root's, or, through its access ACL, by a named user
//     or group other than root's) must be sticky, and the entry taken from
//     it (directory, link or the file itself) must belong to root: in a
//     sticky directory only an entry's owner can remove or rename it. A file
//     there with more than one link is refused too: it may be another user's
//     hard link to a file of root's (where the kernel's protected hard links
//     are off);
//   - nothing new (a file, a directory) is made in a directory that other
//     users may write to, sticky or not: a name not there yet is anybody's.
// These are the rules of a safe path resolution as systemd does it and of
// the kernel's protected symbolic links, made strict: "root" is uid 0 or
// the process's own effective uid, and group 0 counts as root's.
//
// What the walk found is then acted on through its descriptors alone: the
// file is read through the final directory's descriptor and replaced inside
// it (AtomicFile's replaceAt), and only while it is still the file that was
// found (its device and inode). A path is never resolved twice.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace trustedpath {

// A descriptor, closed with its scope (the walk's, and the stores' that act
// on what it found).
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int f = -1)
    {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

enum class Status {
    Found,         // a regular file, reached along a path only root controls
    Missing,       // the file, or a directory on the way, does not exist
    NotRegular,    // something other than a regular file (or a directory) is there
    Untrusted,     // a step on the way is another user's: never written
    TooManyLinks,  // more than 40 symbolic links, or a loop
    Failed,        // a step could not be looked at (errno in the text)
};

// The file found: the directory it is in (a descriptor of the directory
// itself, opened without following links) and its name there.
class Target {
public:
    Target() = default;
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    int dirFd() const { return m_dirFd; }
    const std::string& name() const { return m_name; }
    // The file's path as the walk reached it: the directories it passed,
    // with the links replaced by what they lead to ("/a/b/c.json").
    const std::string& shown() const { return m_shown; }
    // The file as found; a later step acts only while the entry is still it.
    const struct stat& found() const { return m_st; }
    // False for a file not there yet (resolve with mayBeNew).
    bool exists() const { return m_exists; }
    // Whether a symbolic link led to it.
    bool viaLink() const { return m_links > 0; }

private:
    friend Status resolve(const std::string& path, Target& out, std::string& why, bool mayBeNew);
    void reset();

    int m_dirFd = -1;
    std::string m_name;
    std::string m_shown;
    struct stat m_st {};
    int m_links = 0;
    bool m_exists = false;
};

// Walks `path` (absolute, or relative to the working directory). On Found,
// `out` holds the file; otherwise `why` says which step failed or which step
// another user controls, naming it ("the symbolic link /x/y belongs to uid
// 1000, not to root"), and `out` holds nothing. With mayBeNew, a path that
// names no file yet (its last component missing, no link on the way to it)
// is Found too, as a file to be made (exists() false) in a directory that
// only root controls and no other user may write to (sticky or not).
Status resolve(const std::string& path, Target& out, std::string& why, bool mayBeNew = false);

// A store's directory by the same walk, with no symbolic link anywhere on
// the way, and that no other user may write to itself (sticky or not): on
// Found, `dirFd` is an O_PATH descriptor of it (the caller closes it). For
// stores that make their own directories and never follow links.
Status openDirectory(const std::string& path, int& dirFd, std::string& why);
// The same, making each missing directory on the way (mode `mode`) inside
// the one before it, where no other user may write.
Status makeDirectories(const std::string& path, mode_t mode, int& dirFd, std::string& why);
// The same directory as openDirectory finds it, with the directory it is an
// entry of (`parentFd`, where it is named `name`): for removing it. A path
// that ends in "/" or goes up ("..") last names no entry (NotRegular).
Status openDirectoryEntry(const std::string& path, int& parentFd, std::string& name, int& dirFd, std::string& why);

// The directory part of a file's path ("." when it has none, "/" for one
// in the root) and its last component.
void splitPath(const std::string& path, std::string& dir, std::string& name);
// openDirectory of the directory `path` names a file in; `name` is the file's.
Status openParent(const std::string& path, int& dirFd, std::string& name, std::string& why);

// "a directory", "a FIFO", "a socket", "a device" or "not a regular file".
const char* fileKind(mode_t mode);

// Whether two stats are of the same file (device and inode).
bool sameFile(const struct stat& a, const struct stat& b);

}  // namespace trustedpath
