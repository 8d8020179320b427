// Connection context, enumeration, connect and disconnect, device
// information, the device-management and PIN forwarders and the type maps.
#include "COSAPI.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BaseAPIEx.h"
#include "COSAPIInternal.h"
#include "COSFactory.h"
#include "DevAPI.h"
#include "FpWorkerHandover.h"

using cosapi_detail::forward;
using cosapi_detail::guard;

uint8_t g_COSAPI_LibConfigure = 0;

namespace {

// Devices one enumeration can hold.
constexpr size_t kEnumWorkElements = 256;
// Room for the COS types of one device type.
constexpr size_t kCOSTypeListRoom = 32;
static_assert(COSFactory::kMaxCOSTypesPerDevType <= kCOSTypeListRoom, "COS-type list room too small");

COSAPI_InstanceMaker g_instanceMaker = nullptr;

// Closes a transport handle. DeviceIo keeps the handle when the transport's
// close fails (so that it can be retried); one retry is made so that a
// connection that is going away does not keep the device open.
uint32_t closeTransport(void* devHandle, const _cosDeviceContext* ctx) {
    auto* handle = static_cast<_deviceIoHandle*>(devHandle);
    uint32_t rv = DeviceIo_DisConnect_Ex(handle, ctx);
    if (rv != DEVIO_OK) rv = DeviceIo_DisConnect_Ex(handle, ctx);
    return rv == DEVIO_OK ? COSRet::OK : COSCommon_DeviceIoRetConvert(rv);
}

DevAPI* devApiOf(const _COSAPIContext* conn) {
    return conn->instance != nullptr ? conn->instance->m_devAPI : nullptr;
}

// Connections whose close was left to a closer thread (COSAPI_DisConnect): a
// cancelled background operation's worker still reads the answers the
// device owes it, and the transport stays open until it has. No connection
// to the same device path is opened meanwhile: the worker would read its
// answers too.
class LateCloses {
public:
    void add(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_paths[path];
    }
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_paths.find(path);
        if (it != m_paths.end() && --it->second == 0) m_paths.erase(it);
        m_closed.notify_all();
    }
    // Waits at most `ms` until no close of `path` (of any path when empty)
    // is left: false when one still is. A wait for the workers the closes
    // wait for, so a test may lengthen it (fpWorkerWaitBound).
    bool waitClosed(const std::string& path, uint64_t ms) {
        return waitClosedFor(path, fpWorkerWaitBound(std::chrono::milliseconds(ms)));
    }
    // The same, with the bound as given: the tests' own waits
    // (COSAPI_Internal_WaitLateCloses), whose bounds only end a failing wait.
    bool waitClosedFor(const std::string& path, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_closed.wait_for(lock, bound, [&] {
            return path.empty() ? m_paths.empty() : m_paths.find(path) == m_paths.end();
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_closed;
    std::map<std::string, unsigned> m_paths;
};

// Made once, never destroyed: a closer may still run while the process ends.
LateCloses& lateCloses() {
    static LateCloses* const closes = new LateCloses;
    return *closes;
}

// How long a connect waits for a late close of its path: as long as a
// command waits for a cancelled worker.
constexpr uint64_t kLateCloseWaitMs = 1000;

// Ends the connection's background operations (without a bound), closes
// its transport and frees it.
uint32_t closeConnection(_COSAPIContext* conn, _cosDeviceContext* local) {
    if (conn->instance != nullptr && conn->instance->m_fpAPI != nullptr) {
        FPAPI* fp = conn->instance->m_fpAPI;
        guard([&] {
            fp->endOperations();
            return static_cast<uint32_t>(COSRet::OK);
        });
    }
    DevAPI* dev = devApiOf(conn);
    // uninitdevice says whether it closed (and freed) the transport; a
    // transport it left open (its close failed, or the close-down threw
    // before it) is closed here, so it is closed exactly once and the
    // connection goes away in every case. The first failure is returned.
    bool closed = false;
    uint32_t rv = dev == nullptr ? static_cast<uint32_t>(COSRet::NOT_SUPPORTED)
                                 : guard([&] { return dev->uninitdevice(conn->devHandle, local, &closed); });
    if (!closed && conn->devHandle != nullptr) {
        const uint32_t close = closeTransport(conn->devHandle, local);
        if (rv == COSRet::OK) rv = close;
    }
    conn->devHandle = nullptr;
    COSAPI_Inner_FreeContext(conn);
    return rv;
}

// Leaves the close to a thread of its own, which waits for the workers; false
// when no thread could be made.
bool closeLater(_COSAPIContext* conn, const _cosDeviceContext& local) {
    const std::string path = conn->path;
    lateCloses().add(path);
    try {
        std::thread([conn, ctx = local, path]() mutable {
            closeConnection(conn, &ctx);
            lateCloses().remove(path);
        }).detach();
        return true;
    } catch (...) {
        lateCloses().remove(path);
        return false;
    }
}

}  // namespace

uint32_t COSAPI_Internal_WaitLateCloses(uint64_t ms) {
    return lateCloses().waitClosedFor("", std::chrono::milliseconds(ms)) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Context

uint32_t COSAPI_Inner_InitContext(_COSAPIContext** out, void* devHandle, _COSAPI_COSTYPE cosType) {
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    *out = nullptr;
    COSInstance* instance = nullptr;
    uint32_t rv = guard([&] {
        return g_instanceMaker != nullptr ? g_instanceMaker(devHandle, cosType, &instance)
                                          : COSFactory::getCOSInstance(devHandle, cosType, &instance);
    });
    if (rv != COSRet::OK) return rv;
    *out = COSAPI_Internal_NewContext(devHandle, instance, cosType);
    return *out != nullptr ? COSRet::OK : COSRet::HOST_MEMORY;
}

uint32_t COSAPI_Inner_FreeContext(_COSAPIContext* conn) {
    if (conn == nullptr) return COSRet::OK;
    if (conn->instance != nullptr) COSFactory::releaseCOSInstance(conn->instance);
    conn->instance = nullptr;
    delete conn;
    return COSRet::OK;
}

COSAPI_InstanceMaker COSAPI_Internal_SetInstanceMaker(COSAPI_InstanceMaker maker) {
    COSAPI_InstanceMaker previous = g_instanceMaker;
    g_instanceMaker = maker;
    return previous;
}

_COSAPIContext* COSAPI_Internal_NewContext(void* devHandle, COSInstance* instance, _COSAPI_COSTYPE cosType) {
    auto* conn = new (std::nothrow) _COSAPIContext{};
    if (conn == nullptr) {
        COSFactory::releaseCOSInstance(instance);
        return nullptr;
    }
    conn->devHandle = devHandle;
    conn->instance = instance;
    conn->cosType = cosType;
    return conn;
}

// ---------------------------------------------------------------------------
// Composite disk names (kept for the disk families; nothing calls them yet)

bool COSAPI_Inner_IsDiskDevice(_DEV_DEVTYPE type) {
    switch (type) {
        case 17: case 18: case 19: case 23: case 24: case 27:
        case 31: case 32: case 33: case 43: case 50:
            return true;
        default:
            return false;
    }
}

namespace {

// Copies [begin, end) with its NUL into a buffer of cap bytes.
uint32_t copyPart(const char* begin, const char* end, char* dst, size_t cap) {
    size_t len = static_cast<size_t>(end - begin);
    if (len + 1 > cap) return COSRet::BUFFER_TOO_SMALL;
    memcpy(dst, begin, len);
    dst[len] = '\0';
    return COSRet::OK;
}

}  // namespace

uint32_t COSAPI_Inner_GetDiskSeperateNames(const char* name, char* first, size_t firstCap, char* second,
                                           size_t secondCap, char* third, size_t thirdCap, size_t* number) {
    if (name == nullptr || first == nullptr || second == nullptr || third == nullptr || number == nullptr)
        return COSRet::ARGUMENTBAD;
    const char* amp[4];
    const char* p = name;
    for (auto& a : amp) {
        a = strchr(p, '&');
        if (a == nullptr) return COSRet::DEVNAME_PARSE_FAIL;
        p = a + 1;
    }
    const char* hash = strchr(amp[3] + 1, '#');
    if (hash == nullptr) return COSRet::DEVNAME_PARSE_FAIL;
    ssize_t n = 0;
    if (sscanf(amp[3] + 1, "%zd", &n) != 1) return COSRet::ARGUMENTBAD;
    uint32_t rv = copyPart(amp[0] + 1, amp[1], first, firstCap);
    if (rv == COSRet::OK) rv = copyPart(amp[2] + 1, amp[3], second, secondCap);
    if (rv == COSRet::OK) rv = copyPart(hash + 1, hash + 1 + strlen(hash + 1), third, thirdCap);
    if (rv != COSRet::OK) return rv;
    *number = static_cast<size_t>(n);
    return COSRet::OK;
}

uint32_t VX_COSAPI_Inner_IsDiskNameNeedUpdate(const char* oldName, const char* newName, uint8_t* same,
                                              uint8_t* newer) {
    if (oldName == nullptr || newName == nullptr || same == nullptr || newer == nullptr) return COSRet::ARGUMENTBAD;
    struct Parts {
        char a[512], b[512], c[512];
        size_t n;
    };
    auto parse = [](const char* name, Parts& parts) {
        uint32_t rv =
            COSAPI_Inner_GetDiskSeperateNames(name, parts.a, sizeof(parts.a), parts.b, sizeof(parts.b), parts.c,
                                              sizeof(parts.c), &parts.n);
        return rv == COSRet::BUFFER_TOO_SMALL ? static_cast<uint32_t>(COSRet::DEVNAME_PARSE_FAIL) : rv;
    };
    std::unique_ptr<Parts[]> parts(new (std::nothrow) Parts[2]);
    if (!parts) return COSRet::HOST_MEMORY;
    uint32_t rv = parse(oldName, parts[0]);
    if (rv == COSRet::OK) rv = parse(newName, parts[1]);
    if (rv != COSRet::OK) return rv;
    const Parts& o = parts[0];
    const Parts& n = parts[1];
    if (strcmp(o.a, n.a) == 0 && strcmp(o.b, n.b) == 0 && strcmp(o.c, n.c) == 0) {
        *same = 1;
        *newer = o.n < n.n ? 1 : 0;
    } else {
        *same = 0;
        *newer = 0;
    }
    return COSRet::OK;
}

extern "C" {

// ---------------------------------------------------------------------------
// Enumeration and connection

uint32_t COSAPI_EnumDevice(_cosDeviceContext* ctx, _COSAPI_ENUM_ELEMENT* out, size_t* count) {
    if (count == nullptr) return COSRet::ARGUMENTBAD;
    return guard([&]() -> uint32_t {
        std::unique_ptr<_COSAPI_ENUM_ELEMENT[]> work(new (std::nothrow) _COSAPI_ENUM_ELEMENT[kEnumWorkElements]);
        if (!work) return COSRet::HOST_MEMORY;
        size_t n = kEnumWorkElements;
        uint32_t rv = DeviceIo_EnumDevice_Ex(ctx, work.get(), &n);
        if (rv != DEVIO_OK) return COSCommon_DeviceIoRetConvert(rv);
        if (n > kEnumWorkElements) return COSRet::BUFFER_TOO_SMALL;

        // First pass: how many elements. A device type without COS types
        // (a device no COS type drives) contributes none.
        size_t total = 0;
        for (size_t i = 0; i < n; ++i) {
            size_t k = 0;
            rv = COSFactory::cosTypesFromDevType(work[i].type, nullptr, &k);
            if (rv == COSRet::DEV_TYPE_UNSUPPORT) continue;
            if (rv != COSRet::OK) return rv;
            total += k;
        }
        if (out == nullptr) {
            *count = total;
            return COSRet::OK;
        }
        if (*count < total) {
            *count = total;
            return COSRet::BUFFER_TOO_SMALL;
        }

        // Second pass: one element per COS type, in registry order.
        size_t written = 0;
        for (size_t i = 0; i < n; ++i) {
            _COSAPI_COSTYPE list[kCOSTypeListRoom];
            size_t k = 0;
            rv = COSFactory::cosTypesFromDevTypeEx(work[i].type, list, kCOSTypeListRoom, &k);
            if (rv == COSRet::DEV_TYPE_UNSUPPORT) continue;
            if (rv != COSRet::OK) return rv;
            for (size_t j = 0; j < k && written < total; ++j) {
                _COSAPI_ENUM_ELEMENT& e = out[written++];
                e.type = list[j];
                memcpy(e.name, work[i].name, sizeof(e.name));
                e.name[sizeof(e.name) - 1] = '\0';
            }
        }
        *count = written;
        return COSRet::OK;
    });
}

uint32_t COSAPI_Connect(const _COSAPI_ENUM_ELEMENT* element, _cosDeviceContext* ctx, _COSAPIContext** out) {
    if (element == nullptr || out == nullptr) return COSRet::ARGUMENTBAD;
    _DEV_DEVTYPE devType = 0;
    uint32_t rv = COSFactory::devTypeFromCOSType(element->type, &devType);
    if (rv != COSRet::OK) return rv;

    // The device path is terminated here whatever the caller's buffer holds,
    // and this copy is what the transport and the device object see.
    _COSAPI_ENUM_ELEMENT device;
    device.type = devType;
    memcpy(device.name, element->name, sizeof(device.name));
    device.name[sizeof(device.name) - 1] = '\0';
    _cosDeviceContext local;
    BaseAPIEx::init_cosctx(ctx, &local);

    // A connection of this path that was closed while its worker still
    // reads the device's answers is let go of first.
    if (!lateCloses().waitClosed(device.name, kLateCloseWaitMs)) return COSRet::DEV_BUSY;

    _deviceIoHandle* handle = nullptr;
    rv = DeviceIo_Connect_Ex(&device, &local, &handle);
    if (rv != DEVIO_OK) return COSCommon_DeviceIoRetConvert(rv);

    _COSAPIContext* conn = nullptr;
    rv = COSAPI_Inner_InitContext(&conn, handle, element->type);
    if (rv == COSRet::OK) {
        DevAPI* dev = devApiOf(conn);
        rv = dev == nullptr ? static_cast<uint32_t>(COSRet::NOT_SUPPORTED) : guard([&] {
            return dev->initdevice(handle, &local, reinterpret_cast<const uint8_t*>(device.name),
                                   sizeof(device.name));
        });
    }
    if (rv != COSRet::OK) {
        // Transport first: the device objects must not outlive an open device
        // they could still talk to.
        closeTransport(handle, &local);
        COSAPI_Inner_FreeContext(conn);
        return rv;
    }
    std::memcpy(conn->path, device.name, sizeof(conn->path));
    *out = conn;
    return COSRet::OK;
}

uint32_t COSAPI_DisConnect(_COSAPIContext* conn, _cosDeviceContext* ctx) {
    if (conn == nullptr) return COSRet::ARGUMENTBAD;
    _cosDeviceContext local;
    BaseAPIEx::init_cosctx(ctx, &local);
    // Background operations end first: their workers still talk to the
    // device. A worker that was cancelled and still reads the answers a
    // silent device owes it (up to its read waits: a minute and more) is not
    // waited for here: the connection is closed, and freed, by a thread of
    // its own once the worker has ended. The caller is done with it now.
    FPAPI* fp = conn->instance != nullptr ? conn->instance->m_fpAPI : nullptr;
    if (fp != nullptr) {
        bool ended = true;
        guard([&] {
            ended = fp->endOperationsSoon();
            return static_cast<uint32_t>(COSRet::OK);
        });
        if (!ended && closeLater(conn, local)) return COSRet::OK;
    }
    return closeConnection(conn, &local);
}

uint32_t COSAPI_GetDeviceInfo(_COSAPIContext* conn, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) {
    if (conn == nullptr || info == nullptr) return COSRet::ARGUMENTBAD;
    memset(info, 0, sizeof(*info));
    if ((flags & COSAPI_DEVINFO_COSTYPE) != 0) {
        info->bCOSType = static_cast<uint8_t>(conn->cosType & 0xFF);
        flags &= ~COSAPI_DEVINFO_COSTYPE;
    }
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.getDeviceInfo(h, ctx, flags, info); });
}

// ---------------------------------------------------------------------------
// Device management

uint32_t COSAPI_ImportCommCryptKey(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* data, size_t len) {
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.importCommCryptKey(h, ctx, data, len); });
}

