// Puts a fingerprint-module emulator behind the DeviceIo dispatch table as a
// user device type (fast tests without USB). The seam implements the five
// _deviceFuncList operations: EnumDevice lists the attached emulators' paths,
// Connect opens one by path, SendCmd moves bytes by transfer mode (1 write,
// 2 read, 4 interrupt read, anything else write then read), DisConnect and
// Reset do nothing else.
//
// Beyond the module's own faults (FaultSwitches) the seam can script
// transport failures and records every transfer, so tests can see what went
// over the "wire" and in which order.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "DeviceIo.h"
#include "FpModuleEmulator.h"

namespace fpemu {

struct TransferRecord {
    uint32_t mode = 0;          // 1 write, 2 read, 4 interrupt read, 0 write then read
    Bytes written;              // bytes the host wrote (modes 1 and 0)
    Bytes read;                 // bytes handed to the host (modes 2, 4 and 0)
    uint32_t result = 0;        // DeviceIo code returned
    uint64_t timeoutMs = 0;     // the context's time-out (0: none given)
    uint32_t specialOp = 0;
    std::thread::id thread;     // caller's thread
};

class DeviceIoSeam {
public:
    // Registers `deviceType` (32-127) with DeviceIo_AddUserDeviceType and
    // attaches `emu` under `path`. The emulator must outlive the seam.
    DeviceIoSeam(uint32_t deviceType, const std::string& path, FpModuleEmulator& emu);
    ~DeviceIoSeam();
    DeviceIoSeam(const DeviceIoSeam&) = delete;
    DeviceIoSeam& operator=(const DeviceIoSeam&) = delete;

    uint32_t registrationResult() const { return m_regResult; }
    _COSAPI_ENUM_ELEMENT element() const;  // type + path, ready for DeviceIo_Connect_Ex

    // The next reads (mode 2) / writes (mode 1) fail with these DeviceIo
    // codes without touching the emulator, one code per transfer.
    void failReads(std::initializer_list<uint32_t> codes);
    void failWrites(std::initializer_list<uint32_t> codes);
    // Read wait when the host's context carries no time-out (the real
    // transport would wait forever; a test must not).
    void setDefaultReadTimeoutMs(uint32_t ms);
    // No read waits longer than `ms`, whatever time-out the host asked for
    // (0: no cap). The emulated module answers at once or not at all, so a
    // cap only makes a lost answer cost less time.
    void setReadWaitCapMs(uint32_t ms);
    // Reads take exactly the length asked for from the answer bytes as they
    // come, as on a serial line (off: each read takes one whole answer unit).
    void setStreamReads(bool on);
    // Pause inside every write, to widen the window for interleaving.
    void setWriteDelayUs(uint32_t us);
    // Unplug: every transfer fails with 0x80000003 until plugged back.
    void setUnplugged(bool unplugged);

    std::vector<TransferRecord> transfers() const;
    void clearTransfers();
    // The time the reads spent waiting in vain: the sum of the time-outs of
    // every read that ended with the time-out (scripted ones included).
    // Never reset: a clock that moves only as the host's reads wait.
    uint64_t timedOutMs() const;

    static const _deviceFuncList& funcList();

private:
    uint32_t m_type;
    std::string m_path;
    uint32_t m_regResult;
};

}  // namespace fpemu
