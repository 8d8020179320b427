// Loader personality of the emulated module: what the module speaks after it
// restarted into its firmware loader (FD), on the same wire.
//
//   - Script loader: every tag-frame payload is one script line. In strict
//     mode (the default) a line must be a module frame (EF 01 FF FF 00, flag
//     0, length, body, CRC-16) whose body is a loader command: 51 + data
//     (appended to the image) or 52 (finish: the new firmware starts). A line
//     that is no such frame is refused with status FC. Each line is answered
//     with a module frame holding the status byte only. Without strict mode
//     every line is taken as it is and answered 00.
//   - Binary loader: APDUs (CLA INS P1 P2, two-byte Lc/Le): 30 serial number,
//     31 version, 32 00 begin, 32 01 block (4096 bytes + BE16 wrapping sum,
//     checked), 32 02 end, 33 finish (the new firmware starts), 4F clear.
//     Answers: data + status word (9000 success, 6A80 bad data, 6985 out of
//     order, 6D00 unknown instruction).
//
// A block or a line can be made to fail (failBlock / failLine). When the new
// firmware starts, the module comes back as an application module whose
// version (A1 bytes 0-3) is the first four bytes of the image it took, and
// onBackToApp runs.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FpDeviceMgmtCommands.h"
#include "FpModuleEmulator.h"

namespace fpemu {

enum class LoaderKind { Script, Binary };

constexpr uint8_t kLoaderLineData = 0x51;
constexpr uint8_t kLoaderLineFinish = 0x52;
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwBadData = 0x6A80;
constexpr uint16_t kSwOrder = 0x6985;
constexpr uint16_t kSwUnknownIns = 0x6D00;
constexpr size_t kLoaderBlockSize = 4096;

struct LoaderApdu {
    uint8_t ins = 0;
    uint8_t p1 = 0;
    size_t dataLen = 0;
};

struct LoaderState {
    LoaderKind kind = LoaderKind::Binary;
    bool active = false;      // the module runs its loader
    bool strictLines = true;  // script: lines must be loader module frames
    Bytes serial = {0x4C, 0x44, 0x52, 0x2D, 0x53, 0x4E, 0x2D, 0x30, 0x31};  // "LDR-SN-01"
    Bytes version = {0x02, 0x00, 0x00, 0x05};

    // Faults: the n-th block / line (0-based) is refused with this word / status.
    std::optional<unsigned> failBlock;
    uint16_t failBlockSw = kSwBadData;
    std::optional<unsigned> failLine;
    uint8_t failLineStatus = kStatusRefused;

    // What came in.
    std::vector<Bytes> lines;        // script lines as sent
    std::vector<LoaderApdu> apdus;   // binary commands in order
    Bytes image;                     // the image taken (blocks with their fill, or script data)
    unsigned blocks = 0;
    unsigned badSums = 0;
    bool begun = false;
    bool ended = false;
    unsigned finishes = 0;           // times the new firmware started
    unsigned clears = 0;

    // Called under the emulator's lock when the new firmware starts.
    std::function<void()> onBackToApp;
};

class LoaderModule {
public:
    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_state);
    }
    LoaderState snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }

private:
    friend struct LoaderHandlers;
    mutable std::mutex m_mutex;
    LoaderState m_state;
};

// Installs the loader personality over a module whose device-management group
// is `mgmt`: an accepted FD switches the loader on (after the group's own
// onRestart, which stays the test's), the start of the new firmware switches
// it off again. `kind` says which loader the module has.
std::shared_ptr<LoaderModule> installLoader(FpModuleEmulator& emu, const std::shared_ptr<DeviceMgmtModule>& mgmt,
                                            LoaderKind kind);

// Test images: a script of loader lines carrying `image` in pieces of at most
// `chunk` bytes, then the finish line (CR LF line ends when crlf).
Bytes loaderScript(const Bytes& image, size_t chunk = 256, bool crlf = false);
// One loader line (module frame) as hex text, without line end.
std::string loaderLine(uint8_t cmd, const Bytes& data);

}  // namespace fpemu