uint32_t COSAPI_SetCommCryptKey(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* key, size_t len) {
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.setCommCryptKey(h, ctx, key, len); });
}

uint32_t COSAPI_GetCommCryptState(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t* active) {
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.getCommCryptState(h, ctx, active); });
}

uint32_t COSAPI_FormatDevice(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t mode, const uint8_t* data,
                             size_t len) {
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.formatDevice(h, ctx, mode, data, len); });
}

uint32_t COSAPI_SignWithSM2(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                            uint8_t* sig, size_t* sigLen) {
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.signWithSM2(h, ctx, in, inLen, sig, sigLen); });
}

uint32_t COSAPI_SwitchSerialParameter(_COSAPIContext* conn, _cosDeviceContext* ctx, uint32_t baud,
                                      uint8_t flowControl, uint8_t dataBits, uint8_t parity, uint8_t stopBits) {
    return forward(conn, &COSInstance::m_devAPI, [&](DevAPI& d, void* h) {
        return d.switchSerialParameter(h, ctx, baud, flowControl, dataBits, parity, stopBits);
    });
}

uint32_t COSAPI_SendCommand(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                            uint8_t* out, size_t* outLen) {
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.sendCommand(h, ctx, in, inLen, out, outLen); });
}

uint32_t COSAPI_SendCommandEx(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                              const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen) {
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.sendCommandEx(h, ctx, type, in, inLen, out, outLen); });
}

