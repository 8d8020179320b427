/*
 * Connects DeviceIo's user-device-type dispatch to fingerprint-module emulators. Each DeviceIoSeam
 * stores an Attached record under its path in a process-wide registry, and the seam functions in
 * kFuncs look that record up by path on every call. seamSend routes each transfer by the context's
 * mode to doWrite or doRead. These read scripted failures and settings under the registry mutex,
 * then call the emulator's hostWrite or hostRead outside it, and each transfer that finds its
 * record ends as a TransferRecord in that record's log. The setters and queries reach the same
 * record through withAttached.
 */
#include "FpModuleDeviceIoAdapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace fpemu {

namespace {

// All fields are used under the registry mutex, except stream and the emulator calls, which are
// guarded by streamMutex or not locked at all.
struct Attached {
    FpModuleEmulator* emu = nullptr;
    std::deque<uint32_t> readFailures;
    std::deque<uint32_t> writeFailures;
    uint32_t defaultReadTimeoutMs = 5000;
    uint32_t readWaitCapMs = 0;  // 0: none
    uint32_t writeDelayUs = 0;
    bool unplugged = false;
    bool streamReads = false;
    std::mutex streamMutex;  // one stream read at a time
    Bytes stream;            // answer bytes not yet read (stream reads)
    std::vector<TransferRecord> log;
    uint64_t timedOutMs = 0;  // see DeviceIoSeam::timedOutMs
};

// Path -> attached emulator. Handles hold the path only, so a handle whose
// emulator was detached fails cleanly instead of dangling.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Attached>> byPath;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: handles may outlive static teardown
    return *r;
}

// Returns a shared_ptr, so the record stays usable for the whole transfer even if the seam erases
// its path meanwhile.
std::shared_ptr<Attached> find(const std::string& path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byPath.find(path);
    return it == r.byPath.end() ? nullptr : it->second;
}

struct SeamHandle {
    std::string path;
};

constexpr uint32_t kArg = 0x80000002;
constexpr uint32_t kComm = 0x80000003;
constexpr uint32_t kBufferTooSmall = 0x80000006;
constexpr uint32_t kTimeout = 0x80000013;

// Lists each plugged path ending in NUL, then one more NUL: paths a and b give "a\0b\0\0", five
// bytes. With none, the list needs 0 bytes. A null buffer only asks for the size.
uint32_t seamEnum(const _cosDeviceContext*, char* buffer, size_t* ioLength, size_t* outCount) {
    if (ioLength == nullptr || outCount == nullptr) return kArg;
    std::string all;
    size_t count = 0;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& kv : r.byPath) {
            if (kv.second->unplugged) continue;
            all += kv.first;
            all.push_back('\0');
            ++count;
        }
    }
    if (count > 0) all.push_back('\0');
    const size_t need = all.size();
    *outCount = count;
    if (buffer == nullptr) {
        *ioLength = need;
        return 0;
    }
    // A buffer that is too short gets nothing copied, but the needed length and the count are
    // still reported.
    if (*ioLength < need) {
        *ioLength = need;
        return kBufferTooSmall;
    }
    std::memcpy(buffer, all.data(), need);
    *ioLength = need;
    return 0;
}

uint32_t seamConnect(const char* path, const _cosDeviceContext*, void** out) {
    if (path == nullptr || *path == '\0' || out == nullptr) return kArg;
    auto a = find(path);
    if (!a || a->unplugged) return 0x80000001;
    *out = new SeamHandle{path};
    return 0;
}

uint32_t seamDisconnect(void* handle, const _cosDeviceContext*) {
    if (handle == nullptr) return kArg;
    delete static_cast<SeamHandle*>(handle);
    return 0;
}

// Under the registry lock: the transport failure scripted for this transfer
// (unplugged, or the next code of `failures`), 0 for none.
uint32_t scriptedFailureLocked(const Attached& a, std::deque<uint32_t>& failures) {
    // Unplugging takes precedence and uses up no scripted code.
    if (a.unplugged) return kComm;
    if (failures.empty()) return 0;
    const uint32_t code = failures.front();
    failures.pop_front();
    return code;
}

void record(Attached& a, TransferRecord rec) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Only reads and combined transfers that ended with the time-out code add to the total. They
    // add the context's time-out, or the default when none was given. A cap is not counted:
    // context 3000 with cap 100 adds 3000. Scripted time-outs count too.
    if (rec.result == kTimeout && rec.mode != DEVCTX_MODE_WRITE)
        a.timedOutMs += rec.timeoutMs != 0 ? rec.timeoutMs : a.defaultReadTimeoutMs;
    a.log.push_back(std::move(rec));
}

