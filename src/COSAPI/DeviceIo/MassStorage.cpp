// SCSI generic transport and disk discovery (see MassStorage.h).
#include "MassStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CommUtil.h"
#include "DeviceIoTable.h"
#include "MassStorageInternal.h"
#include "WipedBuffer.h"

namespace {

constexpr const char* kScsiDevicesDir = "/sys/bus/scsi/devices";
constexpr const char* kDevDir = "/dev";
constexpr const char* kLockPrefix = "MassStorage_Lock_";

// Node kinds.
constexpr int kKindBlock = 0;
constexpr int kKindChar = 1;
constexpr int kKindNone = -1;

MassStorageRoots g_roots = {kScsiDevicesDir, kDevDir};

int realOpen(const char* path, int flags) { return ::open(path, flags); }
int realClose(int fd) { return ::close(fd); }
int realIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
const MassStorageNodeOps kRealNodeOps = {realOpen, realClose, realIoctl};
MassStorageNodeOps g_nodeOps = kRealNodeOps;

struct Handle {
    int fd;
    void* mutex;
};

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The entries of `dir` (without "." and ".."), in directory order. False when
// the directory cannot be opened.
bool listDirectory(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

// --- SCSI device directory entries -----------------------------------------

bool MassStorage_Inner_scandir_select(const std::string& name) {
    const char* n = name.c_str();
    if (std::strchr(n, ':') == nullptr) return false;
    if (std::strstr(n, "mt") || std::strstr(n, "ot") || std::strstr(n, "gen")) return false;
    return !startsWith(n, "host") && !startsWith(n, "target");
}

// "h:c:t:l" as four decimal numbers; false for any other text.
bool MassStorage_Inner_parse_colon_list(const std::string& name, unsigned long (&hctl)[4]) {
    const char* p = name.c_str();
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') return false;
        errno = 0;
        char* end = nullptr;
        hctl[i] = std::strtoul(p, &end, 10);
        if (errno != 0) return false;
        p = end;
        if (i < 3) {
            if (*p != ':') return false;
            ++p;
        }
    }
    return *p == '\0';
}

// Ascending by host, channel, target, LUN. Names that do not parse sort
// before those that do, among themselves by name (a strict ordering, so that
// the sort is well defined whatever the directory holds).
bool MassStorage_Inner_cmp_hctl(const std::string& a, const std::string& b) {
    unsigned long x[4], y[4];
    const bool pa = MassStorage_Inner_parse_colon_list(a, x);
    const bool pb = MassStorage_Inner_parse_colon_list(b, y);
    if (!pa || !pb) {
        if (pa != pb) return !pa;
        return a < b;
    }
    return std::lexicographical_compare(x, x + 4, y, y + 4);
}

// --- Node kind of one SCSI device ------------------------------------------

struct NodeKindRecord {
    std::string name;
    int kind = kKindNone;
    bool isLink = false;
};

// Entry filter of the first-entry scan: a link, or a directory whose name
// does not begin with '.'.
bool MassStorage_Inner_scandir_first_sg_select(const std::string& dir, const std::string& name, bool* isLink) {
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0) return false;
    *isLink = S_ISLNK(st.st_mode);
    if (*isLink) return true;
    return S_ISDIR(st.st_mode) && name[0] != '.';
}

int nodeKindOf(const std::string& name) {
    const char* n = name.c_str();
    if (startsWith(n, "scsi_changer")) return kKindChar;
    if (startsWith(n, "block")) return kKindBlock;
    if (name == "scsi_generic" || name == "tape") return kKindChar;
    if (startsWith(n, "scsi_tape:st") && !name.empty() && name.back() >= '0' && name.back() <= '9') return kKindChar;
    if (startsWith(n, "onstream_tape:os")) return kKindChar;
    return kKindNone;
}

// Entry filter of the node-kind scan: an entry the first-entry filter takes
// whose name names a node kind (the kind in *kind).
bool MassStorage_Inner_scandir_non_sg_select(const std::string& dir, const std::string& name, bool* isLink,
                                             int* kind) {
    if (!MassStorage_Inner_scandir_first_sg_select(dir, name, isLink)) return false;
    *kind = nodeKindOf(name);
    return *kind != kKindNone;
}