uint32_t COSAPI_Shuffle(_COSAPIContext* conn, _cosDeviceContext* ctx) {
    return forward(conn, &COSInstance::m_devAPI, [&](DevAPI& d, void* h) { return d.shuffle(h, ctx); });
}

uint32_t COSAPI_SetUSBSelectiveSuspend(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t value) {
    return forward(conn, &COSInstance::m_devAPI,
                   [&](DevAPI& d, void* h) { return d.setUSBSelectiveSuspend(h, ctx, value); });
}

// ---------------------------------------------------------------------------
// PIN management

uint32_t COSAPI_InitPIN(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, const uint8_t* pin,
                        size_t len) {
    return forward(conn, &COSInstance::m_authAPI,
                   [&](AuthAPI& a, void* h) { return a.initPIN(h, ctx, pinType, pin, len); });
}

uint32_t COSAPI_VerifyPIN(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, const uint8_t* pin,
                          size_t len) {
    return forward(conn, &COSInstance::m_authAPI,
                   [&](AuthAPI& a, void* h) { return a.verifyPIN(h, ctx, pinType, pin, len); });
}

uint32_t COSAPI_ChangePIN(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, const uint8_t* oldPin,
                          size_t oldLen, const uint8_t* newPin, size_t newLen) {
    return forward(conn, &COSInstance::m_authAPI, [&](AuthAPI& a, void* h) {
        return a.changePIN(h, ctx, pinType, oldPin, oldLen, newPin, newLen);
    });
}