uint32_t doWrite(Attached& a, const byte* in, size_t inLength, TransferRecord& rec) {
    if (in == nullptr) return kArg;
    // The written bytes are recorded even when a scripted failure then keeps them from the
    // emulator.
    rec.written.assign(in, in + inLength);
    uint32_t delayUs = 0;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        if (const uint32_t code = scriptedFailureLocked(a, a.writeFailures)) return code;
        delayUs = a.writeDelayUs;
    }
    // The pause happens outside the registry lock, so other transfers go on during it.
    if (delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    a.emu->hostWrite(in, inLength);
    return 0;
}

// A byte-stream read (serial line): exactly *ioOutLength bytes, taken from
// the answer units as they come, within `waitMs`; on a time-out the bytes
// stay for the next read.
uint32_t streamRead(Attached& a, uint32_t waitMs, byte* out, size_t* ioOutLength, TransferRecord& rec) {
    if (out == nullptr) return kArg;
    const size_t n = *ioOutLength;
    // Stream reads are serialized, so that two readers never split one answer between them. The
    // deadline covers the whole read, not each unit.
    std::lock_guard<std::mutex> lock(a.streamMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Asking for 3 bytes when units of 2 and 2 bytes come takes both units, hands out 3 bytes and
    // keeps 1 for the next read.
    while (a.stream.size() < n) {
        const auto now = std::chrono::steady_clock::now();
        // On a time-out the bytes gathered so far stay in stream, and rec.read stays empty.
        if (now >= deadline) return kTimeout;
        Bytes unit;
        if (!a.emu->hostRead(unit, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)))
            return kTimeout;
        a.stream.insert(a.stream.end(), unit.begin(), unit.end());
    }
    std::copy(a.stream.begin(), a.stream.begin() + static_cast<std::ptrdiff_t>(n), out);
    rec.read.assign(a.stream.begin(), a.stream.begin() + static_cast<std::ptrdiff_t>(n));
    a.stream.erase(a.stream.begin(), a.stream.begin() + static_cast<std::ptrdiff_t>(n));
    return 0;
}

uint32_t doRead(Attached& a, const _deviceContext* control, byte* out, size_t* ioOutLength, TransferRecord& rec) {
    if (ioOutLength == nullptr) return kArg;
    uint32_t waitMs = 0;
    uint32_t cap = 0;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        // A scripted failure returns before any wait, so the emulator's answer stays queued for a
        // later read.
        if (const uint32_t code = scriptedFailureLocked(a, a.readFailures)) return code;
        waitMs = a.defaultReadTimeoutMs;
        cap = a.readWaitCapMs;
    }
    // The context's time-out replaces the default, and the cap then limits either one: context
    // 3000 with cap 100 waits 100 ms.
    if (control != nullptr && control->timeout.hasTimeout) waitMs = static_cast<uint32_t>(control->timeout.timeoutMs);
    if (cap != 0) waitMs = std::min(waitMs, cap);
    bool stream = false;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        stream = a.streamReads;
    }
    if (stream) return streamRead(a, waitMs, out, ioOutLength, rec);
    Bytes answer;
    // A non-stream read takes exactly one whole answer unit.
    if (!a.emu->hostRead(answer, std::chrono::milliseconds(waitMs))) return kTimeout;
    rec.read = answer;
    // By this point the unit has been taken from the emulator, and it is not kept for a later
    // read. Only its length is reported.
    if (*ioOutLength < answer.size()) {
        *ioOutLength = answer.size();
        return kBufferTooSmall;
    }
    if (out == nullptr) return kArg;
    if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
    *ioOutLength = answer.size();
    return 0;
}

