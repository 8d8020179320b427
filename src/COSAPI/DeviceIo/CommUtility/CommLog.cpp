// One-line syslog records: a formatted message or a labelled hex dump.
#include <sys/types.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CommUtil.h"

namespace {

constexpr size_t kLogBufferSize = 0x100000;  // 1 MiB per record
const char kDefaultIdent[] = "vexorindo";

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

// openlog/syslog/closelog share one process-wide connection and ident, so a
// record from one thread must not be written under another thread's ident.
std::mutex& LogLock()
{
    static std::mutex* lock = new std::mutex;  // never destroyed: logging may run during exit
    return *lock;
}

void Emit(const char* ident, uint32_t level, const char* file, const char* function, int line, const char* text)
{
    std::lock_guard<std::mutex> guard(LogLock());
    openlog(ident != nullptr ? ident : kDefaultIdent, LOG_PID | LOG_CONS, LOG_SYSLOG);
    syslog(PriorityOf(level), "%s:%d:%s: %s", file != nullptr ? file : "", line, function != nullptr ? function : "",
           text);
    closelog();
}

}  // namespace

extern "C" {

uint32_t CommUtil_RecLog(const char* ident, uint32_t level, const char* file, const char* function, int line,
                         const char* format, ...)
{
    if (format == nullptr) return COMMUTIL_ARGUMENTBAD;
    char* text = static_cast<char*>(malloc(kLogBufferSize));
    if (text == nullptr) return COMMUTIL_HOST_MEMORY;

    va_list args;
    va_start(args, format);
    // vsnprintf truncates a message longer than the buffer.
    if (vsnprintf(text, kLogBufferSize, format, args) < 0) text[0] = '\0';
    va_end(args);

    Emit(ident, level, file, function, line, text);
    free(text);
    return COMMUTIL_OK;
}

uint32_t CommUtil_RecData(const char* ident, uint32_t level, const char* file, const char* function, int line,
                          const char* title, const byte* data, size_t length)
{
    if (data == nullptr && length != 0) return COMMUTIL_ARGUMENTBAD;
    char* text = static_cast<char*>(malloc(kLogBufferSize));
    if (text == nullptr) return COMMUTIL_HOST_MEMORY;

    int header = snprintf(text, kLogBufferSize, "DATA[ %s ] length [ %zd ]: ", title != nullptr ? title : "",
                          static_cast<ssize_t>(length));
    size_t pos = header < 0 ? 0 : static_cast<size_t>(header);
    if (pos >= kLogBufferSize) pos = kLogBufferSize - 1;  // header alone was truncated

    // Two lower-case digits per byte; a dump that does not fit is truncated
    // at a whole byte.
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < length && pos + 2 < kLogBufferSize; ++i) {
        text[pos++] = kDigits[data[i] >> 4];
        text[pos++] = kDigits[data[i] & 0x0F];
    }
    text[pos] = '\0';

    Emit(ident, level, file, function, line, text);
    free(text);
    return COMMUTIL_OK;
}

}  // extern "C"
