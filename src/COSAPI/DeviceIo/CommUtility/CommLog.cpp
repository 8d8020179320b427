// One-line syslog records: a formatted message or a labelled hex dump.
//
// The library lives inside other programs (the biometric daemon loads the
// driver), so it never touches the process's own syslog state: no openlog()
// or closelog(), which would take the daemon's ident, options and facility
// away from it. Each record is written, in the syslog wire form
// "<priority>timestamp ident[pid]: message", to the library's own
// connection to the log socket. A record is built in a bounded buffer on the
// caller's stack: logging allocates nothing.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "CommLogSeam.h"
#include "CommUtil.h"

namespace {

const char kDefaultIdent[] = "vexorindo";
const char kDefaultSocket[] = "/dev/log";
const char kConsole[] = "/dev/console";
constexpr int kFacility = LOG_SYSLOG;
// A log daemon that does not take records (stopped, or far behind) never
// stalls the caller for long: a record waits at most kRoomWaitMs for room at
// the socket (a daemon that is only busy catches up well within it: the
// socket queue is short, often 10 records). Once a record had to wait, the
// records of the next kWaitGapMs do not wait: they go when there is room and
// are dropped when there is none, so a daemon that reads slowly costs the
// caller one wait in that time, not one per record. Once a record was
// dropped (a daemon that does not read at all), no record waits until one
// has gone in again.
constexpr int kRoomWaitMs = commlog::kRoomWaitMs;
constexpr int kWaitGapMs = commlog::kWaitGapMs;

// One record: header, "file:line:function: " and the text. Longer texts are
// cut at the end of the buffer (a hex dump at a whole byte).
constexpr size_t kRecordSize = commlog::kRecordSize;

int PriorityOf(uint32_t level)
{
    switch (level) {
    case 0: return LOG_CRIT;
    case 1: return LOG_ERR;
    case 2: return LOG_WARNING;
    case 3: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

// The library's connection to the log socket, opened on the first record and
// again after the log daemon went away. Constant-initialised and trivially
// destroyed, so records logged while the process exits still find it.
struct LogConnection {
    std::mutex lock;
    int fd = -1;
    int type = SOCK_DGRAM;
    bool stalled = false;          // a record was dropped; cleared by a record that goes in
    int64_t noWaitBeforeMs = 0;    // monotonic ms before which no record waits for room
    int roomWaitMs = kRoomWaitMs;  // the rules (tests may change them)
    int waitGapMs = kWaitGapMs;
    bool discard = false;          // tests: records are built, then dropped
    char path[sizeof(sockaddr_un{}.sun_path)] = "/dev/log";
};
LogConnection g_connection;
static_assert(std::is_trivially_destructible<LogConnection>::value, "records may be logged during exit");

int64_t MonotonicMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether a record that found no room may wait for it now; a wait that is
// allowed starts the gap in which no other record waits.
bool MayWaitLocked(LogConnection& c)
{
    if (c.stalled || c.roomWaitMs <= 0) return false;
    const int64_t now = MonotonicMs();
    if (now < c.noWaitBeforeMs) return false;
    c.noWaitBeforeMs = now + c.waitGapMs;
    return true;
}

void DisconnectLocked(LogConnection& c)
{
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.stalled = false;
}

// Datagram socket first, a stream socket when the log daemon listens on one
// (as the C library's syslog does).
bool ConnectLocked(LogConnection& c)
{
    if (c.fd >= 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, c.path, sizeof(addr.sun_path));
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            c.fd = fd;
            c.type = type;
            return true;
        }
        const int error = errno;
        ::close(fd);
        if (error != EPROTOTYPE) return false;
    }
    return false;
}

enum class Sent { Yes, Dropped, Broken };

// Never blocks for longer than the room wait, and waits only as the rules
// above allow: a full socket drops the record.
// A stream cut inside a record is Broken (the next record starts on a fresh
// connection, so the daemon never sees half a record joined to another).
Sent SendAll(LogConnection& c, const char* data, size_t length)
{
    bool started = false;
    while (length > 0) {
        const ssize_t n = ::send(c.fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            started = true;
            c.stalled = false;
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{c.fd, POLLOUT, 0};
            if (MayWaitLocked(c) && ::poll(&p, 1, c.roomWaitMs) > 0 && (p.revents & POLLOUT) != 0) continue;
            c.stalled = true;
            return started ? Sent::Broken : Sent::Dropped;
        }
        return Sent::Broken;
    }
    return Sent::Yes;
}

// Sends one record (a NUL-terminated text of `length` characters); a broken
// connection (the log daemon restarted) is opened again once. False when no
// log daemon could be reached; a record dropped because the daemon does not
// keep up counts as delivered (it is alive, only busy).
bool SendRecord(const char* record, size_t length)
{
    std::lock_guard<std::mutex> guard(g_connection.lock);
    if (g_connection.discard) return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ConnectLocked(g_connection)) return false;
        // A stream carries the terminating NUL as the record separator.
        const size_t size = g_connection.type == SOCK_STREAM ? length + 1 : length;
        switch (SendAll(g_connection, record, size)) {
        case Sent::Yes:
        case Sent::Dropped:
            return true;
        case Sent::Broken:
            DisconnectLocked(g_connection);
            break;
        }
    }
    return false;
}

