// Linked into every test program: while its tests run, the library's log
// records go to a log socket of the program's own, drained and dropped,
// never to the machine's log or, on a machine without a log socket, to its
// console. A test that captures records points the library at its own
// socket and back here when it is done (LogCapture.h).
#include <gtest/gtest.h>

#include <memory>

#include "util/LogSink.h"

// Weak: a program built without the library's log (a crypto test, say) has
// no records to take, and gets no sink.
namespace commlog {
bool setSocketPathForTesting(const char* path) __attribute__((weak));
}  // namespace commlog

namespace {

class LogSinkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (commlog::setSocketPathForTesting == nullptr) return;
        m_sink = std::make_unique<logcapture::Sink>();
        if (m_sink->ok()) logcapture::defaultPath() = m_sink->path();
    }
    void TearDown() override
    {
        if (!m_sink) return;
        logcapture::defaultPath().clear();
        m_sink.reset();
    }

private:
    std::unique_ptr<logcapture::Sink> m_sink;
};

[[maybe_unused]] ::testing::Environment* const g_logSink =
    ::testing::AddGlobalTestEnvironment(new LogSinkEnvironment);

}  // namespace