// The first accepted entry; a later one replaces it only while the one taken
// is "scsi_generic" (so a block node always wins).
bool MassStorage_Inner_non_sg_scan(const std::string& dir, NodeKindRecord* out) {
    std::vector<std::string> names;
    if (!listDirectory(dir, names)) return false;
    bool taken = false;
    for (const std::string& name : names) {
        bool isLink = false;
        int kind = kKindNone;
        if (!MassStorage_Inner_scandir_non_sg_select(dir, name, &isLink, &kind)) continue;
        if (taken && out->name != "scsi_generic") continue;
        out->name = name;
        out->kind = kind;
        out->isLink = isLink;
        taken = true;
    }
    return taken;
}

// The first link or visible directory inside dir.
bool MassStorage_Inner_first_sg_scan(const std::string& dir, std::string* out) {
    std::vector<std::string> names;
    if (!listDirectory(dir, names)) return false;
    for (const std::string& name : names) {
        bool isLink = false;
        if (MassStorage_Inner_scandir_first_sg_select(dir, name, &isLink)) {
            *out = name;
            return true;
        }
    }
    return false;
}

// Canonical path of a candidate that is a directory (links followed). The
// working directory of the process is never changed.
bool MassStorage_Inner_if_directory_chdir(const std::string& candidate, std::string* canonical) {
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    char* resolved = realpath(candidate.c_str(), nullptr);
    if (resolved == nullptr) return false;
    *canonical = resolved;
    std::free(resolved);
    return true;
}

struct DevNodeRecord {
    unsigned int major;
    unsigned int minor;
    int kind;
    struct timespec mtime;
    std::string path;
};

bool newer(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The device directory's entries in host, channel, target, LUN order.
void MassStorage_Inner_scandir_sort(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), MassStorage_Inner_cmp_hctl);
}

uint32_t MassStorage_Inner_ScanDevice(MassStorage_Validator validator, const char* directory,
                                      const _cosDeviceContext* /*context*/, char* list, size_t* ioSize,
                                      size_t* outCount) {
    std::vector<std::string> names;
    try {
        if (!listDirectory(directory, names)) return DEVIO_ENUM_FAIL;
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& n) { return !MassStorage_Inner_scandir_select(n); }),
                    names.end());
        MassStorage_Inner_scandir_sort(names);
    } catch (const std::bad_alloc&) {
        return DEVIO_HOST_MEMORY;
    }

    const size_t capacity = list != nullptr ? *ioSize : 0;
    size_t used = 0;     // bytes the whole list takes so far
    size_t written = 0;  // bytes copied into the caller's list
    size_t count = 0;
    bool copying = list != nullptr;
    for (const std::string& name : names) {
        if (name.size() >= MASSSTORAGE_NAME_LEN) continue;
        char work[MASSSTORAGE_NAME_LEN];
        std::memcpy(work, name.c_str(), name.size() + 1);
        if (validator(directory, work, sizeof work) != DEVIO_OK) continue;
        work[sizeof work - 1] = '\0';
        const size_t len = std::strlen(work);
        // Paths are copied while each leaves at least one byte free behind
        // it; after the first one that does not fit, none is (the list the
        // caller gets is always a prefix of the whole list).
        if (copying && capacity > used + len + 1) {
            std::memcpy(list + written, work, len + 1);
            written += len + 1;
        } else {
            copying = false;
        }
        used += len + 1;
        ++count;
    }
    const size_t size = used + 1;
    *ioSize = size;
    *outCount = count;
    if (list == nullptr) return DEVIO_OK;
    if (written < capacity) list[written] = '\0';  // the list the caller holds ends here
    return capacity > used ? DEVIO_OK : DEVIO_BUFFER_TOO_SMALL;
}

uint32_t convertUtil(uint32_t code) { return DEVComm_CommUtilRetConvert(code); }

}  // namespace

MassStorageRoots MassStorage_Internal_SetRoots(const MassStorageRoots* roots) {
    const MassStorageRoots previous = g_roots;
    g_roots = roots != nullptr ? *roots : MassStorageRoots{kScsiDevicesDir, kDevDir};
    return previous;
}

MassStorageNodeOps MassStorage_Internal_SetNodeOps(const MassStorageNodeOps* ops) {
    const MassStorageNodeOps previous = g_nodeOps;
    g_nodeOps = ops != nullptr ? *ops : kRealNodeOps;
    return previous;
}

