// Puts a SCSI target behind the umockdev USB harness as a Bulk-Only
// mass-storage interface (class 08, subclass 06, protocol 50): a 31-byte
// command block wrapper on bulk OUT starts a command, the data phase follows
// in the wrapper's direction, and a 13-byte command status wrapper ends it on
// bulk IN. Each IN transfer gets one unit (the data, then the status), so the
// host sees a short packet at the end of each.
//
// Target faults map to the wire: CHECK CONDITION -> status 1 (the data phase
// padded to the length asked for), phase error -> status 2, a short data
// phase, a wrong status tag. stallNext() stalls the next transfers of an
// endpoint at the harness.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ScsiTargetEmulator.h"
#include "harness/UsbEmulation.h"

namespace scsiemu {

// Interface 0: class 08/06/50, bulk OUT 0x02 and bulk IN 0x81; the kernel's
// storage driver bound unless told otherwise.
usbemu::UsbDeviceDesc bulkOnlyUsbDesc(uint16_t vendorId, uint16_t productId, bool storageDriverBound = true);

// One wrapper as the host sent it.
struct CbwSeen {
    Bytes raw;  // the 31 bytes
    uint32_t tag = 0;
    uint32_t dataLength = 0;
    uint8_t flags = 0;
    uint8_t lun = 0;
    Bytes block;
};

class ScsiBotUsbPeer : public usbemu::UsbBytePeer {
public:
    explicit ScsiBotUsbPeer(ScsiTargetEmulator& target, uint8_t outEp = 0x02, uint8_t inEp = 0x81);

    void attach(usbemu::EmulatedUsbDevice& device);
    // The next `count` transfers on endpoint `ep` stall.
    void stallNext(uint8_t ep, unsigned count);
    // The next command's data-in bytes and status wrapper are edited by
    // `edit` before they go out (a device that pads its data and reports a
    // residue, or sends a damaged wrapper).
    using ReplyEdit = std::function<void(Bytes& dataIn, Bytes& csw)>;
    void editNextReply(ReplyEdit edit);

    void hostWrote(uint8_t ep, const uint8_t* data, size_t n) override;
    size_t hostRead(uint8_t ep, uint8_t* buf, size_t max) override;
    void reset() override;

    std::vector<CbwSeen> wrappers() const;
    Bytes dataReceived() const;  // data-out bytes of all commands

private:
    void finishCommand();  // caller holds m_mutex

    ScsiTargetEmulator& m_target;
    const uint8_t m_outEp;
    const uint8_t m_inEp;
    usbemu::EmulatedUsbDevice* m_device = nullptr;
    mutable std::mutex m_mutex;
    bool m_inDataOut = false;
    CbwSeen m_current;
    Bytes m_dataOut;
    Bytes m_allDataOut;
    std::deque<Bytes> m_inUnits;
    std::deque<ReplyEdit> m_edits;
    std::vector<CbwSeen> m_wrappers;
};

}  // namespace scsiemu
