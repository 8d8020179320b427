/*
 * Builds a throwaway directory tree under a fresh temporary directory and points the mass-storage
 * roots at its SCSI device and dev directories. The constructor saves the previous roots, and the
 * destructor restores them before deleting the tree. The add methods create device entries, class
 * directories and device nodes inside it.
 */
#include "ScsiSysfsTree.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include "util/TestTmp.h"

namespace scsiemu {

namespace {

void mkdirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Each pass creates one more path prefix. For "/a/b/c" the passes create "/a", "/a/b" and
        // finally "/a/b/c", when find returns npos and substr takes the whole string; existing
        // directories are accepted.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdir " + partial + ": " + std::strerror(errno));
    }
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

ScsiSysfsTree::ScsiSysfsTree() {
    std::string tmpl = testtmp::dirTemplate("scsi-tree");
    // mkdtemp replaces the template's placeholder characters in place, which is why the string's
    // buffer is passed.
    if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_root = tmpl;
    m_scsi = m_root + "/sys/bus/scsi/devices";
    m_devices = m_root + "/sys/devices/host";
    m_dev = m_root + "/dev";
    mkdirs(m_scsi);
    mkdirs(m_devices);
    mkdirs(m_dev);
    const MassStorageRoots roots = {m_scsi.c_str(), m_dev.c_str()};
    // The returned roots are kept so the destructor can restore exactly what was active before.
    m_previous = MassStorage_Internal_SetRoots(&roots);
}

ScsiSysfsTree::~ScsiSysfsTree() {
    MassStorage_Internal_SetRoots(&m_previous);
    // FTW_DEPTH visits children before their directory, so remove() finds each directory empty.
    // FTW_PHYS removes the device links themselves instead of following them.
    nftw(m_root.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

void ScsiSysfsTree::addDevice(const std::string& hctl, const std::string& type, const std::string& vendor) {
    const std::string real = m_devices + "/" + hctl;
    mkdirs(real);
    writeFile(real + "/type", type + "\n");
    writeFile(real + "/vendor", vendor + "\n");
    const std::string link = m_scsi + "/" + hctl;
    // An existing link is accepted, so adding the same hctl again only rewrites its type and
    // vendor files.
    if (symlink(real.c_str(), link.c_str()) != 0 && errno != EEXIST)
        throw std::runtime_error("symlink " + link + ": " + std::strerror(errno));
}

void ScsiSysfsTree::addClass(const std::string& hctl, const std::string& kind, const std::string& name,
                             unsigned major, unsigned minor) {
    const std::string dir = m_devices + "/" + hctl + "/" + kind + "/" + name;
    mkdirs(dir);
    writeFile(dir + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
}

void ScsiSysfsTree::addEntry(const std::string& name) { mkdirs(m_scsi + "/" + name); }

bool ScsiSysfsTree::addNode(const std::string& name, bool block, unsigned major, unsigned minor, time_t mtime) {
    const std::string path = m_dev + "/" + name;
    // On failure only the message is stored, and the node is not created.
    if (mknod(path.c_str(), (block ? S_IFBLK : S_IFCHR) | 0600, makedev(major, minor)) != 0) {
        m_mknodError = "mknod " + path + ": " + std::strerror(errno);
        return false;
    }
    struct timespec times[2];
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // Both the access and the modification time are set to `mtime`.
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
}

}  // namespace scsiemu
