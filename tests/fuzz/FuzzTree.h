// Building a small file tree from fuzz input, for the targets of the sysfs
// readers: names and file texts either picked from a target's list of
// likely ones or taken raw from the input, links with targets of either kind.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzScratch.h"

namespace fuzz {

// One byte picks: below the list's size an entry of the list, else the next
// (byte % 24) input bytes raw.
inline std::string pickText(Reader& in, const std::vector<std::string>& likely) {
    const uint8_t b = in.u8();
    if (b < likely.size()) return likely[b];
    const Bytes raw = in.bytes(b % 24);
    return std::string(raw.begin(), raw.end());
}

// As pickText, made a usable directory entry name: no '/', no NUL, not
// empty, "." or "..".
inline std::string pickName(Reader& in, const std::vector<std::string>& likely) {
    std::string name = pickText(in, likely);
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == "..") name = "x" + name;
    return name;
}

inline bool makeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

// A device node (as root); where nodes cannot be made, a plain file.
inline void makeNode(const std::string& path, bool block, unsigned major, unsigned minor, time_t mtime) {
    if (mknod(path.c_str(), (block ? S_IFBLK : S_IFCHR) | 0600, makedev(major, minor)) != 0) {
        if (errno == EEXIST || !tryWriteFile(path, Bytes(), true)) return;
    }
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    (void)utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The paths of a discovery list (each NUL-terminated, one more NUL at the
// end) in `size` bytes; a path without its NUL stops the run.
inline std::vector<std::string> splitList(const char* list, size_t size) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < size && list[at] != '\0') {
        if (std::memchr(list + at, '\0', size - at) == nullptr) std::abort();
        out.emplace_back(list + at);
        at += out.back().size() + 1;
    }
    return out;
}

}  // namespace fuzz