extern "C" {

uint32_t MassStorage_Inner_GetFileValue(const char* directory, const char* fileName, char* value,
                                        size_t valueSize) {
    if (directory == nullptr || fileName == nullptr || value == nullptr || valueSize == 0) return DEVIO_ARGUMENTBAD;
    const std::string path = std::string(directory) + "/" + fileName;
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return DEVIO_ENUM_FAIL;
    const size_t maxRead = valueSize > INT_MAX ? INT_MAX : valueSize;
    char* got = std::fgets(value, static_cast<int>(maxRead), f);
    std::fclose(f);
    if (got == nullptr) {
        value[0] = '\0';
        return DEVIO_ENUM_FAIL;
    }
    const size_t n = std::strcspn(value, "\n");
    value[n] = '\0';
    return DEVIO_OK;
}

uint32_t MassStorage_Inner_get_dev_node(const char* classDirectory, int kind, char* outPath, size_t pathSize) {
    if (classDirectory == nullptr || outPath == nullptr || pathSize == 0) return DEVIO_ARGUMENTBAD;
    std::vector<DevNodeRecord> nodes;
    try {
        std::vector<std::string> names;
        if (!listDirectory(g_roots.dev, names)) return DEVIO_ENUM_FAIL;
        for (const std::string& name : names) {
            DevNodeRecord r;
            r.path = std::string(g_roots.dev) + "/" + name;
            struct stat st;
            if (lstat(r.path.c_str(), &st) != 0) continue;
            if (S_ISBLK(st.st_mode))
                r.kind = kKindBlock;
            else if (S_ISCHR(st.st_mode))
                r.kind = kKindChar;
            else
                continue;
            r.major = major(st.st_rdev);
            r.minor = minor(st.st_rdev);
            r.mtime = st.st_mtim;
            nodes.push_back(std::move(r));
        }
    } catch (const std::bad_alloc&) {
        return DEVIO_HOST_MEMORY;
    }

    char text[64];
    if (MassStorage_Inner_GetFileValue(classDirectory, "dev", text, sizeof text) != DEVIO_OK) return DEVIO_ENUM_FAIL;
    unsigned int wantMajor = 0, wantMinor = 0;
    if (std::sscanf(text, "%u:%u", &wantMajor, &wantMinor) != 2) return DEVIO_ENUM_FAIL;

    // Records were met newest-first in the original list order; walk them
    // that way and keep the first match unless a later one is strictly newer.
    const DevNodeRecord* kept = nullptr;
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        if (it->kind != kind || it->major != wantMajor || it->minor != wantMinor) continue;
        if (kept == nullptr || newer(it->mtime, kept->mtime)) kept = &*it;
    }
    if (kept == nullptr) return DEVIO_ENUM_FAIL;
    std::snprintf(outPath, pathSize, "%s", kept->path.c_str());
    return DEVIO_OK;
}

uint32_t MassStorage_Inner_IsValidDevice(const char* directory, const char* const* vendorList, size_t vendorCount,
                                         char* ioName, size_t nameSize) {
    if (directory == nullptr || vendorList == nullptr || ioName == nullptr || nameSize == 0) return DEVIO_ARGUMENTBAD;
    try {
        const std::string d = std::string(directory) + "/" + ioName;
        char value[MASSSTORAGE_NAME_LEN];
        uint32_t ret = MassStorage_Inner_GetFileValue(d.c_str(), "type", value, sizeof value);
        if (ret != DEVIO_OK) return ret;
        char* end = nullptr;
        errno = 0;
        const long type = std::strtol(value, &end, 10);
        if (end == value || errno != 0 || (type != 0 && type != 5)) return DEVIO_ENUM_FAIL;

        ret = MassStorage_Inner_GetFileValue(d.c_str(), "vendor", value, sizeof value);
        if (ret != DEVIO_OK) return ret;
        size_t n = std::strlen(value);
        while (n > 0 && value[n - 1] == ' ') value[--n] = '\0';
        bool accepted = false;
        for (size_t i = 0; i < vendorCount && !accepted; ++i)
            accepted = vendorList[i] != nullptr && std::strcmp(value, vendorList[i]) == 0;
        if (!accepted) return DEVIO_ENUM_FAIL;

        NodeKindRecord node;
        if (!MassStorage_Inner_non_sg_scan(d, &node)) return DEVIO_ENUM_FAIL;
        std::string candidate = d + "/" + node.name;
        if (!node.isLink) {
            std::string inner;
            if (!MassStorage_Inner_first_sg_scan(candidate, &inner)) return DEVIO_ENUM_FAIL;
            candidate += "/" + inner;
        }
        std::string classDirectory;
        if (!MassStorage_Inner_if_directory_chdir(candidate, &classDirectory)) return DEVIO_ENUM_FAIL;
        return MassStorage_Inner_get_dev_node(classDirectory.c_str(), node.kind, ioName, nameSize);
    } catch (const std::bad_alloc&) {
        return DEVIO_HOST_MEMORY;
    }
}

