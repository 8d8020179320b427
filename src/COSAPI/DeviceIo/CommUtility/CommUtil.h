// Common utilities: logging to syslog, hex and byte helpers, time, process
// and thread ids, named recursive mutexes and joinable threads. Every
// function returns a CommUtilRet code (COMMUTIL_* in COSCommon.h) unless
// stated otherwise.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "../../COSCommon.h"

extern "C" {

// Logging: one syslog record "%s:%d:%s: %s" (file, line, function, text)
// under the ident (default "vexorindo"), facility LOG_SYSLOG, with the pid.
// Levels 0 crit, 1 err, 2 warning, 3 info, 4 and above debug. Records go over
// the library's own connection to the log socket: the process's openlog()
// state is never touched. A record is at most 8 KiB; a longer one is cut.
uint32_t CommUtil_RecLog(const char* ident, uint32_t level, const char* file, const char* function, int line,
                         const char* format, ...) __attribute__((format(printf, 6, 7)));
uint32_t CommUtil_RecData(const char* ident, uint32_t level, const char* file, const char* function, int line,
                          const char* title, const byte* data, size_t length);

// Hex text and strings.
uint32_t CommUtil_String2Hex(const char* text, byte* out, size_t* ioLength);
uint32_t CommUtil_Hex2String(const byte* data, size_t length, char* out, size_t* ioLength, int upper);
uint32_t CommUtil_TrimString(char* text);

// Bytes.
uint32_t CommUtil_IsLittleEndian(void);
void CommUtil_ReverseData(byte* data, size_t length);
uint32_t CommUtil_XorData(const byte* a, size_t aLength, const byte* b, size_t bLength, byte* out,
                          size_t* ioOutLength);

// Time and ids.
uint32_t CommUtil_Sleep(int milliseconds);
uint64_t CommUtil_GetTickCount(void);  // wall clock, ms since the epoch (not monotonic)
uint64_t CommUtil_MonotonicMs(void);   // monotonic clock in ms, for deadlines and idle times
long CommUtil_GetTID(void);
int CommUtil_GetPID(void);
uint32_t CommUtil_Inner_EntryStub(const void* p, size_t n);
uint32_t CommUtil_Inner_ExitStub(const void* p, size_t n);

// Named recursive mutexes (shared by everyone who creates the same name).
uint32_t CommUtil_Mutex_Init(const char* name, void** outHandle);
uint32_t CommUtil_Mutex_Lock(void* handle);
uint32_t CommUtil_Mutex_Unlock(void* handle);
uint32_t CommUtil_Mutex_Destroy(void* handle);

// Joinable threads.
uint32_t CommUtil_Thread_Create(int (*fn)(void*), void* arg, void** outHandle);
uint32_t CommUtil_Thread_Terminate(void* handle);
uint32_t CommUtil_Thread_Join(void* handle);

}  // extern "C"

// Test seam of CommUtil_Sleep: while a hook is set, a positive pause is handed
// to it instead of being slept. Returns the hook it replaces (null: none).
using CommUtilSleepHook = void (*)(int milliseconds);
CommUtilSleepHook CommUtil_SetSleepHook(CommUtilSleepHook hook);

// Convenience macro for library-internal logging with the call site filled in,
// and its level for traces.
constexpr uint32_t kCosLogDebug = 4;
#define COS_LOG(level, ...) CommUtil_RecLog(nullptr, (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
