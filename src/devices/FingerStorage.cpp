// FingerStorage: the local finger store (one record file per finger, named by
// its decimal number, in one directory per group under the storage root).
// findFreeIndex lives with the enrolment (FingerDeviceOps.cpp).
#include "FingerStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "AtomicFile.h"
#include "TrustedPath.h"
#include "vxbio_log.h"

namespace {

namespace R = COSRet;

constexpr size_t kModuleListCapacity = 100;
// A new record's number taken by another store meanwhile: so many tries.
constexpr int kNumberTries = 8;

std::mutex g_rootMutex;
std::string g_root;  // empty: the default

// A group name is one path component.
bool validGroup(const char* group) {
    if (group == nullptr || group[0] == '\0') return false;
    if (std::strcmp(group, ".") == 0 || std::strcmp(group, "..") == 0) return false;
    return std::strchr(group, '/') == nullptr && std::strlen(group) < 256;
}

std::string groupDir(const char* group) { return FingerStorage::root() + group + "/"; }

bool isRecordName(const char* name) {
    if (name[0] == '\0' || name[0] == '.') return false;
    return FingerStorage::validateRecordFileName(name) == 0;
}

using trustedpath::Fd;

// Every directory of the store is reached by a walk that no other user can
// steer (no symbolic link anywhere, every directory root's, none that
// another user may write to), once, and everything below is done inside the
// descriptor it found: names are never looked up along a path again.
// `made`: the missing directories are made (0700) inside the ones before.
// False (with a warning naming the step) when the walk refuses the way.
bool openStoreDir(const std::string& path, bool made, Fd& dir) {
    std::string why;
    const trustedpath::Status status = made ? trustedpath::makeDirectories(path, 0700, dir.fd, why)
                                            : trustedpath::openDirectory(path, dir.fd, why);
    if (status == trustedpath::Status::Found) return true;
    // A group not made yet is no fault.
    if (status != trustedpath::Status::Missing) VXBIO_LOG_WARNING("finger store %s not used: %s", path.c_str(), why.c_str());
    return false;
}

// A descriptor for reading the directory's entries.
DIR* listDir(int dirFd) {
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) ::close(fd);
    return d;
}

// The record numbers of a directory (unsorted); false when it cannot be listed.
bool recordNumbers(int dirFd, std::vector<uint64_t>& out) {
    out.clear();
    DIR* d = listDir(dirFd);
    if (d == nullptr) return false;
    while (const dirent* e = readdir(d)) {
        if (!isRecordName(e->d_name)) continue;
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(e->d_name, &end, 10);
        if (errno == 0 && end != nullptr && *end == '\0') out.push_back(v);
    }
    closedir(d);
    return true;
}

// One record file of the directory, as FingerStorage::read_file reads it;
// `found` is the file read.
uint32_t readRecordAt(int dirFd, const char* name, _vx_store_data* out, struct stat* found = nullptr) {
    std::memset(out, 0, sizeof(*out));
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return R::FILE_NOT_FOUND;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return R::FILE_NOT_FOUND;
    }
    if (found != nullptr) *found = st;
    uint8_t* dst = reinterpret_cast<uint8_t*>(out);
    size_t got = 0;
    uint32_t rc = 0;
    while (got < sizeof(*out)) {
        const ssize_t r = read(fd, dst + got, sizeof(*out) - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            rc = R::UNKOWN;
            break;
        }
        if (r == 0) break;  // end of file
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    // A record file is written whole: a shorter one, a length beyond the data
    // area or a name without its terminator is damaged, and never handed on.
    if (rc == 0 && (got < sizeof(*out) || out->dataLength > VX_STORE_DATA_MAX ||
                    std::memchr(out->name, '\0', sizeof(out->name)) == nullptr))
        rc = R::IN_DATA_INVALID;
    if (rc != 0) std::memset(out, 0, sizeof(*out));
    return rc;
}

