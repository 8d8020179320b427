// A private scratch directory for the fuzz targets whose code under test reads
// files (sysfs trees, the password file, the configuration file, the finger
// store): made once per process under $TMPDIR, else in memory under /dev/shm
// (thousands of small files a second, and no wait for a busy disk), else
// under /tmp; removed with all it holds when the process ends normally. libFuzzer ends a run with exit(),
// which runs the static destructor; a run stopped by a crash keeps the
// folder beside its reproducer.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzCommon.h"

namespace fuzz {

class ScratchDir {
public:
    explicit ScratchDir(const char* name) {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        if ((tmp == nullptr || *tmp == '\0') && access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
        std::string tmpl = base + "/" + name + ".XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr) std::abort();
        m_path = tmpl;
    }
    ~ScratchDir() { removeTree(m_path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return m_path; }
    // Empties the directory (keeps the directory itself).
    void clear() const {
        removeTree(m_path);
        if (mkdir(m_path.c_str(), 0700) != 0) std::abort();
    }

    // Removes path and everything below it; symbolic links are removed, never
    // followed.
    static void removeTree(const std::string& path) {
        (void)nftw(
            path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) {
                (void)std::remove(p);
                return 0;
            }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string m_path;
};

// The process's scratch directory (made on first use).
inline const ScratchDir& scratch(const char* name) {
    static const ScratchDir dir(name);
    return dir;
}

// Writes a file of the scratch directory; false when it cannot be made (the
// name is taken by a directory of the same input, ...). With `fresh`, a name
// already taken by anything is never written over.
inline bool tryWriteFile(const std::string& path, const Bytes& bytes, bool fresh = false) {
    FILE* f = std::fopen(path.c_str(), fresh ? "wbx" : "wb");
    if (f == nullptr) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}
inline bool tryWriteFile(const std::string& path, const std::string& text, bool fresh = false) {
    return tryWriteFile(path, Bytes(text.begin(), text.end()), fresh);
}

// As tryWriteFile, for files the target must have.
inline void writeFile(const std::string& path, const Bytes& bytes) {
    if (!tryWriteFile(path, bytes)) std::abort();
}

inline void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, Bytes(text.begin(), text.end()));
}

}  // namespace fuzz
