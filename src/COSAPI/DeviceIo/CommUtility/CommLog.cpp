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
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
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
// cut to fit the buffer and marked so (see "Record text" below).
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
// holding the caller. The line and its end go out in one call, so that the
// lines of two writers never run into each other; what a full console does
// not take is dropped with the rest of the record.
void WriteConsole(const char* text, size_t length)
{
    const int fd = ::open(kConsole, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    char lineEnd[] = {'\r', '\n'};
    iovec parts[2] = {{const_cast<char*>(text), length}, {lineEnd, sizeof(lineEnd)}};
    ssize_t written;
    do {
        written = ::writev(fd, parts, 2);
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

// --- Record text --------------------------------------------------------------
//
// A record is one line: whatever the writer puts after the timestamp (ident,
// call site, message, dump label) is escaped, so text a device or a file
// supplied can neither end the record nor forge a second one behind it, nor
// change how a reader sees the rest of it. Printable ASCII and well-formed
// UTF-8 (the driver's Chinese prompts) stay as they are; control characters
// (C0, DEL, C1), the Unicode line and paragraph separators, the format
// characters but the two joiners (invisible ones such as the zero width
// space, the soft hyphen, the byte-order mark and the tag characters, and
// the bidirectional controls, which reorder the text that follows them) and
// bytes that are not well-formed UTF-8 become "\xNN", one per byte (kHidden
// below lists the characters). A record that does not fit is cut at a whole
// character, escape or dumped byte and ends in kCutMarker, wherever the cut
// falls (in the call site, a dump's label or the text): the marker takes the
// place of the last whole units when less room than it takes is left.

constexpr size_t kLast = kRecordSize - 1;  // the terminator's place in a full record
const char kCutMarker[] = "...";
constexpr size_t kCutMarkerLength = sizeof(kCutMarker) - 1;
constexpr size_t kEscapeLength = 4;  // "\xNN"

inline bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The number of leading bytes of text[0..length) that are printable ASCII:
// 32 bytes at a time in the vector registers the target has (the compiler's
// generic vectors), then 8 at a time in a word, then one by one.
size_t PlainPrefix(const char* text, size_t length)
{
    typedef signed char Bytes16 __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        Bytes16 a, b;
        std::memcpy(&a, text + i, 16);
        std::memcpy(&b, text + i + 16, 16);
        // As signed bytes, printable ASCII is from 0x20 up and not 0x7F; the
        // bytes from 0x80 up are negative.
        const Bytes16 odd = (a < 0x20) | (a == 0x7F) | (b < 0x20) | (b == 0x7F);
        uint64_t half[2];
        std::memcpy(half, &odd, sizeof half);
        if ((half[0] | half[1]) != 0) break;
    }
    constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, text + i, 8);
        // Some byte below 0x20 (the subtraction borrows into its top bit), or
        // above 0x7E (adding one sets its top bit, or it was set).
        if ((((w - 0x20 * kOnes) & ~w) | ((w + kOnes) | w)) & kHighs) break;
    }
    while (i < length && IsPlain(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// The well-formed characters that are escaped all the same, byte by byte
// (kHidden): the C1 controls; every format character (general category Cf,
// as of Unicode 15.0) but the zero width non-joiner and joiner (U+200C/D),
// which scripts and emoji sequences need; and the line and paragraph
// separators (U+2028/9). A place Unicode has not given a character yet
// (U+2065, between the format characters) is kept, as any other unassigned
// one. Sorted, and apart from one another.
struct CodeRange {
    uint32_t first, last;
};
constexpr CodeRange kHidden[] = {
    {0x0080, 0x009F},    // C1 controls
    {0x00AD, 0x00AD},    // SOFT HYPHEN
    {0x0600, 0x0605},    // ARABIC NUMBER SIGN .. ARABIC NUMBER MARK ABOVE
    {0x061C, 0x061C},    // ARABIC LETTER MARK
    {0x06DD, 0x06DD},    // ARABIC END OF AYAH
    {0x070F, 0x070F},    // SYRIAC ABBREVIATION MARK
    {0x0890, 0x0891},    // ARABIC POUND MARK ABOVE, ARABIC PIASTRE MARK ABOVE
    {0x08E2, 0x08E2},    // ARABIC DISPUTED END OF AYAH
    {0x180E, 0x180E},    // MONGOLIAN VOWEL SEPARATOR
    {0x200B, 0x200B},    // ZERO WIDTH SPACE
    {0x200E, 0x200F},    // LEFT-TO-RIGHT MARK, RIGHT-TO-LEFT MARK
    {0x2028, 0x202E},    // LINE, PARAGRAPH SEPARATOR; embeddings, overrides, their end
    {0x2060, 0x2064},    // WORD JOINER, the invisible operators
    {0x2066, 0x206F},    // the isolates and their end; the deprecated format characters
    {0xFEFF, 0xFEFF},    // ZERO WIDTH NO-BREAK SPACE (the byte-order mark)
    {0xFFF9, 0xFFFB},    // the interlinear annotation characters
    {0x110BD, 0x110BD},  // KAITHI NUMBER SIGN
    {0x110CD, 0x110CD},  // KAITHI NUMBER SIGN ABOVE
    {0x13430, 0x1343F},  // the Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // the shorthand format controls
    {0x1D173, 0x1D17A},  // the musical symbols for beams, ties, slurs and phrases
    {0xE0001, 0xE0001},  // LANGUAGE TAG
    {0xE0020, 0xE007F},  // the tag characters
};

constexpr bool SortedApart(const CodeRange* r, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (r[i].first > r[i].last) return false;
        if (i > 0 && r[i].first <= r[i - 1].last + 1) return false;
    }
    return true;
}
static_assert(SortedApart(kHidden, sizeof(kHidden) / sizeof(kHidden[0])), "kHidden: sorted ranges, apart");

// Which lead bytes (0xC0..0xFF, one bit each from bit 0) start a character of
// kHidden, made from it: a character whose lead byte starts none (every
// Chinese character, U+3400..U+9FFF, for one) is kept without being decoded.
constexpr uint64_t MakeHiddenLeads()
{
    uint64_t leads = 0;
    for (const CodeRange& r : kHidden) {
        for (uint32_t cp = r.first; cp <= r.last; ++cp) {
            const uint32_t lead = cp < 0x800 ? 0xC0 | cp >> 6 : cp < 0x10000 ? 0xE0 | cp >> 12 : 0xF0 | cp >> 18;
            leads |= uint64_t{1} << (lead - 0xC0);
        }
    }
    return leads;
}
constexpr uint64_t kHiddenLeads = MakeHiddenLeads();

// Which blocks of 64 code points of the first plane hold a character of
// kHidden, one bit a block, made from it: most other characters of the first
// plane (the full-width punctuation of Chinese text among them) are told
// kept by their block alone, without a search.
constexpr uint32_t kBlockShift = 6;
struct BlockBits {
    uint64_t word[(0x10000 >> kBlockShift) / 64];
};
constexpr BlockBits MakeHiddenBlocks()
{
    BlockBits bits{};
    for (const CodeRange& r : kHidden) {
        if (r.first > 0xFFFF) break;
        for (uint32_t block = r.first >> kBlockShift; block <= (std::min<uint32_t>(r.last, 0xFFFF) >> kBlockShift);
             ++block)
            bits.word[block / 64] |= uint64_t{1} << (block % 64);
    }
    return bits;
}
constexpr BlockBits kHiddenBlocks = MakeHiddenBlocks();

// Whether code point cp (U+0080 or above) is in kHidden: the first range
// that does not end below it must start at or below it.
inline bool IsHidden(uint32_t cp)
{
    if (cp <= 0xFFFF) {
        const uint32_t block = cp >> kBlockShift;
        if (((kHiddenBlocks.word[block / 64] >> (block % 64)) & 1) == 0) return false;
    }
    const CodeRange* end = kHidden + sizeof(kHidden) / sizeof(kHidden[0]);
    const CodeRange* r =
        std::lower_bound(kHidden, end, cp, [](const CodeRange& range, uint32_t v) { return range.last < v; });
    return r != end && r->first <= cp;
}

// The bytes at p[0..n) (p[0] not printable ASCII) start one character that
// is kept whole (`length` bytes), or one byte that is escaped (length 1), or
// a character the end of the text cut short (`incomplete`).
struct Unit {
    size_t length;
    bool kept;
    bool incomplete;
};

Unit NextUnit(const unsigned char* p, size_t n)
{
    const Unit escaped{1, false, false};
    const unsigned char c = p[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return escaped;  // a control, DEL, a continuation byte, an overlong lead (C0, C1) or F5..FF
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= n) return {1, false, true};
        const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (p[i] < lo || p[i] > hi) return escaped;
    }
    const Unit kept{length, true, false};
    if (((kHiddenLeads >> (c - 0xC0)) & 1) == 0) return kept;
    // The lead byte's bits (5, 4 or 3 of them), then 6 from each other byte.
    uint32_t cp = c & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
    if (IsHidden(cp)) return escaped;
    return kept;
}

// The last place at which the cut marker still fits; every place of the
// record up to it so far that ends a whole unit is a candidate.
inline void NoteUnitEnd(size_t at, size_t* markAt)
{
    if (at + kCutMarkerLength <= kLast && at > *markAt) *markAt = at;
}
// Every place of buffer[from..to] ends a unit (printable ASCII, dump digits
// taken in pairs by the caller).
inline void NotePlainRun(size_t from, size_t to, size_t* markAt)
{
    if (from + kCutMarkerLength <= kLast) NoteUnitEnd(std::min(to, kLast - kCutMarkerLength), markAt);
}

// Escapes buffer[from..end) in place (bytes from `start` to `from` are
// printable ASCII already) and returns the text's new end. `cut`: the text
// went on past `end`. What does not fit before the terminator's place is cut
// off at a unit; *markAt follows the last unit end at which the marker fits
// (earlier parts of the record included). A cut text ends in the marker,
// put at *markAt; sets *cut when so.
__attribute__((noinline)) size_t EscapeFrom(char* buffer, size_t start, size_t from, size_t end, bool* cut,
                                            size_t* markAt)
{
    static const char kDigits[] = "0123456789abcdef";
    unsigned char raw[kRecordSize];
    const size_t n = end - from;
    std::memcpy(raw, buffer + from, n);
    NotePlainRun(start, from, markAt);
    size_t out = from;
    for (size_t i = 0; i < n;) {
        NoteUnitEnd(out, markAt);
        const Unit u = IsPlain(raw[i]) ? Unit{1, true, false} : NextUnit(raw + i, n - i);
        if (u.incomplete && *cut) break;  // a character cut short where the text was cut
        const size_t width = u.kept ? u.length : kEscapeLength;
        if (out + width > kLast) {
            *cut = true;
            break;
        }
        if (u.kept) {
            std::memcpy(buffer + out, raw + i, u.length);
        } else {
            buffer[out] = '\\';
            buffer[out + 1] = 'x';
            buffer[out + 2] = kDigits[raw[i] >> 4];
            buffer[out + 3] = kDigits[raw[i] & 0x0F];
        }
        out += width;
        i += u.length;
    }
    NoteUnitEnd(out, markAt);
    if (!*cut) return out;
    std::memcpy(buffer + *markAt, kCutMarker, kCutMarkerLength);
    return *markAt + kCutMarkerLength;
}

// Makes buffer[start..end) a safe part of the record (see above) and returns
// its end; `cut` and `markAt` as for EscapeFrom. The common text, printable
// ASCII that fits, is only looked at.
size_t Escape(char* buffer, size_t start, size_t end, bool* cut, size_t* markAt)
{
    const size_t plain = start + PlainPrefix(buffer + start, end - start);
    if (plain < end) return EscapeFrom(buffer, start, plain, end, cut, markAt);
    NotePlainRun(start, end, markAt);
    if (!*cut) return end;
    std::memcpy(buffer + *markAt, kCutMarker, kCutMarkerLength);
    return *markAt + kCutMarkerLength;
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
        // Always fits: "<nn>Mmm dd hh:mm:ss ".
        const int n = std::snprintf(m_text, kRecordSize, "<%d>%s %2d %02d:%02d:%02d ", kFacility | PriorityOf(level),
                                    kMonths[static_cast<unsigned>(tm.tm_mon) % 12], tm.tm_mday, tm.tm_hour,
                                    tm.tm_min, tm.tm_sec);
        m_pos = n > 0 ? static_cast<size_t>(n) : 0;
        m_message = m_pos;
        m_markAt = m_pos;
        Append("%s[%d]: %s:%d:%s: ", ident != nullptr ? ident : kDefaultIdent, static_cast<int>(::getpid()),
               file != nullptr ? file : "", line, function != nullptr ? function : "");
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Appends the formatted text, escaped; nothing once the record was cut.
    void VAppend(const char* format, va_list args)
    {
        if (m_cut) return;
        const size_t start = m_pos;
        const int n = vsnprintf(m_text + start, kRecordSize - start, format, args);
        if (n <= 0) return;
        const size_t end = std::min(start + static_cast<size_t>(n), kLast);
        m_cut = start + static_cast<size_t>(n) > kLast;
        m_pos = Escape(m_text, start, end, &m_cut, &m_markAt);
    }
    void Append(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        VAppend(format, args);
        va_end(args);
    }

    // Two lower-case digits per byte; a dump that does not fit is cut at a
    // whole byte and ends in the marker (in place of the end of what comes
    // before it when not even the marker fits).
    void AppendHex(const byte* data, size_t length)
    {
        static const char kDigits[] = "0123456789abcdef";
        if (m_cut) return;
        const size_t room = kLast - m_pos;
        size_t count = length;
        if (count > room / 2) {
            m_cut = true;
            count = room >= kCutMarkerLength ? (room - kCutMarkerLength) / 2 : 0;
        }
        char* out = m_text + m_pos;
        for (size_t i = 0; i < count; ++i) {
            *out++ = kDigits[data[i] >> 4];
            *out++ = kDigits[data[i] & 0x0F];
        }
        // Each pair of digits ends a unit: the last pair end that leaves room
        // for the marker.
        if (room >= kCutMarkerLength)
            NoteUnitEnd(m_pos + 2 * std::min(count, (room - kCutMarkerLength) / 2), &m_markAt);
        m_pos += 2 * count;
        if (m_cut) {
            std::memcpy(m_text + m_markAt, kCutMarker, kCutMarkerLength);
            m_pos = m_markAt + kCutMarkerLength;
        }
    }

    void Emit()
    {
        m_text[m_pos] = '\0';
        if (!SendRecord(m_text, m_pos)) WriteConsole(m_text + m_message, m_pos - m_message);
    }

private:
    size_t m_pos = 0;
    size_t m_message = 0;  // where "ident[pid]: " starts
    size_t m_markAt = 0;   // the last unit end so far at which the cut marker fits
    bool m_cut = false;    // the text was cut: nothing more is added
    // Last and with no padding after it, so that a write past it leaves the
    // object (the address sanitizer sees it).
    alignas(alignof(size_t)) char m_text[kRecordSize];

    friend constexpr bool TextEndsTheRecord();
};

constexpr bool TextEndsTheRecord() { return sizeof(Record) == offsetof(Record, m_text) + kRecordSize; }
static_assert(TextEndsTheRecord(), "nothing may follow a record's text");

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
    record.VAppend(format, args);
    va_end(args);
    record.Emit();
    return COMMUTIL_OK;
}

uint32_t CommUtil_RecData(const char* ident, uint32_t level, const char* file, const char* function, int line,
                          const char* title, const byte* data, size_t length)
{
    if (data == nullptr && length != 0) return COMMUTIL_ARGUMENTBAD;
    Record record(ident, level, file, function, line);
    record.Append("DATA[ %s ] length [ %zd ]: ", title != nullptr ? title : "", static_cast<ssize_t>(length));
    record.AppendHex(data, length);
    record.Emit();
    return COMMUTIL_OK;
}

}  // extern "C"