#define MASSSTORAGE_VALIDATOR(Name, ...)                                                                 \
    uint32_t MassStorage_Inner_IsValidDevice_##Name(const char* directory, char* ioName, size_t nameSize) { \
        static const char* const vendors[] = {__VA_ARGS__};                                              \
        return MassStorage_Inner_IsValidDevice(directory, vendors, sizeof vendors / sizeof vendors[0], ioName, \
                                               nameSize);                                                 \
    }
MASSSTORAGE_VALIDATOR(Common, "Qwel", "VXRD", "Generic")
MASSSTORAGE_VALIDATOR(Tarn, "Initio", "Tarn")
MASSSTORAGE_VALIDATOR(QFortM314, "Vxrd")
MASSSTORAGE_VALIDATOR(TaxDisk, "VXRD")
MASSSTORAGE_VALIDATOR(TFCard, "VXRD")
#undef MASSSTORAGE_VALIDATOR

uint32_t MassStorage_Inner_EnumDevice_Ex(MassStorage_Validator validator, const _cosDeviceContext* context,
                                         char* list, size_t* ioSize, size_t* outCount) {
    if (validator == nullptr || ioSize == nullptr || outCount == nullptr) return DEVIO_ARGUMENTBAD;
    return MassStorage_Inner_ScanDevice(validator, g_roots.scsiDevices, context, list, ioSize, outCount);
}

uint32_t MassStorage_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle) {
    (void)context;
    if (path == nullptr || path[0] == '\0' || outHandle == nullptr) return DEVIO_ARGUMENTBAD;
    *outHandle = nullptr;
    const int fd = g_nodeOps.open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return DEVIO_CONNECT_FAIL;
    Handle* h = new (std::nothrow) Handle{fd, nullptr};
    if (h == nullptr) {
        g_nodeOps.close(fd);
        return DEVIO_HOST_MEMORY;
    }
    std::string name;
    try {
        name = std::string(kLockPrefix) + path;
    } catch (const std::bad_alloc&) {
        g_nodeOps.close(fd);
        delete h;
        return DEVIO_HOST_MEMORY;
    }
    const uint32_t m = CommUtil_Mutex_Init(name.c_str(), &h->mutex);
    if (m != COMMUTIL_OK) {
        g_nodeOps.close(fd);
        delete h;
        return convertUtil(m);
    }
    *outHandle = h;
    return DEVIO_OK;
}

uint32_t MassStorage_DisConnect_Ex(void* handle, const _cosDeviceContext* context) {
    (void)context;
    if (handle == nullptr) return DEVIO_ARGUMENTBAD;
    Handle* h = static_cast<Handle*>(handle);
    g_nodeOps.close(h->fd);
    CommUtil_Mutex_Destroy(h->mutex);
    delete h;
    return DEVIO_OK;
}

}  // extern "C"

