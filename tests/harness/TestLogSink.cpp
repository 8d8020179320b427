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

class LogSinkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (std::getenv(testtmp::kVariable) == nullptr) {
            std::string dir = "/tmp/vxtest.XXXXXX";
            if (::mkdtemp(&dir[0]) != nullptr && ::setenv(testtmp::kVariable, dir.c_str(), 1) == 0) m_tmp = dir;
        }
        if (commlog::setSocketPathForTesting == nullptr) return;
        m_sink = std::make_unique<logcapture::Sink>();
        if (m_sink->ok()) logcapture::defaultPath() = m_sink->path();
    }
    void TearDown() override
    {
        if (m_sink) {
            logcapture::defaultPath().clear();
            m_sink.reset();
        }
        if (!m_tmp.empty()) {
            // The variable stays: threads of the program that outlive the
            // tests may read the environment, which setenv and unsetenv
            // change under them.
            std::error_code ec;
            std::filesystem::remove_all(m_tmp, ec);
            m_tmp.clear();
        }
    }

private:
    std::unique_ptr<logcapture::Sink> m_sink;
    std::string m_tmp;
};

[[maybe_unused]] ::testing::Environment* const g_logSink =
    ::testing::AddGlobalTestEnvironment(new LogSinkEnvironment);

}  // namespace
