// Internals of the log records (CommLog.cpp) for the library's own tests and
// benchmarks; nothing in the shipped library calls these.
#pragma once

#include <cstddef>

namespace commlog {

// The largest record written, header and terminator included: a longer
// message is cut to fit.
constexpr size_t kRecordSize = 8192;

// Points the library's log connection at another socket (null: the system's
// /dev/log) and drops the current connection. False when the path does not
// fit a socket address.
bool setSocketPathForTesting(const char* path);

}  // namespace commlog