uint32_t COSAPI_GetRetryCount(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, size_t* count) {
    return forward(conn, &COSInstance::m_authAPI,
                   [&](AuthAPI& a, void* h) { return a.getRetryCount(h, ctx, pinType, count); });
}

uint32_t COSAPI_GetPINInitState(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, uint8_t* state) {
    return forward(conn, &COSInstance::m_authAPI,
                   [&](AuthAPI& a, void* h) { return a.getPINInitState(h, ctx, pinType, state); });
}

uint32_t COSAPI_ClearPINState(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType) {
    return forward(conn, &COSInstance::m_authAPI,
                   [&](AuthAPI& a, void* h) { return a.clearPINState(h, ctx, pinType); });
}

uint32_t COSAPI_GetPINVerifyState(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, uint8_t* state) {
    return forward(conn, &COSInstance::m_authAPI,
                   [&](AuthAPI& a, void* h) { return a.getPINVerifyState(h, ctx, pinType, state); });
}

// ---------------------------------------------------------------------------
// Type maps and settings

uint32_t COSAPI_DevTypeFromCOSType(uint32_t cosType, uint32_t* devType) {
    if (devType == nullptr) return COSRet::ARGUMENTBAD;
    return COSFactory::devTypeFromCOSType(cosType, devType);
}

uint32_t COSAPI_COSTypesFromDevType(uint32_t devType, _COSAPI_COSTYPE* list, size_t* count) {
    return COSFactory::cosTypesFromDevType(devType, list, count);
}

uint32_t COSAPI_SetLibraryConfigure(uint8_t value) {
    g_COSAPI_LibConfigure = value;
    return COSRet::OK;
}

}  // extern "C"
