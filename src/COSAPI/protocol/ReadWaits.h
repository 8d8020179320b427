// How long a read may wait, one row per road: each binding's exchanges, and
// the threaded fingerprint workers' reads on the two bindings they use. The
// bindings take their time-outs from here, so this table is the one place
// that says them.
//
// What bounds a wait (ReadBound):
//   Caller     the caller's time-out; when the caller gives none (or 0), the
//              row's. The caller's operation bounds the wait (a poll, an
//              image capture, a start command each carry their own).
//   Fixed      the call parameters' time-out when they name one, else the
//              row's; the caller's context is not used.
//   Transport  the caller's time-out; when the caller gives none, the
//              transport's own bound, which the row names (the binding hands
//              the caller's context on). No transport turns "none" or 0 into
//              an unlimited wait.
//   Cancel     a read that waits for a finger, for as long as the user needs:
//              no clock ends it. Each wait lasts the row's time-out (or the
//              worker's own); a wait that ends with nothing read is made
//              again while no cancel is out. Once a cancel is out, each
//              answer still owed gets one wait more (the cancel makes the
//              device answer), so a device that never answers cannot hold
//              the operation's end for ever.
//
// Reads that wait for a finger, and what bounds each:
//   - the threaded fingerprint workers (FPAPI_MOCAdvModule, FPAPI_SKFAdvKey)
//     on vendor-class USB and on the serial line: the worker rows, Cancel:
//     the worker follows the operation until the device answers, and the
//     caller (or the end of the connection) cancels it;
//   - the polling fingerprint classes (match-on-chip rows, HID and SKF key
//     fingers, sensor modules, disks): each poll, start and image capture is
//     one exchange of the binding's road with the class's own time-out (or
//     the row's), the caller's polls bound the operation: Caller or
//     Transport rows;
//   - the interrupt read before an answer (vendor-class identity-table
//     modules) is part of the answer read of its road.
//
// Tests run the clock faster through ReadWaits_Internal_SetClockDivisor:
// every row's time-out is divided, the rules stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "DeviceIo.h"

enum class ReadRoad : uint8_t {
    VendorClass,        // BaseAPIEx_WBFKey: commands and their answers
    VendorClassWorker,  // BaseAPIEx_WBFKey: the threaded workers' reads
    SerialLine,         // BaseAPIEx_SerialFPModule, _SerialLockFPModule, _SerialSimple, _SerialWDL
    SerialLineWorker,   // BaseAPIEx_SerialFPModule: the threaded workers' reads
    HidReports,         // BaseAPIEx_HIDKey: keys, readers, HID modules and loaders
    HidEWallet,         // BaseAPIEx_HIDEWallet
    SpiKeyHunt,         // BaseAPIEx_SPIKey: the hunt for the answer header
    Ccid,               // BaseAPIEx_CCIDKey
    Disk,               // BaseAPIEx_DiskBlock and its kin, QFort, simple disk, RUvod
    Count
};

enum class ReadBound : uint8_t { Caller, Fixed, Transport, Cancel };

struct ReadWaitRow {
    ReadRoad road;
    const char* name;
    ReadBound bound;
    uint64_t ms;  // the row's time-out (Transport: the transport's own bound, for each read)
};

namespace ReadWaits {

// In ReadRoad order.
inline constexpr ReadWaitRow kRows[] = {
    {ReadRoad::VendorClass, "vendor-class USB", ReadBound::Caller, 30000},
    {ReadRoad::VendorClassWorker, "vendor-class USB, threaded worker", ReadBound::Cancel, 30000},
    {ReadRoad::SerialLine, "serial line (5 s and 20 bit times a byte)", ReadBound::Transport, 5000},
    {ReadRoad::SerialLineWorker, "serial line, threaded worker", ReadBound::Cancel, 5000},
    {ReadRoad::HidReports, "HID reports", ReadBound::Caller, 30000},
    {ReadRoad::HidEWallet, "HID e-wallet", ReadBound::Fixed, 30000},
    {ReadRoad::SpiKeyHunt, "SPI-bridge key, answer header hunt", ReadBound::Fixed, 10000},
    {ReadRoad::Ccid, "CCID (each transfer; the card's time extensions renew it)", ReadBound::Transport, 30000},
    {ReadRoad::Disk, "SCSI generic and Bulk-Only disks", ReadBound::Transport, 60000},
};
inline constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);
static_assert(kRowCount == static_cast<size_t>(ReadRoad::Count), "one row per road");

