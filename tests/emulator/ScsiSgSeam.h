// Puts SCSI targets behind the SCSI generic transport's node seam: an open
// of an attached node path gives a descriptor of the seam (no real node is
// ever opened; an unknown path fails with ENOENT), and an SG_IO ioctl on it
// is answered by the target from the sg_io_hdr record, as the kernel's SCSI
// generic driver would (status, masked status, info with its check bit,
// sense bytes, residual count). Every header the seam sees is recorded.
//
// One seam at a time (it installs itself on construction and restores the
// previous node operations on destruction).
#pragma once

#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ScsiTargetEmulator.h"

namespace scsiemu {

// The fields of one sg_io_hdr as the host filled it.
struct SgHeaderSeen {
    int interfaceId = 0;
    int direction = 0;
    unsigned cmdLen = 0;
    Bytes cdb;
    unsigned mxSbLen = 0;
    bool senseBuffer = false;
    bool dataPointer = false;
    unsigned dxferLen = 0;
    unsigned timeout = 0;
    unsigned flags = 0;
    int iovecCount = 0;
};

class ScsiSgSeam {
public:
    ScsiSgSeam();
    ~ScsiSgSeam();
    ScsiSgSeam(const ScsiSgSeam&) = delete;
    ScsiSgSeam& operator=(const ScsiSgSeam&) = delete;

    // Serves `nodePath` with `target` (which must outlive the seam).
    void attach(const std::string& nodePath, ScsiTargetEmulator& target);
    // The next `count` SG_IO ioctls fail with errno `err`.
    void failIoctlNext(int err, unsigned count = 1);
    // The next answer's header (and data-in buffer) is edited by `edit`
    // after the target answered: a host adapter or driver that reports what
    // the target did not (a time-out, a residual count, sense data).
    using HeaderEdit = std::function<void(sg_io_hdr_t& hdr)>;
    void editNextAnswer(HeaderEdit edit);

    std::vector<SgHeaderSeen> headers() const;
    std::vector<std::string> opened() const;  // node paths opened, in order
    unsigned openDescriptors() const;          // opened and not yet closed
    int lastOpenFlags() const;
};

}  // namespace scsiemu