namespace {

// SCSI status bytes (SAM) and the Linux host and driver codes of sg_io_hdr.
constexpr unsigned char kScsiBusy = 0x08;
constexpr unsigned char kScsiTaskSetFull = 0x28;
constexpr unsigned short kDidBusBusy = 0x02;
constexpr unsigned short kDidTimeOut = 0x03;
constexpr unsigned short kDriverMask = 0x0F;
constexpr unsigned short kDriverBusy = 0x01;
constexpr unsigned short kDriverTimeout = 0x06;
constexpr unsigned short kDriverSense = 0x08;
// Sense keys that report a command that completed.
constexpr unsigned char kSenseNoSense = 0x0;
constexpr unsigned char kSenseRecovered = 0x1;

// The sense key of the first `len` bytes of a sense buffer (fixed or
// descriptor format), or -1 when they hold no sense data this code reads.
int senseKey(const unsigned char* sense, size_t len) {
    if (len < 1) return -1;
    switch (sense[0] & 0x7F) {
        case 0x70:
        case 0x71: return len >= 3 ? (sense[2] & 0x0F) : -1;
        case 0x72:
        case 0x73: return len >= 2 ? (sense[1] & 0x0F) : -1;
        default: return -1;
    }
}

// The outcome of a command the ioctl carried out. The kernel reports a
// failure in four places: the SCSI status, the host adapter's code, the
// driver's code, and sense data (which a device may also return with a good
// status); and the data-in bytes actually moved as the residual count. A
// residual outside 0..dataLen is the driver's or adapter's fault: nothing
// is taken from such a command.
uint32_t sgOutcome(const sg_io_hdr_t& hdr, size_t dataLen, size_t* transferred) {
    const unsigned short driver = hdr.driver_status & kDriverMask;
    if (hdr.host_status == kDidTimeOut || driver == kDriverTimeout) return DEVIO_TIMEOUT;
    if (hdr.host_status == kDidBusBusy || driver == kDriverBusy || hdr.status == kScsiBusy ||
        hdr.status == kScsiTaskSetFull)
        return DEVIO_DEV_BUSY;
    if (hdr.status != 0 || hdr.host_status != 0 || (driver != 0 && driver != kDriverSense))
        return DEVIO_COMMUNICATE_FAIL;
    const size_t senseLen = std::min<size_t>(hdr.sb_len_wr, hdr.mx_sb_len);
    if (senseLen > 0 || driver == kDriverSense) {
        const int key = senseKey(hdr.sbp, senseLen);
        if (key != kSenseNoSense && key != kSenseRecovered) return DEVIO_COMMUNICATE_FAIL;
    }
    if ((hdr.info & SG_INFO_CHECK) != 0 && senseLen == 0) return DEVIO_COMMUNICATE_FAIL;
    if (hdr.resid < 0 || static_cast<size_t>(hdr.resid) > dataLen) return DEVIO_RECEIVE_DATA_INVALID;
    *transferred = dataLen - static_cast<size_t>(hdr.resid);
    return DEVIO_OK;
}

// One SG_IO command on the node: the header is built on the stack with a
// private copy of the command block and a 32-byte sense buffer. Data-in goes
// to a private buffer first, so that a failed command leaves the caller's
// buffer as it was; *ioDataLen becomes the bytes the device sent.
uint32_t MassStorage_Inner_SendCommand(Handle* h, int direction, const byte* cdb, size_t cdbLen, byte* data,
                                       size_t* ioDataLen, unsigned int timeoutMs) {
    const size_t dataLen = data != nullptr ? *ioDataLen : 0;
    if (cdbLen > MASSSTORAGE_MAX_CDB) return DEVIO_ARGUMENTBAD;
    if (dataLen > UINT_MAX) return DEVIO_ARGUMENTBAD;
    unsigned char block[MASSSTORAGE_MAX_CDB] = {0};
    unsigned char sense[MASSSTORAGE_SENSE_LEN] = {0};
    if (cdbLen > 0) std::memcpy(block, cdb, cdbLen);
    WipedBuffer in;  // the answer: may hold keys and plaintext
    const bool dataIn = direction == SG_DXFER_FROM_DEV && dataLen > 0;
    if (dataIn) {
        try {
            in.assign(dataLen, 0);
        } catch (const std::bad_alloc&) {
            return DEVIO_HOST_MEMORY;
        }
    }
    sg_io_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.interface_id = 'S';
    hdr.dxfer_direction = direction;
    hdr.cmd_len = static_cast<unsigned char>(cdbLen);
    hdr.cmdp = block;
    hdr.mx_sb_len = static_cast<unsigned char>(sizeof sense);
    hdr.sbp = sense;
    if (dataLen > 0) {
        hdr.dxferp = dataIn ? in.data() : data;
        hdr.dxfer_len = static_cast<unsigned int>(dataLen);
    }
    hdr.timeout = timeoutMs;
    if (g_nodeOps.ioctl(h->fd, SG_IO, &hdr) < 0) return DEVIO_COMMUNICATE_FAIL;
    size_t transferred = 0;
    const uint32_t ret = sgOutcome(hdr, dataLen, &transferred);
    if (ret != DEVIO_OK) return ret;
    if (direction == SG_DXFER_FROM_DEV) {
        if (transferred > 0) std::memcpy(data, in.data(), transferred);
        *ioDataLen = transferred;
    }
    return DEVIO_OK;
}

uint32_t sendLocked(Handle* h, const _deviceContext* control, const byte* in, size_t inLen, byte* out,
                    size_t* ioOutLen) {
    if (control == nullptr) return DEVIO_CALL_NOT_SUPPORTED;
    unsigned int timeout = MASSSTORAGE_DEFAULT_TIMEOUT_MS;
    if (control->timeout.hasTimeout)
        timeout = control->timeout.timeoutMs > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(control->timeout.timeoutMs);
    if (control->mode != DEVCTX_MODE_WRITE && control->mode != DEVCTX_MODE_READ) return DEVIO_CALL_NOT_SUPPORTED;
    if (in == nullptr || inLen < 1) return DEVIO_ARGUMENTBAD;
    const size_t n = in[0];
    // The command block is copied into a 16-byte block: a longer one is
    // refused before anything is copied.
    if (n > MASSSTORAGE_MAX_CDB) return DEVIO_ARGUMENTBAD;
    if (control->mode == DEVCTX_MODE_WRITE) {
        if (inLen < 1 + n) return DEVIO_ARGUMENTBAD;
        byte* data = inLen > 1 + n ? const_cast<byte*>(in + 1 + n) : nullptr;
        size_t dataLen = inLen - 1 - n;
        return MassStorage_Inner_SendCommand(h, SG_DXFER_TO_DEV, in + 1, n, data, &dataLen, timeout);
    }
    if (out == nullptr || ioOutLen == nullptr || inLen != 1 + n) return DEVIO_ARGUMENTBAD;
    return MassStorage_Inner_SendCommand(h, SG_DXFER_FROM_DEV, in + 1, n, out, ioOutLen, timeout);
}

}  // namespace