uint32_t seamSend(void* handle, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                  size_t* ioOutLength) {
    if (handle == nullptr) return kArg;
    auto a = find(static_cast<SeamHandle*>(handle)->path);
    // When the path is detached the transfer fails, and nothing is recorded because there is no
    // record to log it in.
    if (!a) return kComm;
    TransferRecord rec;
    rec.thread = std::this_thread::get_id();
    rec.mode = control ? control->mode : 0;
    if (control != nullptr) {
        rec.timeoutMs = control->timeout.hasTimeout ? control->timeout.timeoutMs : 0;
        rec.specialOp = control->specialOp;
    }
    uint32_t result = 0;
    // The idle-monitor operation is checked before the mode, whatever mode it carries.
    if (control != nullptr && control->specialOp == DEVCTX_SPECIAL_USB_IDLE_MONITOR) {
        result = 0;  // the vendor-class transport starts its idle monitor; nothing reaches the module
    } else if (rec.mode == DEVCTX_MODE_WRITE) {
        result = doWrite(*a, in, inLength, rec);
    } else if (rec.mode == DEVCTX_MODE_READ) {
        result = doRead(*a, control, out, ioOutLength, rec);
    } else if (rec.mode == DEVCTX_MODE_INTERRUPT_READ) {
        // No interrupt endpoint traffic yet: an empty read, as on a device
        // without an interrupt endpoint.
        if (ioOutLength == nullptr) {
            result = kArg;
        } else {
            *ioOutLength = 0;
        }
    } else {
        // The combined mode needs all three buffers, and its read runs only after a successful
        // write.
        if (out == nullptr || ioOutLength == nullptr || in == nullptr) {
            result = kArg;
        } else {
            result = doWrite(*a, in, inLength, rec);
            if (result == 0) result = doRead(*a, control, out, ioOutLength, rec);
        }
    }
    rec.result = result;
    // Failures that come from the branches above are logged as well, with their result code.
    record(*a, std::move(rec));
    return result;
}

uint32_t seamReset(void*, const _deviceContext*, byte*, size_t*) { return 0; }

const _deviceFuncList kFuncs = {seamEnum, seamConnect, seamDisconnect, seamSend, seamReset};

}  // namespace

const _deviceFuncList& DeviceIoSeam::funcList() { return kFuncs; }

DeviceIoSeam::DeviceIoSeam(uint32_t deviceType, const std::string& path, FpModuleEmulator& emu)
    : m_type(deviceType), m_path(path) {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto a = std::make_shared<Attached>();
        a->emu = &emu;
        r.byPath[path] = a;
    }
    // The path is attached even if the registration fails. Its result is kept for
    // registrationResult.
    m_regResult = DeviceIo_AddUserDeviceType(deviceType, &kFuncs);
}

DeviceIoSeam::~DeviceIoSeam() {
    // The type is removed first, then the path. Handles still open afterwards fail in seamSend.
    DeviceIo_DeleteUserDeviceType(m_type);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byPath.erase(m_path);
}

_COSAPI_ENUM_ELEMENT DeviceIoSeam::element() const {
    _COSAPI_ENUM_ELEMENT e;
    std::memset(&e, 0, sizeof(e));
    e.type = m_type;
    // The name is cut to fit, and it stays NUL-terminated because of the memset above.
    std::strncpy(e.name, m_path.c_str(), sizeof(e.name) - 1);
    return e;
}

namespace {
template <class F>
void withAttached(const std::string& path, F f) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byPath.find(path);
    // For a detached path f is not called, so the queries return an empty log or 0.
    if (it != r.byPath.end()) f(*it->second);
}
}  // namespace

void DeviceIoSeam::failReads(std::initializer_list<uint32_t> codes) {
    // The codes go after any codes still queued, and one is used up per read, in order.
    withAttached(m_path, [&](Attached& a) { a.readFailures.insert(a.readFailures.end(), codes); });
}

void DeviceIoSeam::failWrites(std::initializer_list<uint32_t> codes) {
    withAttached(m_path, [&](Attached& a) { a.writeFailures.insert(a.writeFailures.end(), codes); });
}

void DeviceIoSeam::setReadWaitCapMs(uint32_t ms) {
    withAttached(m_path, [&](Attached& a) { a.readWaitCapMs = ms; });
}

void DeviceIoSeam::setDefaultReadTimeoutMs(uint32_t ms) {
    withAttached(m_path, [&](Attached& a) { a.defaultReadTimeoutMs = ms; });
}

void DeviceIoSeam::setStreamReads(bool on) {
    withAttached(m_path, [&](Attached& a) { a.streamReads = on; });
}

void DeviceIoSeam::setWriteDelayUs(uint32_t us) {
    withAttached(m_path, [&](Attached& a) { a.writeDelayUs = us; });
}

void DeviceIoSeam::setUnplugged(bool unplugged) {
    withAttached(m_path, [&](Attached& a) { a.unplugged = unplugged; });
}

std::vector<TransferRecord> DeviceIoSeam::transfers() const {
    std::vector<TransferRecord> out;
    // Returns a copy, taken under the registry lock, so the caller never shares the live log.
    withAttached(m_path, [&](Attached& a) { out = a.log; });
    return out;
}

void DeviceIoSeam::clearTransfers() {
    withAttached(m_path, [&](Attached& a) { a.log.clear(); });
}

uint64_t DeviceIoSeam::timedOutMs() const {
    uint64_t ms = 0;
    withAttached(m_path, [&](Attached& a) { ms = a.timedOutMs; });
    return ms;
}

}  // namespace fpemu
