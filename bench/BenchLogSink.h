// The benchmarks' log records go to a log daemon of their own (see
// tests/util/LogSink.h).
#pragma once

#include "util/LogSink.h"

namespace benchlog {
using Sink = logcapture::Sink;
}  // namespace benchlog