// Writes one record file into the directory (a fresh temporary file renamed
// in when every byte is on disk: a short or failed write never leaves a
// truncated record behind), over the file `expected` when given (and no
// other), else over the file there or as a new one (only as a new one with
// `onlyNew`). `shown` names it in the log. FILE_EXISTS when the record was
// to be new and a file took its name meanwhile; FILE_NOT_FOUND when the file
// expected is no longer there. Both leave what is there as it is.
uint32_t writeRecordAt(int dirFd, const std::string& name, const std::string& shown, const _vx_store_data* record,
                       const struct stat* expected = nullptr, bool onlyNew = false) {
    atomicfile::Options options;
    options.mode = 0600;
    options.onlyNew = onlyNew;
    atomicfile::Failure failure;
    const atomicfile::Result result =
        atomicfile::replaceAt(dirFd, name, record, sizeof(*record), options, expected, &failure);
    switch (result) {
    case atomicfile::Result::Written: return 0;
    case atomicfile::Result::NotDurable:
        // The record is in place (the rename is done); only a crash before
        // the directory reaches the disk could take it back.
        VXBIO_LOG_WARNING("finger record %s written, but not yet safely on disk: %s", shown.c_str(),
                          atomicfile::describe(failure).c_str());
        return 0;
    case atomicfile::Result::Changed:
        VXBIO_LOG_WARNING("finger record %s not written: %s", shown.c_str(), atomicfile::describe(failure).c_str());
        return expected != nullptr ? R::FILE_NOT_FOUND : R::FILE_EXISTS;
    case atomicfile::Result::CannotCreate:
    case atomicfile::Result::Refused: return R::FILE_NOT_FOUND;
    default: return R::DATA_WRITE_ERROR;
    }
}

// Reads every record file of a valid group in directory order and hands it
// to fn(dirFd, name, record, found, stop); the first failure (of a read or
// of fn) ends the walk. FILE_NOT_FOUND when the group has no directory.
template <class Fn>
uint32_t forEachRecordFile(const char* group, Fn fn) {
    Fd dir;
    if (!openStoreDir(groupDir(group), false, dir)) return R::FILE_NOT_FOUND;
    std::vector<uint64_t> numbers;
    if (!recordNumbers(dir.fd, numbers)) return R::FILE_NOT_FOUND;
    std::unique_ptr<_vx_store_data> one(new (std::nothrow) _vx_store_data);
    if (!one) return R::HOST_MEMORY;
    for (uint64_t number : numbers) {
        const std::string name = std::to_string(number);
        struct stat found {};
        uint32_t rc = readRecordAt(dir.fd, name.c_str(), one.get(), &found);
        bool stop = false;
        if (rc == 0) rc = fn(dir.fd, name, *one, found, stop);
        if (rc != 0 || stop) return rc;
    }
    return 0;
}

// Removes everything in the directory `dirFd` (its subdirectories too),
// inside the descriptors alone: a symbolic link is never followed, and it
// and anything but files and directories stays (the directory then is not
// empty, and its removal fails).
uint32_t emptyDirectory(int dirFd) {
    DIR* d = listDir(dirFd);
    if (d == nullptr) return R::FILE_NOT_FOUND;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return R::UNKOWN;
        if (S_ISDIR(st.st_mode)) {
            Fd sub;
            sub.fd = ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened;
            if (sub.fd < 0 || ::fstat(sub.fd, &opened) != 0 || !trustedpath::sameFile(opened, st)) return R::UNKOWN;
            const uint32_t rc = emptyDirectory(sub.fd);
            if (rc != 0) return rc;
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return R::UNKOWN;
        } else if (S_ISREG(st.st_mode)) {
            if (::unlinkat(dirFd, name.c_str(), 0) != 0) return R::UNKOWN;
        }  // symbolic links and other entries are left
    }
    return 0;
}

struct ModuleList {
    _COSAPI_FPRecord* p = nullptr;
    ~ModuleList() {
        if (p != nullptr) COSAPI_DeleteFPRecord(p, kModuleListCapacity);
    }
};

}  // namespace

std::string FingerStorage::root() {
    std::lock_guard<std::mutex> lk(g_rootMutex);
    return g_root.empty() ? std::string(kDefaultRoot) : g_root;
}

