/*
 * Stands in for open, close and the SG_IO ioctl of the mass-storage transport. Everything is kept
 * in one process-wide SeamState under a single mutex. seamOpen() maps an attached path to a new
 * descriptor, and seamIoctl() records each sg_io_hdr and applies queued errno failures. It then
 * checks the header as the kernel would, runs the command on the target and fills in the reply
 * fields, applying any queued header edit last. The ScsiSgSeam object installs these operations,
 * configures the state and reads back the records.
 */
#include "ScsiSgSeam.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "MassStorageInternal.h"

namespace scsiemu {

namespace {

constexpr int kFirstFd = 7000;  // far above the descriptors a test process holds

struct SeamState {
    std::mutex mutex;
    bool installed = false;
    MassStorageNodeOps previous{};
    std::map<std::string, ScsiTargetEmulator*> nodes;
    std::map<int, ScsiTargetEmulator*> fds;
    int nextFd = kFirstFd;
    std::deque<int> ioctlFailures;
    std::deque<ScsiSgSeam::HeaderEdit> edits;
    std::vector<SgHeaderSeen> headers;
    std::vector<std::string> opened;
    int lastFlags = -1;
};

// The state is allocated once and never freed, so it stays reachable from the seam operations for
// the whole process.
SeamState& state() {
    static SeamState* s = new SeamState;
    return *s;
}

// Only attached paths open, and a null path is looked up as an empty string. Descriptors count up
// from kFirstFd and are never reused within the process.
int seamOpen(const char* path, int flags) {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.nodes.find(path != nullptr ? path : "");
    if (it == s.nodes.end()) {
        errno = ENOENT;
        return -1;
    }
    s.opened.push_back(path);
    s.lastFlags = flags;
    const int fd = s.nextFd++;
    s.fds[fd] = it->second;
    return fd;
}

int seamClose(int fd) {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Closing an unknown or already closed descriptor fails with EBADF.
    if (s.fds.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int seamIoctl(int fd, unsigned long request, void* arg) {
    SeamState& s = state();
    ScsiTargetEmulator* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.fds.find(fd);
        if (it == s.fds.end()) {
            errno = EBADF;
            return -1;
        }
        target = it->second;
        // Requests other than SG_IO fail with ENOTTY and are not recorded. An unknown descriptor
        // has already failed with EBADF.
        if (request != SG_IO || arg == nullptr) {
            errno = ENOTTY;
            return -1;
        }
        sg_io_hdr_t* hdr = static_cast<sg_io_hdr_t*>(arg);
        SgHeaderSeen seen;
        seen.interfaceId = hdr->interface_id;
        seen.direction = hdr->dxfer_direction;
        seen.cmdLen = hdr->cmd_len;
        if (hdr->cmdp != nullptr) seen.cdb.assign(hdr->cmdp, hdr->cmdp + hdr->cmd_len);
        seen.mxSbLen = hdr->mx_sb_len;
        seen.senseBuffer = hdr->sbp != nullptr;
        seen.dataPointer = hdr->dxferp != nullptr;
        seen.dxferLen = hdr->dxfer_len;
        seen.timeout = hdr->timeout;
        seen.flags = hdr->flags;
        seen.iovecCount = hdr->iovec_count;
        // Each SG_IO header is recorded before the queued failures and the validity checks.
        // headers() therefore also lists calls that then failed.
        s.headers.push_back(seen);
        if (!s.ioctlFailures.empty()) {
            errno = s.ioctlFailures.front();
            s.ioctlFailures.pop_front();
            return -1;
        }
    }
    // The lock is released here, so the checks, the target call and the reply fields run outside
    // the seam's lock.
    sg_io_hdr_t* hdr = static_cast<sg_io_hdr_t*>(arg);
    // What the kernel refuses before the device sees anything.
    if (hdr->interface_id != 'S' || hdr->cmdp == nullptr || hdr->cmd_len < 1 || hdr->cmd_len > 16 ||
        (hdr->dxfer_len > 0 && hdr->dxferp == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    ScsiCommand c;
    c.cdb.assign(hdr->cmdp, hdr->cmdp + hdr->cmd_len);
    unsigned char* data = static_cast<unsigned char*>(hdr->dxferp);
    // Only ToDevice copies the host's buffer. FromDevice passes the length asked for, and any
    // other direction value fails with EINVAL.
    switch (hdr->dxfer_direction) {
        case SG_DXFER_TO_DEV:
            c.dir = DataDir::ToDevice;
            if (data != nullptr) c.dataOut.assign(data, data + hdr->dxfer_len);
            break;
        case SG_DXFER_FROM_DEV:
            c.dir = DataDir::FromDevice;
            c.dataInLen = hdr->dxfer_len;
            break;
        case SG_DXFER_NONE:
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    const ScsiReply r = target->execute(c);
    hdr->status = r.status;
    // For example, CHECK CONDITION 0x02 gives a masked status of 0x01.
    hdr->masked_status = static_cast<unsigned char>((r.status >> 1) & 0x7F);
    hdr->host_status = r.phaseError ? 0x07 : 0;  // DID_ERROR
    hdr->driver_status = r.status == kStatusCheckCondition ? 0x08 : 0;  // DRIVER_SENSE
    hdr->sb_len_wr = 0;
    if (r.status == kStatusCheckCondition && hdr->sbp != nullptr) {
        // Sense bytes are copied up to mx_sb_len. An 18-byte sense with mx_sb_len 32 writes 18
        // bytes; with 16 it writes 16.
        const size_t n = std::min<size_t>(r.sense.size(), hdr->mx_sb_len);
        std::memcpy(hdr->sbp, r.sense.data(), n);
        hdr->sb_len_wr = static_cast<unsigned char>(n);
    }
    // The checks above ensure data is non-null whenever dxfer_len is above zero. A ToDevice
    // command therefore moves its whole buffer and gets resid 0, and a command with no data
    // direction gets resid equal to dxfer_len. For FromDevice, asking 512 and receiving 36 gives
    // resid 476.
    size_t moved = c.dir == DataDir::ToDevice ? c.dataOut.size() : 0;
    if (c.dir == DataDir::FromDevice && data != nullptr) {
        moved = std::min<size_t>(r.dataIn.size(), hdr->dxfer_len);
        if (moved > 0) std::memcpy(data, r.dataIn.data(), moved);
    }
    hdr->resid = static_cast<int>(hdr->dxfer_len - moved);
    hdr->duration = 1;
    // The check bit is set for any status other than GOOD, or for a phase error.
    hdr->info = (r.status != kStatusGood || r.phaseError) ? SG_INFO_CHECK : SG_INFO_OK;
    // The edit is taken under the lock but runs outside it, after every field is set, so it can
    // overwrite any of them.
    ScsiSgSeam::HeaderEdit edit;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.edits.empty()) {
            edit = std::move(s.edits.front());
            s.edits.pop_front();
        }
    }
    if (edit) edit(*hdr);
    return 0;
}

const MassStorageNodeOps kSeamOps = {seamOpen, seamClose, seamIoctl};

}  // namespace

// A second live seam throws logic_error. The node operations returned by the install are kept so
// the destructor can put them back.
ScsiSgSeam::ScsiSgSeam() {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.installed) throw std::logic_error("one ScsiSgSeam at a time");
    s.installed = true;
    s.previous = MassStorage_Internal_SetNodeOps(&kSeamOps);
    s.nodes.clear();
    s.fds.clear();
    s.ioctlFailures.clear();
    s.edits.clear();
    s.headers.clear();
    s.opened.clear();
    s.lastFlags = -1;
}

// Restores the saved operations first, then drops paths, descriptors and pending edits.
ScsiSgSeam::~ScsiSgSeam() {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    MassStorage_Internal_SetNodeOps(&s.previous);
    s.installed = false;
    s.edits.clear();
    s.nodes.clear();
    s.fds.clear();
}

void ScsiSgSeam::attach(const std::string& nodePath, ScsiTargetEmulator& target) {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Attaching a path again replaces its target.
    s.nodes[nodePath] = &target;
}

void ScsiSgSeam::failIoctlNext(int err, unsigned count) {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Appends `count` copies of `err` to a FIFO. For example, (EIO, 2) followed by (EBUSY, 1)
    // fails the next three ioctls with EIO, EIO, EBUSY; a count of 0 adds nothing.
    s.ioctlFailures.insert(s.ioctlFailures.end(), count, err);
}

void ScsiSgSeam::editNextAnswer(HeaderEdit edit) {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.edits.push_back(std::move(edit));
}

std::vector<SgHeaderSeen> ScsiSgSeam::headers() const {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.headers;
}

std::vector<std::string> ScsiSgSeam::opened() const {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.opened;
}

unsigned ScsiSgSeam::openDescriptors() const {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<unsigned>(s.fds.size());
}

int ScsiSgSeam::lastOpenFlags() const {
    SeamState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastFlags;
}

}  // namespace scsiemu
