// Log records. The test executable defines openlog/syslog/closelog itself, so
// the library's calls land here instead of in the C library.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommUtil.h"

namespace {

struct LogEvent {
    enum Kind { Open, Record, Close } kind;
    std::string ident;  // Open
    int option = 0;     // Open
    int facility = 0;   // Open
    int priority = 0;   // Record
    std::string format; // Record
    std::string text;   // Record, formatted
};

std::mutex g_eventsLock;
std::vector<LogEvent> g_events;

void RecordEvent(LogEvent e)
{
    std::lock_guard<std::mutex> guard(g_eventsLock);
    g_events.push_back(std::move(e));
}

std::vector<LogEvent> TakeEvents()
{
    std::lock_guard<std::mutex> guard(g_eventsLock);
    std::vector<LogEvent> out;
    out.swap(g_events);
    return out;
}

void FormatRecord(int priority, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    vsnprintf(&text[0], text.size() + 1, format, args);
    LogEvent e{LogEvent::Record, "", 0, 0, priority, format, text};
    RecordEvent(std::move(e));
}

}  // namespace

extern "C" {
void openlog(const char* ident, int option, int facility)
{
    RecordEvent(LogEvent{LogEvent::Open, ident != nullptr ? ident : "(null)", option, facility, 0, "", ""});
}
void syslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatRecord(priority, format, args);
    va_end(args);
}
// The fortified form, in case the library is built with _FORTIFY_SOURCE.
void __syslog_chk(int priority, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatRecord(priority, format, args);
    va_end(args);
}
void closelog(void) { RecordEvent(LogEvent{LogEvent::Close, "", 0, 0, 0, "", ""}); }
}

namespace {

class LogTest : public testing::Test {
protected:
    void SetUp() override { TakeEvents(); }
};

// Checks that events are exactly one open/record/close triple and returns the record.
LogEvent ExpectOneRecord(const std::vector<LogEvent>& events, const std::string& ident)
{
    EXPECT_EQ(events.size(), 3u);
    if (events.size() != 3) return {};
    EXPECT_EQ(events[0].kind, LogEvent::Open);
    EXPECT_EQ(events[0].ident, ident);
    EXPECT_EQ(events[0].option, LOG_PID | LOG_CONS);
    EXPECT_EQ(events[0].facility, LOG_SYSLOG);
    EXPECT_EQ(events[1].kind, LogEvent::Record);
    EXPECT_EQ(events[1].format, "%s:%d:%s: %s");
    EXPECT_EQ(events[2].kind, LogEvent::Close);
    return events[1];
}

TEST_F(LogTest, RecordLineForm)
{
    EXPECT_EQ(CommUtil_RecLog("biodrv", 4, "driver.cpp", "ops_open", 42, "open %s rc=%d", "/dev/x", 7), 0u);
    LogEvent e = ExpectOneRecord(TakeEvents(), "biodrv");
    EXPECT_EQ(e.priority, LOG_DEBUG);
    EXPECT_EQ(e.text, "driver.cpp:42:ops_open: open /dev/x rc=7");
}

TEST_F(LogTest, DefaultIdent)
{
    EXPECT_EQ(CommUtil_RecLog(nullptr, 3, "f.c", "fn", 1, "x"), 0u);
    LogEvent e = ExpectOneRecord(TakeEvents(), "vexorindo");
    EXPECT_EQ(e.text, "f.c:1:fn: x");
}

TEST_F(LogTest, LevelMapping)
{
    const struct {
        uint32_t level;
        int priority;
    } cases[] = {
        {0, LOG_CRIT}, {1, LOG_ERR}, {2, LOG_WARNING}, {3, LOG_INFO}, {4, LOG_DEBUG},
        {5, LOG_DEBUG}, {6, LOG_DEBUG}, {9, LOG_DEBUG}, {0xFFFFFFFF, LOG_DEBUG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(CommUtil_RecLog("t", c.level, "f", "g", 1, "m"), 0u);
        EXPECT_EQ(ExpectOneRecord(TakeEvents(), "t").priority, c.priority);
        const byte data[1] = {1};
        EXPECT_EQ(CommUtil_RecData("t", c.level, "f", "g", 1, "d", data, 1), 0u);
        EXPECT_EQ(ExpectOneRecord(TakeEvents(), "t").priority, c.priority);
    }
}

TEST_F(LogTest, DataRecords)
{
    const byte data[] = {0x01, 0xAB};
    const struct {
        const char* title;
        const byte* data;
        size_t length;
        const char* text;
    } cases[] = {
        {"rx", data, 2, "f.c:7:fn: DATA[ rx ] length [ 2 ]: 01ab"},
        {"empty", data, 0, "f.c:7:fn: DATA[ empty ] length [ 0 ]: "},
        {"none", nullptr, 0, "f.c:7:fn: DATA[ none ] length [ 0 ]: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(CommUtil_RecData(nullptr, 4, "f.c", "fn", 7, c.title, c.data, c.length), 0u);
        EXPECT_EQ(ExpectOneRecord(TakeEvents(), "vexorindo").text, c.text);
    }
}

TEST_F(LogTest, NullTextIsAnArgumentError)
{
    EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, nullptr), 0x80000002u);
    EXPECT_EQ(CommUtil_RecData("t", 4, "f", "g", 1, "d", nullptr, 3), 0x80000002u);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(LogTest, OversizeMessageIsTruncated)
{
    std::string big(3u << 20, 'x');  // 3 MiB
    EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, "%s", big.c_str()), 0u);
    LogEvent e = ExpectOneRecord(TakeEvents(), "t");
    const std::string prefix = "f:1:g: ";
    ASSERT_EQ(e.text.size(), prefix.size() + 0x100000 - 1);
    EXPECT_EQ(e.text.find_first_not_of('x', prefix.size()), std::string::npos);
}

TEST_F(LogTest, OversizeDumpIsTruncatedAtAWholeByte)
{
    std::vector<byte> data(600000, 0xA5);  // 1.2 million digits
    EXPECT_EQ(CommUtil_RecData("t", 4, "f", "g", 1, "big", data.data(), data.size()), 0u);
    LogEvent e = ExpectOneRecord(TakeEvents(), "t");
    const std::string header = "f:1:g: DATA[ big ] length [ 600000 ]: ";
    ASSERT_EQ(e.text.compare(0, header.size(), header), 0);
    size_t digits = e.text.size() - header.size();
    EXPECT_EQ(digits % 2, 0u);
    EXPECT_LE(e.text.size() - 7, 0x100000u - 1);  // the record text fits the buffer
    EXPECT_GT(digits, 0x100000u - 100);
    EXPECT_EQ(e.text.find_first_not_of("a5", header.size()), std::string::npos);
}

TEST_F(LogTest, ConcurrentRecordsKeepTheirIdent)
{
    constexpr int kThreads = 8, kRecords = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string ident = "id" + std::to_string(t);
            for (int i = 0; i < kRecords; ++i) CommUtil_RecLog(ident.c_str(), 4, "f", "g", 1, "%s", ident.c_str());
        });
    }
    for (auto& t : threads) t.join();
    std::vector<LogEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), static_cast<size_t>(3 * kThreads * kRecords));
    // Every record sits between an open of its own ident and a close.
    for (size_t i = 0; i < events.size(); i += 3) {
        ASSERT_EQ(events[i].kind, LogEvent::Open);
        ASSERT_EQ(events[i + 1].kind, LogEvent::Record);
        ASSERT_EQ(events[i + 2].kind, LogEvent::Close);
        ASSERT_EQ(events[i + 1].text, "f:1:g: " + events[i].ident);
    }
}

}  // namespace