void FingerStorage::setRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> lk(g_rootMutex);
    g_root = root;
    if (!g_root.empty() && g_root.back() != '/') g_root += '/';
}

int FingerStorage::compare_index(const void* a, const void* b) {
    const uint64_t x = *static_cast<const uint64_t*>(a);
    const uint64_t y = *static_cast<const uint64_t*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

uint32_t FingerStorage::validateRecordFileName(const char* name) {
    if (name == nullptr) return R::ARGUMENTBAD;
    for (const char* c = name; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return R::IN_DATA_INVALID;
    return 0;
}

uint32_t FingerStorage::fpRecord2StoreData(const _COSAPI_DevInfo* info, const char* name,
                                           const _COSAPI_FPRecord* record, _vx_store_data* out) {
    if (info == nullptr || name == nullptr || record == nullptr || out == nullptr) return R::ARGUMENTBAD;
    if (record->kind == COSAPI_FPDATA_DATA && record->len == 0) return R::DATA_LEN_ERROR;
    // Names and templates that do not fit are refused, never cut short.
    if (std::strlen(name) >= VX_STORE_NAME_MAX) return R::ARGUMENTBAD;
    if (record->kind == COSAPI_FPDATA_DATA && (record->len > VX_STORE_DATA_MAX || record->value.data == nullptr))
        return R::DATA_LEN_ERROR;
    std::memset(out, 0, sizeof(*out));
    std::memcpy(out->version, info->pbCOSVersion, sizeof(out->version));
    std::memcpy(out->serial, info->pbSerialNumber, sizeof(out->serial));
    std::memcpy(out->name, name, std::strlen(name));
    out->dataType = static_cast<uint8_t>(record->kind);
    if (record->kind == COSAPI_FPDATA_INDEX) {
        const uint32_t idx = static_cast<uint32_t>(record->value.index);
        out->dataLength = 4;
        out->data[0] = static_cast<uint8_t>(idx >> 24);
        out->data[1] = static_cast<uint8_t>(idx >> 16);
        out->data[2] = static_cast<uint8_t>(idx >> 8);
        out->data[3] = static_cast<uint8_t>(idx);
        return 0;
    }
    if (record->kind == COSAPI_FPDATA_DATA) {
        out->dataLength = static_cast<uint32_t>(record->len);
        std::memcpy(out->data, record->value.data, record->len);
        return 0;
    }
    return R::NOT_SUPPORTED;
}

uint32_t FingerStorage::read_file(const char* path, _vx_store_data* out) {
    if (path == nullptr || out == nullptr) return R::ARGUMENTBAD;
    std::memset(out, 0, sizeof(*out));
    // Through real directories that no user but root controls, as it is
    // written.
    Fd dir;
    std::string name;
    std::string why;
    if (trustedpath::openParent(path, dir.fd, name, why) != trustedpath::Status::Found) return R::FILE_NOT_FOUND;
    return readRecordAt(dir.fd, name.c_str(), out);
}

uint32_t FingerStorage::write_file(const char* path, const _vx_store_data* record) {
    if (path == nullptr || record == nullptr) return R::ARGUMENTBAD;
    // Only through real directories that no user but root controls: a link
    // or another user's directory on the way could send the record (a
    // template, the module's serial) anywhere. The directory is looked up
    // once, and the record is written inside it.
    Fd dir;
    std::string name;
    std::string why;
    if (trustedpath::openParent(path, dir.fd, name, why) != trustedpath::Status::Found) {
        VXBIO_LOG_WARNING("finger record %s not written: %s", path, why.c_str());
        return R::FILE_NOT_FOUND;
    }
    return writeRecordAt(dir.fd, name, path, record);
}

uint32_t FingerStorage::mkdirs(const char* path) {
    if (path == nullptr || path[0] == '\0') return R::ARGUMENTBAD;
    Fd dir;
    return openStoreDir(path, true, dir) ? 0u : uint32_t{R::FILE_NOT_FOUND};
}

uint32_t FingerStorage::rmdir(const char* path) {
    if (path == nullptr) return R::ARGUMENTBAD;
    // Emptied and removed inside the descriptors the walk found: the
    // directory and the one it is named in.
    Fd parent;
    Fd dir;
    std::string name;
    std::string why;
    if (trustedpath::openDirectoryEntry(path, parent.fd, name, dir.fd, why) != trustedpath::Status::Found) {
        VXBIO_LOG("finger store %s not removed: %s", path, why.c_str());
        return R::FILE_NOT_FOUND;
    }
    uint32_t rc = emptyDirectory(dir.fd);
    if (rc == 0) {
        // Still the directory emptied, under its name.
        struct stat named;
        struct stat emptied;
        if (::fstatat(parent.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(dir.fd, &emptied) != 0 ||
            !trustedpath::sameFile(named, emptied) || ::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) != 0)
            rc = R::UNKOWN;
    }
    return rc;
}

uint32_t FingerStorage::storeFinger(const char* group, const _vx_store_data* record) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (!validGroup(group) || record == nullptr) rc = R::ARGUMENTBAD;
    Fd dir;
    const std::string path = rc == 0 ? groupDir(group) : std::string();
    if (rc == 0 && !openStoreDir(path, true, dir)) rc = R::FILE_NOT_FOUND;
    // The first free number; taken meanwhile (by another store), the next.
    for (int attempt = 0; rc == 0 && attempt < kNumberTries; ++attempt) {
        std::vector<uint64_t> numbers;
        if (!recordNumbers(dir.fd, numbers)) {
            rc = R::FILE_NOT_FOUND;
            break;
        }
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        uint64_t k = 0;
        while (k < numbers.size() && numbers[k] == k) ++k;
        const std::string name = std::to_string(k);
        VXBIO_LOG("store record in file: %s%s", path.c_str(), name.c_str());
        rc = writeRecordAt(dir.fd, name, path + name, record, nullptr, true);
        if (rc != R::FILE_EXISTS) break;
        if (attempt + 1 < kNumberTries) rc = 0;  // the next free number
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerStorage::readFingers(const char* group, _vx_store_data* records, size_t* count) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    if (count == nullptr || !validGroup(group)) {
        rc = R::ARGUMENTBAD;
    } else {
        Fd dir;
        std::vector<uint64_t> numbers;
        if (!openStoreDir(groupDir(group), false, dir) || !recordNumbers(dir.fd, numbers)) {
            *count = 0;  // a group the store cannot use has no records
        } else if (records == nullptr) {
            *count = numbers.size();
        } else if (*count < numbers.size()) {
            *count = numbers.size();
            rc = R::BUFFER_TOO_SMALL;
        } else {
            std::sort(numbers.begin(), numbers.end());
            size_t i = 0;
            for (; i < numbers.size(); ++i) {
                rc = readRecordAt(dir.fd, std::to_string(numbers[i]).c_str(), &records[i]);
                if (rc != 0) break;
            }
            if (rc == R::FILE_NOT_FOUND) {
                *count = 0;
                rc = 0;
            } else if (rc == 0) {
                *count = numbers.size();
            }
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerStorage::deleteFingers(const char* group, const _vx_store_data* records, size_t count) {
    VXBIO_LOG_ENTER();
    uint32_t rc = R::ARGUMENTBAD;
    if (validGroup(group) && records != nullptr && count > 0) {
        rc = forEachRecordFile(group, [&](int dirFd, const std::string& name, _vx_store_data& one,
                                          const struct stat& found, bool&) -> uint32_t {
            for (size_t i = 0; i < count; ++i) {
                if (std::memcmp(&one, &records[i], sizeof(_vx_store_data)) != 0) continue;
                VXBIO_LOG("deleting %s%s", groupDir(group).c_str(), name.c_str());
                // The file read, and no other put under its name since.
                struct stat now;
                if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !trustedpath::sameFile(now, found))
                    return R::UNKOWN;
                return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0u : uint32_t{R::UNKOWN};
            }
            return 0;
        });
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerStorage::deleteAllFingers() {
    VXBIO_LOG_ENTER();
    std::string r = root();
    if (r.size() > 1 && r.back() == '/') r.pop_back();
    const uint32_t rc = rmdir(r.c_str());
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerStorage::renameFinger(const char* group, const char* old_name, const char* new_name) {
    VXBIO_LOG_ENTER();
    uint32_t rc = R::ARGUMENTBAD;
    if (validGroup(group) && old_name != nullptr && new_name != nullptr && old_name[0] != '\0' &&
        new_name[0] != '\0' && std::strlen(new_name) < VX_STORE_NAME_MAX) {
        rc = forEachRecordFile(group, [&](int dirFd, const std::string& name, _vx_store_data& one,
                                          const struct stat& found, bool& stop) -> uint32_t {
            if (strncmp(one.name, old_name, VX_STORE_NAME_MAX) != 0) return 0;
            VXBIO_LOG("rename %s to %s", old_name, new_name);
            std::memset(one.name, 0, sizeof(one.name));
            std::memcpy(one.name, new_name, std::strlen(new_name));
            stop = true;
            // Over the file read, and no other.
            return writeRecordAt(dirFd, name, groupDir(group) + name, &one, &found);
        });
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerStorage::reorderFinger(const char* group) {
    VXBIO_LOG_ENTER();
    uint32_t rc = 0;
    std::vector<uint64_t> numbers;
    Fd dir;
    if (!validGroup(group)) {
        rc = R::ARGUMENTBAD;
    } else if (openStoreDir(groupDir(group), false, dir) && recordNumbers(dir.fd, numbers)) {
        std::sort(numbers.begin(), numbers.end());
        for (size_t k = 0; k < numbers.size(); ++k) {
            if (numbers[k] == k) continue;
            const std::string from = std::to_string(numbers[k]);
            const std::string to = std::to_string(k);
            VXBIO_LOG("rename file: %s to %s", from.c_str(), to.c_str());
            // Never over a record: a number taken meanwhile keeps its record,
            // and this one stays under its old number, as after any failed
            // rename.
            if (::renameat2(dir.fd, from.c_str(), dir.fd, to.c_str(), RENAME_NOREPLACE) != 0) {
                const int error = errno;
                bool moved = false;
                if (error == EINVAL || error == ENOSYS) {
                    // No RENAME_NOREPLACE here: a link fails as well on a
                    // number that is taken.
                    moved = ::linkat(dir.fd, from.c_str(), dir.fd, to.c_str(), 0) == 0 &&
                            ::unlinkat(dir.fd, from.c_str(), 0) == 0;
                }
                if (!moved) VXBIO_LOG("rename failed, errno %d", error);
            }
        }
    }
    VXBIO_LOG_LEAVE(rc);
    return rc;
}

uint32_t FingerStorage::isSameRecord(const _vx_store_data* record, const _COSAPI_FPRecord* module_record,
                                     FingerStoreFilter filter, const void* arg) {
    if (record == nullptr || module_record == nullptr || filter == nullptr) return R::ARGUMENTBAD;
    const uint32_t f = filter(record, arg);
    if (f != 0) return f;
    if (record->dataType != module_record->kind) return R::IN_DATA_INVALID;
    if (record->dataType == COSAPI_FPDATA_INDEX) {
        if (record->dataLength != 4) return R::IN_DATA_INVALID;
        const uint64_t idx = (uint64_t{record->data[0]} << 24) | (uint64_t{record->data[1]} << 16) |
                             (uint64_t{record->data[2]} << 8) | record->data[3];
        return idx == module_record->value.index ? 0u : uint32_t{R::IN_DATA_INVALID};
    }
    if (record->dataType == COSAPI_FPDATA_DATA) {
        if (record->dataLength != module_record->len || record->dataLength > VX_STORE_DATA_MAX)
            return R::IN_DATA_INVALID;
        if (record->dataLength == 0) return 0;
        if (module_record->value.data == nullptr) return R::IN_DATA_INVALID;
        return std::memcmp(record->data, module_record->value.data, record->dataLength) == 0 ? 0u : uint32_t{R::IN_DATA_INVALID};
    }
    return R::IN_DATA_INVALID;
}

namespace {

// The common part of getValidRecords and getValidStores: for each stored
// record of the group (named `name`, or all) that matches a module record,
// `emit` gets the stored record and the module record; stored records the
// filter accepts but the module lacks are deleted.
template <class Emit>
uint32_t validRecords(const char* group, _COSAPIContext* handle, _COSAPI_FPDataType type, size_t* count,
                      FingerStoreFilter filter, const void* arg, const char* name, bool write, Emit emit) {
    if (filter == nullptr || count == nullptr) return R::ARGUMENTBAD;
    ModuleList module;
    uint32_t rc = COSAPI_NewFPRecord(kModuleListCapacity, &module.p);
    if (rc != 0) {
        module.p = nullptr;
        return rc;
    }
    for (size_t i = 0; i < kModuleListCapacity; ++i) module.p[i].kind = type;
    size_t onModule = kModuleListCapacity;
    rc = COSAPI_GetFPList(handle, nullptr, module.p, &onModule);
    if (rc != 0) return rc;
    onModule = std::min(onModule, kModuleListCapacity);

    size_t stored = 0;
    rc = FingerStorage::readFingers(group, nullptr, &stored);
    if (rc != 0) return rc;
    if (stored == 0) {
        *count = 0;
        return 0;
    }
    std::unique_ptr<_vx_store_data[]> records(new (std::nothrow) _vx_store_data[stored]);
    if (!records) return R::HOST_MEMORY;
    std::memset(records.get(), 0, stored * sizeof(_vx_store_data));
    rc = FingerStorage::readFingers(group, records.get(), &stored);
    if (rc != 0) return rc;
    if (stored == 0) {
        *count = 0;
        return 0;
    }

    auto matchOf = [&](const _vx_store_data& r) -> const _COSAPI_FPRecord* {
        for (size_t m = 0; m < onModule; ++m)
            if (FingerStorage::isSameRecord(&r, &module.p[m], filter, arg) == 0) return &module.p[m];
        return nullptr;
    };
    auto named = [&](const _vx_store_data& r) { return name == nullptr || strncmp(r.name, name, VX_STORE_NAME_MAX) == 0; };

    size_t matching = 0;
    for (size_t i = 0; i < stored; ++i) {
        if (!named(records[i])) continue;
        if (matchOf(records[i]) != nullptr) {
            ++matching;
        } else if (filter(&records[i], arg) == 0) {
            VXBIO_LOG("delete records that not exists in device");
            rc = FingerStorage::deleteFingers(group, &records[i], 1);
            if (rc != 0) return rc;
        }
    }
    if (!write) {
        *count = matching;
        return 0;
    }
    if (*count < matching) {
        *count = matching;
        return R::BUFFER_TOO_SMALL;
    }
    size_t k = 0;
    for (size_t i = 0; i < stored && rc == 0; ++i) {
        if (!named(records[i])) continue;
        const _COSAPI_FPRecord* m = matchOf(records[i]);
        if (m != nullptr) rc = emit(k++, records[i], *m);
    }
    if (rc == 0) *count = k;
    return rc;
}

}  // namespace

uint32_t FingerStorage::getValidRecords(const char* group, _COSAPIContext* handle, _COSAPI_FPDataType type,
                                        _COSAPI_FPRecord* out, size_t* count, FingerStoreFilter filter,
                                        const void* arg, const char* name) {
    return validRecords(group, handle, type, count, filter, arg, name, out != nullptr,
                        [out](size_t k, const _vx_store_data&, const _COSAPI_FPRecord& m) {
                            return COSAPI_CopyFPRecord(&out[k], &m);
                        });
}

uint32_t FingerStorage::getValidStores(const char* group, _COSAPIContext* handle, _COSAPI_FPDataType type,
                                       _vx_store_data* out, size_t* count, FingerStoreFilter filter,
                                       const void* arg, const char* name) {
    return validRecords(group, handle, type, count, filter, arg, name, out != nullptr,
                        [out](size_t k, const _vx_store_data& r, const _COSAPI_FPRecord&) {
                            std::memcpy(&out[k], &r, sizeof(r));
                            return uint32_t{0};
                        });
}
