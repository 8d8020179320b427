// Standard output of the process captured for tests that check printed
// lines (lines printed by other threads included).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace testio {

// Standard output (or standard error, given STDERR_FILENO) redirected into
// a pipe for as long as the object lives.
class StdoutCapture {
public:
    explicit StdoutCapture(int stream = STDOUT_FILENO) : m_stream(stream) {
        flush();
        EXPECT_EQ(pipe(m_fds), 0);
        m_saved = dup(m_stream);
        dup2(m_fds[1], m_stream);
    }
    ~StdoutCapture() {
        flush();
        dup2(m_saved, m_stream);
        close(m_saved);
        close(m_fds[0]);
        close(m_fds[1]);
    }
    // Reads until `text` has arrived (or a generous bound passes) and returns
    // all that arrived.
    std::string readUntil(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_text.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) drain(100);
        return m_text;
    }
    std::string now() {
        drain(0);
        return m_text;
    }

private:
    void flush() { std::fflush(m_stream == STDERR_FILENO ? stderr : stdout); }
    void drain(int waitMs) {
        pollfd p{m_fds[0], POLLIN, 0};
        while (::poll(&p, 1, waitMs) > 0) {
            char buf[256];
            const ssize_t n = read(m_fds[0], buf, sizeof buf);
            if (n <= 0) break;
            m_text.append(buf, static_cast<size_t>(n));
            waitMs = 0;
        }
    }
    int m_stream;
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
    std::string m_text;
};

}  // namespace testio