constexpr bool rowsInRoadOrder(size_t i = 0) {
    return i == kRowCount || (static_cast<size_t>(kRows[i].road) == i && kRows[i].ms != 0 && rowsInRoadOrder(i + 1));
}
static_assert(rowsInRoadOrder(), "rows in road order, each with a time-out");

constexpr const ReadWaitRow& row(ReadRoad road) { return kRows[static_cast<size_t>(road)]; }

// The row's time-out on the clock in force (never 0).
uint64_t ms(ReadRoad road);
// A time-out given by a caller or a parameter record (0: none) or else the
// row's.
uint64_t msOr(ReadRoad road, uint64_t given);
// Puts the road's time-out into a transfer context made from the caller's.
// `paramMs` is the call parameters' time-out (0: none). Caller and Cancel:
// the context's own when it gives one (not 0), else paramMs, else the
// row's; Fixed: paramMs, else the row's; Transport: the context as it is.
void apply(ReadRoad road, _deviceContext* dc, uint64_t paramMs = 0);

// A time-out a device class gives one command of its own (a family rule's,
// a self-test check's, a lock module's version read, a match-on-chip
// operation's that its family row sets), in place of the caller's: `ms` as
// shipped, times the tests' stretch (see below).
uint64_t ownMs(uint64_t ms);

}  // namespace ReadWaits

// Asked by a read on a Cancel road after a wait that ended with nothing
// read: true makes the read wait again.
using ReadWaitOn = std::function<bool()>;

// The waits of one read on a Cancel road. A wait that the transport ends
// with a time-out in less than half its time did not wait: a line that
// cannot be waited on would be read in a busy loop, so after
// MAX_SHORT_WAITS such waits in a row the read ends with the time-out.
// Each wait is timed on the monotonic clock, which a busy machine can only
// make a wait look longer on, never shorter: a wait that did wait is never
// taken for a short one, and a short one taken for long (its thread was
// kept off the processor half the time-out) is one wait more, not a busy
// loop.
class ReadWaitRun {
public:
    static constexpr unsigned MAX_SHORT_WAITS = 3;
    explicit ReadWaitRun(uint64_t waitMs) : m_waitMs(waitMs) {}
    // A wait starts.
    void start();
    // A wait ran out with nothing read: true to wait again (waitOn() asked).
    bool again(const ReadWaitOn& waitOn);
    // Milliseconds since the last start().
    uint64_t elapsedMs() const;

private:
    uint64_t m_waitMs;
    uint64_t m_startMs = 0;
    unsigned m_shortWaits = 0;
};

// Test hook: every row's time-out is divided by `divisor` (1: as shipped; 0
// is taken as 1). Not thread-safe against running reads.
void ReadWaits_Internal_SetClockDivisor(uint32_t divisor);

// Test hook: the clock (milliseconds) a read on a Cancel road times its
// waits with, in place of the monotonic clock (nullptr: the monotonic clock,
// as shipped). A test whose waits must be short or long whatever the load
// moves it itself. Returns the clock before (nullptr for the monotonic one).
using ReadWaitClock = uint64_t (*)();
ReadWaitClock ReadWaits_Internal_SetWaitClock(ReadWaitClock clock);

// Test hook (never set by shipped code): every class's own command time-out
// (ReadWaits::ownMs) is multiplied by `factor` (1: as shipped; 0 is taken as
// 1). A test whose emulated device answers on a line served by one of the
// test's own threads gives such commands a bound that only ends a failing
// wait: a loaded machine may run that thread later than the class's
// time-out, and the command would go out again. Returns the factor before.
uint32_t ReadWaits_Internal_SetOwnTimeoutScale(uint32_t factor);
