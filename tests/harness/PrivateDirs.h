// Empty private directories for a program that made its own mount namespace
// (unshare(CLONE_NEWNS), "/" made private): the same world that
// tests/driver_entry/private_dirs.sh gives a program from outside, by the
// same rules. Each directory gets an empty tmpfs, not mounted on the
// machine's own directory (the kernel takes a mount out of every namespace
// when the directory it is on is removed, which a process outside may do):
// it is made (when it does not exist: the framework's database folder on a
// machine whose daemon never ran, the drivers' folder before any driver was
// installed) and mounted on inside an overlay of its nearest existing
// parent, one overlay per parent, shallowest first (an overlay hides what is
// mounted below it), none for a parent that lies in a layer made here
// already. Only a top-level directory gets its tmpfs right on it (an
// overlay over the root would hide every mount). Nothing outside the
// namespace changes. The overlays' scratch space is a tmpfs on a temporary
// directory that is detached and removed again before the call returns.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace privatedirs {

namespace detail {

inline bool isDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// mkdir -p below an existing parent.
inline bool makeDirs(const std::string& path) {
    if (isDir(path)) return true;
    if (!makeDirs(parentOf(path))) return false;
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace detail

// Puts an empty tmpfs (named `source` in the mount table) over each of
// `dirs` (absolute paths; "/", empty names and repeats are ignored). Returns
// what failed, or an empty string.
inline std::string mountEmpty(const std::vector<std::string>& dirs, const char* source) {
    using namespace detail;
    // Each directory with its nearest existing parent, shallowest parent first.
    auto nearestParent = [](const std::string& dir) {
        std::string parent = parentOf(dir);
        while (!isDir(parent)) parent = parentOf(parent);
        return parent;
    };
    std::vector<std::pair<size_t, std::string>> order;
    for (std::string dir : dirs) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (dir.empty() || dir == "/") continue;
        if (dir.front() != '/') return "not an absolute path: " + dir;
        bool repeated = false;
        for (const auto& o : order) repeated = repeated || o.second == dir;
        if (repeated) continue;
        const std::string parent = nearestParent(dir);
        order.emplace_back(parent == "/" ? 0 : static_cast<size_t>(std::count(parent.begin(), parent.end(), '/')),
                           dir);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string scratch, error;
    std::vector<std::string> layers;  // made here: overlays and tmpfs
    auto own = [&layers](const std::string& path) {
        for (const std::string& l : layers)
            if (path == l || path.compare(0, l.size() + 1, l + "/") == 0) return true;
        return false;
    };
    int overlays = 0;
    for (const auto& o : order) {
        const std::string& dir = o.second;
        const std::string parent = nearestParent(dir);
        if (parent == "/") {
            // An overlay over the root would hide every mount below it: a
            // top-level directory (which the machine keeps) gets its tmpfs
            // right on it, and none is made.
            if (!isDir(dir)) {
                error = "cannot make " + dir + ": no parent of it but / exists";
                break;
            }
        } else if (!own(parent)) {
            if (scratch.empty()) {
                const char* tmp = std::getenv("TMPDIR");
                std::string tmpl = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/vxbio-ns.XXXXXX";
                if (mkdtemp(&tmpl[0]) == nullptr) {
                    error = failed("a scratch directory under " + parentOf(tmpl));
                    break;
                }
                scratch = tmpl;
                if (mount("vxbio-scratch", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) {
                    error = failed("tmpfs over " + scratch);
                    rmdir(scratch.c_str());
                    scratch.clear();
                    break;
                }
            }
            const std::string layer = scratch + "/" + std::to_string(++overlays);
            const std::string upper = layer + "/upper", work = layer + "/work";
            if (mkdir(layer.c_str(), 0700) != 0 || mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0700) != 0) {
                error = failed("the overlay's layers under " + layer);
                break;
            }
            const std::string options = "lowerdir=" + parent + ",upperdir=" + upper + ",workdir=" + work;
            if (mount("overlay", parent.c_str(), "overlay", 0, options.c_str()) != 0) {
                error = failed("an overlay over " + parent + " (to make " + dir + " private in it)");
                break;
            }
            layers.push_back(parent);
        }
        if (!makeDirs(dir)) {
            error = failed("making " + dir + " in the overlay over " + parent);
            break;
        }
        if (mount(source, dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            error = failed("tmpfs over " + dir);
            break;
        }
        layers.push_back(dir);
    }
    // The overlays hold their own references to their layers: the scratch
    // mount leaves the namespace and its directory the machine.
    if (!scratch.empty()) {
        if (umount2(scratch.c_str(), MNT_DETACH) != 0 && error.empty()) error = failed("detaching " + scratch);
        if (rmdir(scratch.c_str()) != 0 && error.empty()) error = failed("removing " + scratch);
    }
    return error;
}

}  // namespace privatedirs