extern "C" {

uint32_t MassStorage_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLen,
                                byte* out, size_t* ioOutLen) {
    if (handle == nullptr) return DEVIO_ARGUMENTBAD;
    Handle* h = static_cast<Handle*>(handle);
    const uint32_t l = CommUtil_Mutex_Lock(h->mutex);
    if (l != COMMUTIL_OK) return convertUtil(l);
    const uint32_t ret = sendLocked(h, control, in, inLen, out, ioOutLen);
    CommUtil_Mutex_Unlock(h->mutex);
    return ret;
}

uint32_t MassStorage_Reset_Ex(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLen) {
    (void)handle;
    (void)control;
    (void)out;
    (void)ioOutLen;
    return DEVIO_OK;
}

// --- The rows ---------------------------------------------------------------

#define MASSSTORAGE_ROW(Name, Validator, FuncList)                                                              \
    uint32_t MassStorage_EnumDevice##Name##_Ex(const _cosDeviceContext* context, char* list, size_t* ioSize,   \
                                               size_t* outCount) {                                             \
        return MassStorage_Inner_EnumDevice_Ex(MassStorage_Inner_IsValidDevice_##Validator, context, list, ioSize, \
                                               outCount);                                                      \
    }                                                                                                          \
    const _deviceFuncList FuncList = {MassStorage_EnumDevice##Name##_Ex, MassStorage_Connect_Ex,              \
                                      MassStorage_DisConnect_Ex, MassStorage_SendCmd_Ex, MassStorage_Reset_Ex};

MASSSTORAGE_ROW(, Common, g_MassStorage_FuncList)
MASSSTORAGE_ROW(_3639, Tarn, g_MassTarn3639_FuncList)
MASSSTORAGE_ROW(_3861, Tarn, g_MassTarn3861_FuncList)
MASSSTORAGE_ROW(_261, Tarn, g_MassTarn261_FuncList)
MASSSTORAGE_ROW(_KPWEDisk, Common, g_MassKPWEDisk_FuncList)
MASSSTORAGE_ROW(_BlockDisk, Common, g_MassBlockDisk_FuncList)
MASSSTORAGE_ROW(_BeltuDisk1, Common, g_MassBeltuDisk1_FuncList)
MASSSTORAGE_ROW(_BeltuDisk2, Common, g_MassBeltuDisk2_FuncList)
MASSSTORAGE_ROW(_BeltuDisk3, Common, g_MassBeltuDisk3_FuncList)
MASSSTORAGE_ROW(_FPDisk_TestCOS, Common, g_MassFPDisk_TestCOS_FuncList)
MASSSTORAGE_ROW(_QFortM314, QFortM314, g_MassQFortM314_FuncList)
MASSSTORAGE_ROW(_TFCard, TFCard, g_MassTFCard_FuncList)
MASSSTORAGE_ROW(_StrovaDisk, Common, g_MassStrovaDisk_FuncList)
MASSSTORAGE_ROW(_TaxDisk, TaxDisk, g_MassTaxDisk_FuncList)
MASSSTORAGE_ROW(_Block2Disk, Common, g_MassBlock2Disk_FuncList)
MASSSTORAGE_ROW(_VXDisk, Common, g_MassVXDisk_FuncList)
#undef MASSSTORAGE_ROW

}  // extern "C"
