// Serial-line transport and port discovery (see SerialComm.h).
#include "SerialComm.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommUtil.h"
#include "DeviceIoTable.h"
#include "WipedBuffer.h"

namespace {

const char kDefaultTtyClassDir[] = "/sys/class/tty/";
const char kDefaultDevDir[] = "/dev/";
const char kMutexPrefix[] = "SerialComm_Lock_";
// Drivers that register ports whether or not a UART is fitted: the 8250
// driver, and the serial core's port devices, which newer kernels put
// between every UART's tty and its driver.
const char* const kProbedDrivers[] = {"serial8250", "port"};
constexpr size_t kLinkBufferSize = 1024;
constexpr size_t kLinkLimit = 64 * 1024;  // no link target is longer (PATH_MAX is 4096)

// Discovery seams (see SerialComm.h). Plain pointers to static strings or
// caller-owned text: set during single-threaded test set-up only.
std::string& ttyClassDir()
{
    static std::string dir = kDefaultTtyClassDir;
    return dir;
}
std::string& devDir()
{
    static std::string dir = kDefaultDevDir;
    return dir;
}
SerialCommProbeFn g_probe = nullptr;

// A serial node, read-write, never as the controlling terminal, without
// waiting for the modem lines, and close-on-exec: a program the host process
// starts meanwhile (the daemon runs helpers) does not inherit the line.
int openLine(const char* node)
{
    return open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// A node of those drivers has a UART fitted when the serial-information ioctl reports a
// port type other than unknown.
bool probeUart(const char* node)
{
    int fd = openLine(node);
    if (fd < 0) return false;
    serial_struct info;
    std::memset(&info, 0, sizeof info);
    bool fitted = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    close(fd);
    return fitted;
}

// The driver of a tty directory: the last path component of the target of
// <dir>/device/driver when <dir>/device is a symbolic link; else empty
// (virtual consoles, pseudo-terminals and the like have no device link).
// The target is read whole: a first read of kLinkBufferSize bytes, a larger
// buffer when the target filled it (a cut target would name another driver).
std::string get_driver(const std::string& ttyDirectory)
{
    const std::string device = ttyDirectory + "/device";
    struct stat st;
    if (lstat(device.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
    const std::string link = device + "/driver";
    std::vector<char> target(kLinkBufferSize);
    for (;;) {
        const ssize_t n = readlink(link.c_str(), target.data(), target.size());
        if (n <= 0) return std::string();
        if (static_cast<size_t>(n) < target.size()) {
            const std::string whole(target.data(), static_cast<size_t>(n));
            return whole.substr(whole.rfind('/') + 1);
        }
        if (target.size() >= kLinkLimit) return std::string();
        target.resize(target.size() * 2);
    }
}

// Waits for `events` on fd until the deadline (monotonic ms); the descriptor
// is looked at at least once, also when the deadline has passed. Returns 0
// when ready, DEVIO_TIMEOUT when the deadline passed, DEVIO_COMMUNICATE_FAIL
// on a poll failure.
uint32_t waitFor(int fd, short events, uint64_t deadline)
{
    for (;;) {
        const uint64_t now = CommUtil_MonotonicMs();
        const uint64_t left = deadline > now ? deadline - now : 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            return DEVIO_COMMUNICATE_FAIL;
        }
        if (r > 0) {
            if (p.revents & events) return DEVIO_OK;
            if (p.revents & (POLLERR | POLLNVAL)) return DEVIO_COMMUNICATE_FAIL;
            // POLLHUP alone: the other side is gone and nothing will come;
            // the time-out rule still decides when to give up.
            if (left == 0) return DEVIO_TIMEOUT;
            usleep(1000);
            continue;
        }
        if (left == 0 || CommUtil_MonotonicMs() >= deadline) return DEVIO_TIMEOUT;
    }
}

// Moves `length` bytes with `step` (one read or write on the non-blocking
// descriptor, given the count done so far), waiting for `events` whenever the
// line has nothing to give or take, until the deadline.
template <class Step>
uint32_t moveAll(int fd, short events, size_t length, uint64_t deadline, Step step)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return DEVIO_COMMUNICATE_FAIL;
        if (n == 0) {
            // End of file on a hung-up line: nothing will come; the time-out
            // rule still decides when to give up.
            if (CommUtil_MonotonicMs() >= deadline) return DEVIO_TIMEOUT;
            usleep(1000);
            continue;
        }
        uint32_t ret = waitFor(fd, events, deadline);
        if (ret != DEVIO_OK) return ret;
    }
    return DEVIO_OK;
}

speed_t speedOf(uint32_t rate)
{
    static const struct {
        uint32_t rate;
        speed_t speed;
    } kRates[] = {
        {2400, B2400},         {4800, B4800},       {19200, B19200},     {38400, B38400},
        {57600, B57600},       {115200, B115200},   {230400, B230400},   {460800, B460800},
        {500000, B500000},     {576000, B576000},   {921600, B921600},   {1000000, B1000000},
        {1152000, B1152000},   {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
        {3000000, B3000000},   {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& r : kRates)
        if (r.rate == rate) return r.speed;
    return B9600;
}

}  // namespace

void SerialComm_Internal_SetRoots(const char* ttyClass, const char* dev)
{
    ttyClassDir() = ttyClass != nullptr ? ttyClass : kDefaultTtyClassDir;
    devDir() = dev != nullptr ? dev : kDefaultDevDir;
}

void SerialComm_Internal_SetProbe(SerialCommProbeFn probe) { g_probe = probe; }

extern "C" {

const _deviceFuncList g_SerailComm_FuncList = {SerialComm_EnumDevice_Ex, SerialComm_Connect_Ex,
                                               SerialComm_DisConnect_Ex, SerialComm_SendCmd_Ex,
                                               SerialComm_Reset_Ex};

uint64_t SerialComm_Inner_TimeoutMs(const _deviceContext* control, uint32_t rate, size_t n)
{
    if (control != nullptr && control->timeout.hasTimeout) return control->timeout.timeoutMs;
    const uint64_t seconds = (rate == 0 ? 0 : static_cast<uint64_t>(n) * 20 / rate) + 5;
    return seconds * 1000;
}

uint32_t SerialComm_Inner_EnumDevice(const _cosDeviceContext* /*context*/, char* buffer, size_t* ioLength,
                                     size_t* outCount)
{
    std::vector<std::string> found;
    std::vector<std::string> probe;
    try {
        const std::string root = ttyClassDir();
        dirent** entries = nullptr;
        int n = scandir(root.c_str(), &entries, nullptr, nullptr);
        if (n < 0) {
            COS_LOG(kCosLogDebug, "cannot list %s: errno %d", root.c_str(), errno);
            n = 0;
        }
        for (int i = n - 1; i >= 0; --i) {
            const std::string name = entries[i]->d_name;
            free(entries[i]);
            if (name == "." || name == "..") continue;
            const std::string driver = get_driver(root + name);
            if (driver.empty()) continue;
            const std::string node = devDir() + name;
            bool probed = false;
            for (const char* d : kProbedDrivers) probed = probed || driver == d;
            if (probed)
                probe.push_back(node);
            else
                found.push_back(node);
        }
        free(entries);
        SerialCommProbeFn fitted = g_probe != nullptr ? g_probe : probeUart;
        for (const std::string& node : probe)
            if (fitted(node.c_str())) found.push_back(node);
    } catch (...) {
        return DEVIO_HOST_MEMORY;
    }

    if (ioLength == nullptr || outCount == nullptr) return DEVIO_ARGUMENTBAD;
    size_t needed = 1;
    for (const std::string& node : found) needed += node.size() + 1;
    const size_t capacity = *ioLength;
    *ioLength = needed;
    *outCount = found.size();
    if (buffer == nullptr) return DEVIO_OK;
    if (capacity < needed) return DEVIO_BUFFER_TOO_SMALL;
    size_t at = 0;
    for (const std::string& node : found) {
        std::memcpy(buffer + at, node.c_str(), node.size() + 1);
        at += node.size() + 1;
    }
    buffer[at] = '\0';
    return DEVIO_OK;
}

uint32_t SerialComm_EnumDevice_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                  size_t* outCount)
{
    return SerialComm_Inner_EnumDevice(context, buffer, ioLength, outCount);
}

uint32_t SerialComm_Inner_MakeTermios(const _deviceSerialPortInfo* settings, termios* out)
{
    if (settings == nullptr || out == nullptr) return DEVIO_ARGUMENTBAD;
    termios t;
    std::memset(&t, 0, sizeof t);
    cfmakeraw(&t);
    const speed_t speed = speedOf(settings->baud);
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return DEVIO_UNKOWN;

    switch (settings->flowControl) {
        case 1:
            t.c_cflag |= CRTSCTS | CLOCAL | CREAD;
            break;
        case 2:
            t.c_iflag |= IXON | IXOFF | IXANY;
            t.c_cflag |= CLOCAL | CREAD;
            break;
        default:
            t.c_cflag &= ~CRTSCTS;
            t.c_cflag |= CLOCAL | CREAD;
            break;
    }
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~CSIZE;
    t.c_cflag |= kSizes[settings->dataBits > 3 ? 3 : settings->dataBits];
    switch (settings->parity) {
        case 1: t.c_cflag |= PARENB | PARODD; break;
        case 2: t.c_cflag |= PARENB; t.c_cflag &= ~PARODD; break;
        default: t.c_cflag &= ~PARENB; break;
    }
    if (settings->stopBits == 1)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~CSTOPB;
    t.c_oflag &= ~OPOST;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 1;

    *out = t;
    return DEVIO_OK;
}

uint32_t SerialComm_Inner_SetPort(void* port, const _deviceSerialPortInfo* settings)
{
    SerialCommPort* p = static_cast<SerialCommPort*>(port);
    if (p == nullptr || settings == nullptr) return DEVIO_ARGUMENTBAD;
    termios current;
    if (tcgetattr(p->fd, &current) != 0) return DEVIO_UNKOWN;  // not a terminal
    termios t;
    uint32_t ret = SerialComm_Inner_MakeTermios(settings, &t);
    if (ret != DEVIO_OK) return ret;
    if (tcflush(p->fd, TCIFLUSH) != 0) return DEVIO_UNKOWN;
    if (tcsetattr(p->fd, TCSANOW, &t) != 0) return DEVIO_UNKOWN;
    p->rate = settings->baud;
    return DEVIO_OK;
}

uint32_t SerialComm_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle)
{
    if (outHandle != nullptr) *outHandle = nullptr;
    if (path == nullptr || outHandle == nullptr) return DEVIO_ARGUMENTBAD;
    if (std::strlen(path) >= SERIALCOMM_MUTEX_NAME_CAPACITY - (sizeof(kMutexPrefix) - 1))
        return DEVIO_DEVNAME_TOO_LONG;
    _deviceSerialPortInfo settings{SERIALCOMM_DEFAULT_RATE, 0, 3, 0, 0};
    if (context != nullptr) settings = context->serialPort;

    SerialCommPort* p = static_cast<SerialCommPort*>(calloc(1, sizeof(SerialCommPort)));
    if (p == nullptr) return DEVIO_HOST_MEMORY;
    p->fd = openLine(path);
    if (p->fd < 0) {
        const uint32_t ret = errno == EACCES ? DEVIO_PERMISSION_INVALID : DEVIO_CONNECT_FAIL;
        free(p);
        return ret;
    }
    uint32_t ret = SerialComm_Inner_SetPort(p, &settings) == DEVIO_OK ? DEVIO_OK : DEVIO_3RD_LIB_INIT_FAIL;
    if (ret == DEVIO_OK) {
        char name[SERIALCOMM_MUTEX_NAME_CAPACITY];
        std::snprintf(name, sizeof name, "%s%s", kMutexPrefix, path);
        ret = DEVComm_CommUtilRetConvert(CommUtil_Mutex_Init(name, &p->mutex));
    }
    if (ret != DEVIO_OK) {
        close(p->fd);
        if (p->mutex != nullptr) CommUtil_Mutex_Destroy(p->mutex);
        free(p);
        return ret;
    }
    *outHandle = p;
    return DEVIO_OK;
}

uint32_t SerialComm_DisConnect_Ex(void* handle, const _cosDeviceContext* /*context*/)
{
    SerialCommPort* p = static_cast<SerialCommPort*>(handle);
    if (p == nullptr) return DEVIO_ARGUMENTBAD;
    if (p->fd >= 0) close(p->fd);
    p->fd = -1;
    if (p->mutex != nullptr) CommUtil_Mutex_Destroy(p->mutex);
    free(p);
    return DEVIO_OK;
}

// Writes all bytes. A full line (EAGAIN) is waited out for writability under
// the read's time-out rule rather than retried in a spin, so a peer that
// stops taking bytes (flow control held, nothing draining) ends the write
// with DEVIO_TIMEOUT instead of holding the port lock forever.
uint32_t SerialComm_Inner_Output(void* port, const _deviceContext* control, const byte* data, size_t length)
{
    SerialCommPort* p = static_cast<SerialCommPort*>(port);
    if (p == nullptr) return DEVIO_ARGUMENTBAD;
    if (length == 0) return DEVIO_OK;
    if (data == nullptr) return DEVIO_ARGUMENTBAD;
    const uint64_t deadline = CommUtil_MonotonicMs() + SerialComm_Inner_TimeoutMs(control, p->rate, length);
    return moveAll(p->fd, POLLOUT, length, deadline,
                   [&](size_t done) { return write(p->fd, data + done, length - done); });
}

// Reads exactly `length` bytes within the time-out, waiting for readability
// between reads. On a time-out the bytes read so far are dropped.
uint32_t SerialComm_Inner_Input(void* port, const _deviceContext* control, byte* buffer, size_t length)
{
    SerialCommPort* p = static_cast<SerialCommPort*>(port);
    if (p == nullptr) return DEVIO_ARGUMENTBAD;
    const uint64_t deadline = CommUtil_MonotonicMs() + SerialComm_Inner_TimeoutMs(control, p->rate, length);
    uint32_t ret = waitFor(p->fd, POLLIN, deadline);
    if (ret != DEVIO_OK) return ret;
    if (length == 0) return DEVIO_OK;
    if (buffer == nullptr) return DEVIO_ARGUMENTBAD;
    return moveAll(p->fd, POLLIN, length, deadline,
                   [&](size_t done) { return read(p->fd, buffer + done, length - done); });
}

namespace {

// Holds the port's named mutex for a scope.
class PortLock {
public:
    explicit PortLock(void* mutex) : m_(mutex), rc_(CommUtil_Mutex_Lock(mutex)) {}
    ~PortLock()
    {
        if (rc_ == 0) CommUtil_Mutex_Unlock(m_);
    }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    uint32_t result() const { return rc_; }

private:
    void* m_;
    uint32_t rc_;
};

}  // namespace

uint32_t SerialComm_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength,
                               byte* out, size_t* ioOutLength)
{
    SerialCommPort* p = static_cast<SerialCommPort*>(handle);
    if (p == nullptr) return DEVIO_ARGUMENTBAD;
    PortLock lock(p->mutex);
    if (lock.result() != 0) return DEVComm_CommUtilRetConvert(lock.result());
    if (control == nullptr) return DEVIO_ARGUMENTBAD;

    if (control->mode == DEVCTX_MODE_WRITE && in != nullptr && inLength > 0) {
        if (inLength > SERIALCOMM_MAX_TRANSFER) return DEVIO_BUFFER_TOO_SMALL;
        return SerialComm_Inner_Output(p, control, in, inLength);
    }
    if (control->mode == DEVCTX_MODE_READ && out != nullptr && ioOutLength != nullptr && *ioOutLength > 0) {
        const size_t n = *ioOutLength;
        if (n > SERIALCOMM_MAX_TRANSFER) return DEVIO_BUFFER_TOO_SMALL;
        // Staged so that a read that fails copies nothing to the caller: on
        // the stack for the short reads of a frame's head and of most
        // answers (wiped there), in a buffer of its own for longer ones.
        uint8_t local[512];
        WipedBuffer heap;
        uint8_t* staging = local;
        if (n > sizeof(local)) {
            try {
                heap.resize(n);
            } catch (const std::bad_alloc&) {
                return DEVIO_HOST_MEMORY;
            }
            staging = heap.data();
        }
        uint32_t ret = SerialComm_Inner_Input(p, control, staging, n);
        if (ret == DEVIO_OK) std::memcpy(out, staging, n);
        if (staging == local) WipeBytes(local, n);
        return ret;
    }
    return DEVIO_ARGUMENTBAD;
}

uint32_t SerialComm_Reset_Ex(void*, const _deviceContext*, byte*, size_t*) { return DEVIO_OK; }

}  // extern "C"