// LOG_CONS: a record no log daemon could take goes to the system console,
// without its priority and timestamp. A console that is slow or not read
// (a serial line, a terminal nobody drains) drops the record rather than
// holding the caller.
void WriteConsole(const char* text, size_t length)
{
    const int fd = ::open(kConsole, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    if (::write(fd, text, length) >= 0) (void)::write(fd, "\r\n", 2);
    ::close(fd);
}

// Appends with snprintf rules to buffer[*pos..end); *pos stops at the last
// byte (the terminator) when the text does not fit.
void VAppend(char* buffer, size_t* pos, const char* format, va_list args)
{
    const int n = vsnprintf(buffer + *pos, kRecordSize - *pos, format, args);
    if (n > 0) *pos += static_cast<size_t>(n);
    if (*pos >= kRecordSize) *pos = kRecordSize - 1;
}

void Append(char* buffer, size_t* pos, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Append(char* buffer, size_t* pos, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VAppend(buffer, pos, format, args);
    va_end(args);
}

// A record under construction: the syslog header, then the line prefix
// "file:line:function: "; the caller adds the text and calls Emit.
class Record {
public:
    Record(const char* ident, uint32_t level, const char* file, const char* function, int line)
    {
        static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const time_t now = ::time(nullptr);
        struct tm tm {};
        if (::localtime_r(&now, &tm) == nullptr) tm = {};
        Append(m_text, &m_pos, "<%d>%s %2d %02d:%02d:%02d ", kFacility | PriorityOf(level),
               kMonths[static_cast<unsigned>(tm.tm_mon) % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        m_message = m_pos;
        Append(m_text, &m_pos, "%s[%d]: %s:%d:%s: ", ident != nullptr ? ident : kDefaultIdent,
               static_cast<int>(::getpid()), file != nullptr ? file : "", line, function != nullptr ? function : "");
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    char* text() { return m_text; }
    size_t& pos() { return m_pos; }

    void Emit()
    {
        m_text[m_pos] = '\0';
        if (!SendRecord(m_text, m_pos)) WriteConsole(m_text + m_message, m_pos - m_message);
    }

private:
    char m_text[kRecordSize];
    size_t m_pos = 0;
    size_t m_message = 0;  // where "ident[pid]: " starts
};

}  // namespace

namespace commlog {

bool setSocketPathForTesting(const char* path)
{
    const char* p = path != nullptr ? path : kDefaultSocket;
    std::lock_guard<std::mutex> guard(g_connection.lock);
    if (std::strlen(p) >= sizeof(g_connection.path)) return false;
    DisconnectLocked(g_connection);
    std::memset(g_connection.path, 0, sizeof(g_connection.path));
    std::memcpy(g_connection.path, p, std::strlen(p));
    return true;
}

void setRoomWaitForTesting(int roomWaitMs, int waitGapMs)
{
    std::lock_guard<std::mutex> guard(g_connection.lock);
    g_connection.roomWaitMs = roomWaitMs;
    g_connection.waitGapMs = waitGapMs;
    g_connection.noWaitBeforeMs = 0;
    g_connection.stalled = false;
}

void discardForTesting(bool on)
{
    std::lock_guard<std::mutex> guard(g_connection.lock);
    g_connection.discard = on;
}

}  // namespace commlog

extern "C" {

uint32_t CommUtil_RecLog(const char* ident, uint32_t level, const char* file, const char* function, int line,
                         const char* format, ...)
{
    if (format == nullptr) return COMMUTIL_ARGUMENTBAD;
    Record record(ident, level, file, function, line);
    va_list args;
    va_start(args, format);
    // A message longer than the rest of the buffer is cut.
    VAppend(record.text(), &record.pos(), format, args);
    va_end(args);
    record.Emit();
    return COMMUTIL_OK;
}

uint32_t CommUtil_RecData(const char* ident, uint32_t level, const char* file, const char* function, int line,
                          const char* title, const byte* data, size_t length)
{
    if (data == nullptr && length != 0) return COMMUTIL_ARGUMENTBAD;
    Record record(ident, level, file, function, line);
    char* text = record.text();
    size_t& pos = record.pos();
    Append(text, &pos, "DATA[ %s ] length [ %zd ]: ", title != nullptr ? title : "", static_cast<ssize_t>(length));

    // Two lower-case digits per byte; a dump that does not fit is cut at a
    // whole byte.
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < length && pos + 2 < kRecordSize; ++i) {
        text[pos++] = kDigits[data[i] >> 4];
        text[pos++] = kDigits[data[i] & 0x0F];
    }
    record.Emit();
    return COMMUTIL_OK;
}

}  // extern "C"
