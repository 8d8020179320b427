// Internals of the log records (CommLog.cpp) for the library's own tests and
// benchmarks; nothing in the shipped library calls these.
#pragma once

#include <cstddef>

namespace commlog {

// The largest record written, header and terminator included: a longer
// message is cut to fit.
constexpr size_t kRecordSize = 8192;

// How long a record may wait for room at a full log socket, and how long
// after such a wait no other record waits (see CommLog.cpp).
constexpr int kRoomWaitMs = 1000;
constexpr int kWaitGapMs = 10000;

// Points the library's log connection at another socket (null: the system's
// /dev/log) and drops the current connection. False when the path does not
// fit a socket address.
bool setSocketPathForTesting(const char* path);

// Replaces the two waits above (a room wait of 0 or less: never wait) and
// forgets any wait or drop so far. A test whose own reader takes every
// record gives a long room wait and no gap, so that no record is dropped
// because the machine ran the reader late.
void setRoomWaitForTesting(int roomWaitMs, int waitGapMs);

// True: records are built in full and then dropped, never sent anywhere (the
// fuzz targets, which would flood the machine's log).
void discardForTesting(bool on);

}  // namespace commlog
