// Linked into every test program: while its tests run, the library's log
// records go to a log socket of the program's own, drained and dropped,
// never to the machine's log or, on a machine without a log socket, to its
// console. A test that captures records points the library at its own
// socket and back here when it is done (LogCapture.h).
//
// It also keeps the program's folder for temporary folders (util/TestTmp.h):
// made first, removed last with whatever is left in it, by the run that made
// it (a death test's child inherits it and leaves it alone).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "util/LogSink.h"
#include "util/TestTmp.h"

// Weak: a program built without the library's log (a crypto test, say) has
// no records to take, and gets no sink.
namespace commlog {
bool setSocketPathForTesting(const char* path) __attribute__((weak));
}  // namespace commlog

namespace {

// The program's folder for temporary folders. Registered first: set up
// before the sink (whose socket lives in it), torn down after it.
class TestTmpEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (std::getenv(testtmp::kVariable) != nullptr) return;  // a death test's child
        std::string dir = "/tmp/vxtest.XXXXXX";
        if (::mkdtemp(&dir[0]) != nullptr && ::setenv(testtmp::kVariable, dir.c_str(), 1) == 0) m_dir = dir;
    }
    void TearDown() override
    {
        if (m_dir.empty()) return;
        // The variable stays: threads of the program that outlive the tests
        // may read the environment, which setenv and unsetenv change under
        // them.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }

private:
    std::string m_dir;
};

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

// In this order (one translation unit: its statics are made in order).
[[maybe_unused]] ::testing::Environment* const g_testTmp =
    ::testing::AddGlobalTestEnvironment(new TestTmpEnvironment);
[[maybe_unused]] ::testing::Environment* const g_logSink =
    ::testing::AddGlobalTestEnvironment(new LogSinkEnvironment);

}  // namespace
