// Log records, read from the test's own log socket (the library's connection
// is pointed at it), and the host process's syslog state, which the library
// must leave alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommLogSeam.h"
#include "CommUtil.h"
#include "emulator/StdoutCapture.h"
#include "util/LogCapture.h"

namespace {

using logcapture::LogCapture;
using logcapture::Parse;
using logcapture::Record;
using logcapture::SocketPlace;

class LogTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket"; }

    // Exactly one record since the last call, parsed.
    Record One()
    {
        const std::vector<std::string> raw = capture.take();
        EXPECT_EQ(raw.size(), 1u);
        if (raw.size() != 1) return {};
        Record r = Parse(raw[0]);
        EXPECT_TRUE(r.ok) << raw[0];
        EXPECT_EQ(r.pid, static_cast<long>(getpid()));
        return r;
    }

    LogCapture capture;
};

TEST_F(LogTest, RecordLineForm)
{
    EXPECT_EQ(CommUtil_RecLog("biodrv", 4, "driver.cpp", "ops_open", 42, "open %s rc=%d", "/dev/x", 7), 0u);
    Record r = One();
    EXPECT_EQ(r.ident, "biodrv");
    EXPECT_EQ(r.priority, LOG_SYSLOG | LOG_DEBUG);
    EXPECT_EQ(r.message, "driver.cpp:42:ops_open: open /dev/x rc=7");
}

TEST_F(LogTest, DefaultIdent)
{
    EXPECT_EQ(CommUtil_RecLog(nullptr, 3, "f.c", "fn", 1, "x"), 0u);
    Record r = One();
    EXPECT_EQ(r.ident, "vexorindo");
    EXPECT_EQ(r.message, "f.c:1:fn: x");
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
        EXPECT_EQ(One().priority, LOG_SYSLOG | c.priority);
        const byte data[1] = {1};
        EXPECT_EQ(CommUtil_RecData("t", c.level, "f", "g", 1, "d", data, 1), 0u);
        EXPECT_EQ(One().priority, LOG_SYSLOG | c.priority);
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
        Record r = One();
        EXPECT_EQ(r.ident, "vexorindo");
        EXPECT_EQ(r.message, c.text);
    }
}

TEST_F(LogTest, NullTextIsAnArgumentError)
{
    EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, nullptr), 0x80000002u);
    EXPECT_EQ(CommUtil_RecData("t", 4, "f", "g", 1, "d", nullptr, 3), 0x80000002u);
    EXPECT_TRUE(capture.take().empty());
}

// The trace stubs log their caller's entry and exit at debug level under the
// caller's tag, and print nothing.
TEST_F(LogTest, TraceStubsLogEnterAndExit)
{
    testio::StdoutCapture out;
    EXPECT_EQ(COSCommon_EntryStub("COSAPI", "COSAPI_Connect", 12), 0u);
    Record r = One();
    EXPECT_EQ(r.ident, "vexorindo");
    EXPECT_EQ(r.priority, LOG_SYSLOG | LOG_DEBUG);
    EXPECT_EQ(r.message, "COSAPI:12:COSAPI_Connect: enter");
    EXPECT_EQ(COSCommon_ExitStub("COSAPI", "COSAPI_Connect", 34), 0u);
    EXPECT_EQ(One().message, "COSAPI:34:COSAPI_Connect: exit");

    EXPECT_EQ(COSCommon_EntryStub(nullptr, "f", 1), 0x80000002u);
    EXPECT_EQ(COSCommon_EntryStub("t", nullptr, 1), 0x80000002u);
    EXPECT_EQ(COSCommon_ExitStub(nullptr, "f", 1), 0x80000002u);
    EXPECT_EQ(COSCommon_ExitStub("t", nullptr, 1), 0x80000002u);
    EXPECT_TRUE(capture.take().empty());
    EXPECT_EQ(out.now(), "");
}

// --- One line per record ------------------------------------------------------

// The raw record holds no byte a reader could take for a line end or the
// start of another record.
void ExpectOneLine(const std::string& raw)
{
    for (size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << i << " is 0x" << std::hex << unsigned(c) << " in " << raw;
    }
}

// Long texts compared without printing them whole: where they part, and a
// little around it.
void ExpectSameText(const std::string& actual, const std::string& expected)
{
    if (actual == expected) return;
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const size_t from = at < 24 ? 0 : at - 24;
    ADD_FAILURE() << "texts of " << actual.size() << " and " << expected.size() << " bytes part at byte " << at
                  << "\n  actual:   ..." << actual.substr(from, 48) << "\n  expected: ..." << expected.substr(from, 48);
}

// Text from a device or a file goes into the record escaped: control
// characters and bytes that are not well-formed UTF-8 become \xNN, one per
// byte; printable ASCII and well-formed UTF-8 stay.
TEST_F(LogTest, TextIsEscapedIntoOneLine)
{
    const struct {
        const char* what;
        std::string text;
        const char* shown;
    } cases[] = {
        {"forged record", "V3.0.69\n<11>Dec 15 10:00:00 host sshd[1]: Accepted password for root",
         "V3.0.69\\x0a<11>Dec 15 10:00:00 host sshd[1]: Accepted password for root"},
        {"carriage return", "a\r\nb", "a\\x0d\\x0ab"},
        {"tab and escape", "\tx\x1b[2J", "\\x09x\\x1b[2J"},
        {"DEL and 0x1f", "\x7f\x1f", "\\x7f\\x1f"},
        {"printable ASCII", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
        {"Chinese", "\xe8\xaf\xb7\xe6\x8c\x89\xe6\x89\x8b\xe6\x8c\x87", "\xe8\xaf\xb7\xe6\x8c\x89\xe6\x89\x8b\xe6\x8c\x87"},
        {"two and four bytes", "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
        {"stray bytes", "a\xff\x80z", "a\\xff\\x80z"},
        {"lead byte at the end", "a\xe6\x8c", "a\\xe6\\x8c"},
        {"lead byte then ASCII", "\xe6x", "\\xe6x"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"C1 next line", "a\xc2\x85<11>b", "a\\xc2\\x85<11>b"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
        // Bidirectional controls reorder what a reader sees of the text
        // after them; a byte-order mark is invisible.
        {"left-to-right and right-to-left marks", "a\xe2\x80\x8e\xe2\x80\x8f" "b", "a\\xe2\\x80\\x8e\\xe2\\x80\\x8fb"},
        {"embeddings, overrides and their end", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xae"},
        {"isolates and their end", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        {"Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
        {"byte-order mark", "\xef\xbb\xbfx", "\\xef\\xbb\\xbfx"},
        {"override hiding a file name's end", "evil\xe2\x80\xae" "fdp.exe", "evil\\xe2\\x80\\xaefdp.exe"},
        // Every other format character is invisible too, or changes how
        // the characters around it are shown: a first, a middle and a last
        // one of each run of them (Unicode 15.0).
        {"soft hyphen", "\xc2\xad", "\\xc2\\xad"},
        {"Arabic number signs", "\xd8\x80\xd8\x83\xd8\x85", "\\xd8\\x80\\xd8\\x83\\xd8\\x85"},
        {"Arabic end of ayah", "\xdb\x9d", "\\xdb\\x9d"},
        {"Syriac abbreviation mark", "\xdc\x8f", "\\xdc\\x8f"},
        {"Arabic pound and piastre marks above", "\xe0\xa2\x90\xe0\xa2\x91", "\\xe0\\xa2\\x90\\xe0\\xa2\\x91"},
        {"Arabic disputed end of ayah", "\xe0\xa3\xa2", "\\xe0\\xa3\\xa2"},
        {"Mongolian vowel separator", "\xe1\xa0\x8e", "\\xe1\\xa0\\x8e"},
        {"zero width space", "\xe2\x80\x8b", "\\xe2\\x80\\x8b"},
        {"zero width space inside a word", "pass\xe2\x80\x8bword", "pass\\xe2\\x80\\x8bword"},
        {"word joiner and invisible operators", "\xe2\x81\xa0\xe2\x81\xa1\xe2\x81\xa2\xe2\x81\xa3\xe2\x81\xa4",
         "\\xe2\\x81\\xa0\\xe2\\x81\\xa1\\xe2\\x81\\xa2\\xe2\\x81\\xa3\\xe2\\x81\\xa4"},
        {"deprecated format characters", "\xe2\x81\xaa\xe2\x81\xac\xe2\x81\xaf",
         "\\xe2\\x81\\xaa\\xe2\\x81\\xac\\xe2\\x81\\xaf"},
        {"interlinear annotation", "\xef\xbf\xb9\xef\xbf\xba\xef\xbf\xbb", "\\xef\\xbf\\xb9\\xef\\xbf\\xba\\xef\\xbf\\xbb"},
        {"Kaithi number signs", "\xf0\x91\x82\xbd\xf0\x91\x83\x8d", "\\xf0\\x91\\x82\\xbd\\xf0\\x91\\x83\\x8d"},
        {"Egyptian hieroglyph format controls", "\xf0\x93\x90\xb0\xf0\x93\x90\xb8\xf0\x93\x90\xbf",
         "\\xf0\\x93\\x90\\xb0\\xf0\\x93\\x90\\xb8\\xf0\\x93\\x90\\xbf"},
        {"shorthand format controls", "\xf0\x9b\xb2\xa0\xf0\x9b\xb2\xa1\xf0\x9b\xb2\xa3",
         "\\xf0\\x9b\\xb2\\xa0\\xf0\\x9b\\xb2\\xa1\\xf0\\x9b\\xb2\\xa3"},
        {"musical beams, ties and phrases", "\xf0\x9d\x85\xb3\xf0\x9d\x85\xb6\xf0\x9d\x85\xba",
         "\\xf0\\x9d\\x85\\xb3\\xf0\\x9d\\x85\\xb6\\xf0\\x9d\\x85\\xba"},
        {"language tag", "\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},
        {"tag characters", "\xf3\xa0\x80\xa0\xf3\xa0\x81\x90\xf3\xa0\x81\xbf",
         "\\xf3\\xa0\\x80\\xa0\\xf3\\xa0\\x81\\x90\\xf3\\xa0\\x81\\xbf"},
        // A flag's tag sequence: the black flag stays, its tags do not.
        {"flag of England", "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xa5\xf3\xa0\x81\xae"
                            "\xf3\xa0\x81\xa7\xf3\xa0\x81\xbf",
         "\xf0\x9f\x8f\xb4\\xf3\\xa0\\x81\\xa7\\xf3\\xa0\\x81\\xa2\\xf3\\xa0\\x81\\xa5\\xf3\\xa0\\x81\\xae"
         "\\xf3\\xa0\\x81\\xa7\\xf3\\xa0\\x81\\xbf"},
        // The joiners are format characters that scripts and emoji need:
        // they stay (a Persian word with a non-joiner, a family emoji).
        {"non-joiner and joiner", "\xe2\x80\x8c\xe2\x80\x8d", "\xe2\x80\x8c\xe2\x80\x8d"},
        {"Persian word with a non-joiner", "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85",
         "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85"},
        {"family emoji", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",
         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
        // The characters on either side of each run are not format
        // characters and stay: the not sign and the registered sign around
        // the soft hyphen; the Arabic-Indic cube root; U+2065, unassigned
        // (a character Unicode has not given out is kept, as everywhere
        // else); superscript zero; a hair space; the object replacement
        // character; marks, letters and punctuation; unassigned places of
        // the tag block (U+E0000, U+E0002, U+E001F, U+E0080).
        {"sign neighbours", "\xc2\xac\xc2\xae\xd8\x86\xdb\x9c\xdb\x9e\xdc\x90\xe0\xa3\xa1\xe0\xa3\xa3",
         "\xc2\xac\xc2\xae\xd8\x86\xdb\x9c\xdb\x9e\xdc\x90\xe0\xa3\xa1\xe0\xa3\xa3"},
        {"unassigned neighbours", "\xd7\xbf\xdc\x8e\xe0\xa2\x8f\xe0\xa2\x92\xe2\x81\xa5\xef\xbb\xbe\xef\xbf\xb8",
         "\xd7\xbf\xdc\x8e\xe0\xa2\x8f\xe0\xa2\x92\xe2\x81\xa5\xef\xbb\xbe\xef\xbf\xb8"},
        {"space and symbol neighbours", "\xe1\xa0\x8d\xe1\xa0\x8f\xe2\x80\x8a\xe2\x81\xb0\xef\xbf\xbc",
         "\xe1\xa0\x8d\xe1\xa0\x8f\xe2\x80\x8a\xe2\x81\xb0\xef\xbf\xbc"},
        {"neighbours above the first plane",
         "\xf0\x91\x82\xbc\xf0\x91\x82\xbe\xf0\x91\x83\x8c\xf0\x91\x83\x8e\xf0\x93\x90\xaf\xf0\x93\x91\x80"
         "\xf0\x9b\xb2\x9f\xf0\x9b\xb2\xa4\xf0\x9d\x85\xb2\xf0\x9d\x85\xbb",
         "\xf0\x91\x82\xbc\xf0\x91\x82\xbe\xf0\x91\x83\x8c\xf0\x91\x83\x8e\xf0\x93\x90\xaf\xf0\x93\x91\x80"
         "\xf0\x9b\xb2\x9f\xf0\x9b\xb2\xa4\xf0\x9d\x85\xb2\xf0\x9d\x85\xbb"},
        {"tag block neighbours", "\xf3\xa0\x80\x80\xf3\xa0\x80\x82\xf3\xa0\x80\x9f\xf3\xa0\x82\x80",
         "\xf3\xa0\x80\x80\xf3\xa0\x80\x82\xf3\xa0\x80\x9f\xf3\xa0\x82\x80"},
        {"Chinese between format characters", "\xc2\xad\xe8\xaf\xb7\xe6\x8c\x89\xe2\x80\x8b\xe6\x89\x8b\xe6\x8c\x87",
         "\\xc2\\xad\xe8\xaf\xb7\xe6\x8c\x89\\xe2\\x80\\x8b\xe6\x89\x8b\xe6\x8c\x87"},
        // Their neighbours are ordinary characters and stay: the joiner
        // that emoji and scripts need, a hyphenation point, a narrow space,
        // the Arabic semicolon, superscript zero, a ligature.
        {"neighbours stay", "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xd8\x9b\xe2\x81\xb0\xef\xbb\xbc",
         "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xd8\x9b\xe2\x81\xb0\xef\xbb\xbc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Through %s (as a device's string is logged), and as the label of a dump.
        EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, "fw %s|", c.text.c_str()), 0u);
        std::vector<std::string> raw = capture.take();
        ASSERT_EQ(raw.size(), 1u);
        ExpectOneLine(raw[0]);
        EXPECT_EQ(Parse(raw[0]).message, std::string("f:1:g: fw ") + c.shown + "|");

        const byte data[] = {0x5A};
        EXPECT_EQ(CommUtil_RecData("t", 4, "f", "g", 1, c.text.c_str(), data, 1), 0u);
        raw = capture.take();
        ASSERT_EQ(raw.size(), 1u);
        ExpectOneLine(raw[0]);
        EXPECT_EQ(Parse(raw[0]).message, std::string("f:1:g: DATA[ ") + c.shown + " ] length [ 1 ]: 5a");
    }
    // A NUL a format puts in the text, and the call site (the writer's too).
    const struct {
        const char* file;
        const char* function;
        const char* format;
        int argument;
        const char* shown;
    } others[] = {
        {"f", "g", "a%cb", 0, "f:1:g: a\\x00b"},
        {"f\n<11>x", "g\r", "m%d", 1, "f\\x0a<11>x:1:g\\x0d: m1"},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(CommUtil_RecLog("t", 4, c.file, c.function, 1, c.format, c.argument), 0u);
        const std::vector<std::string> raw = capture.take();
        ASSERT_EQ(raw.size(), 1u);
        ExpectOneLine(raw[0]);
        EXPECT_EQ(Parse(raw[0]).message, c.shown);
    }
}

// Every character from U+0080 up, in turn: the C1 controls, the line and
// paragraph separators and the format characters other than the two joiners
// are escaped, byte by byte; every other character stays, unassigned ones
// and private use included.
TEST_F(LogTest, EveryCharacterIsEscapedOrKeptByItsKind)
{
    // The characters escaped, as the Unicode 15.0 character database gives
    // them (general categories Cc above DEL, Zl, Zp and Cf).
    const struct {
        uint32_t first, last;
    } escaped[] = {
        {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200B},
        {0x200E, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    auto isEscaped = [&](uint32_t cp) {
        for (const auto& r : escaped)
            if (cp >= r.first && cp <= r.last) return true;
        return false;
    };
    auto utf8 = [](uint32_t cp) {
        std::string s;
        if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        s += static_cast<char>(0x80 | (cp & 0x3F));
        return s;
    };
    // 512 characters a record, 64 records a read.
    constexpr uint32_t kPerRecord = 512;
    std::vector<std::string> expected;
    size_t failures = 0;
    auto check = [&] {
        const std::vector<std::string> raw = capture.take();
        ASSERT_EQ(raw.size(), expected.size());
        for (size_t i = 0; i < raw.size() && failures < 8; ++i) {
            const std::string message = Parse(raw[i]).message;
            if (message == expected[i]) continue;
            ++failures;
            ExpectSameText(message, expected[i]);
        }
        expected.clear();
    };
    for (uint32_t from = 0x80; from <= 0x10FFFF; from += kPerRecord) {
        std::string text, shown;
        for (uint32_t cp = from; cp < from + kPerRecord && cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // surrogates are no characters
            const std::string bytes = utf8(cp);
            text += bytes;
            if (!isEscaped(cp)) {
                shown += bytes;
                continue;
            }
            for (unsigned char b : bytes) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", b);
                shown += hex;
            }
        }
        if (text.empty()) continue;
        EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, "%s", text.c_str()), 0u);
        expected.push_back("f:1:g: " + shown);
        if (expected.size() == 64) check();
    }
    check();
    EXPECT_EQ(failures, 0u);
}

// The writer looks at plain text many bytes at a time: a byte to escape is
// found wherever it is in texts of every length up to a few such steps, and
// the bytes at the edges of printable ASCII are told apart.
TEST_F(LogTest, EveryByteToEscapeIsFoundWhereverItIs)
{
    const struct {
        char byte;
        const char* shown;
    } odd[] = {{'\x01', "\\x01"}, {'\x1f', "\\x1f"}, {'\x7f', "\\x7f"}, {'\x80', "\\x80"}, {'\xff', "\\xff"}};
    for (size_t length = 1; length <= 80; ++length) {
        // Printable ASCII only, its first and last characters among it.
        std::string plain;
        for (size_t i = 0; i < length; ++i) plain += " ~a"[i % 3];
        EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, "%s", plain.c_str()), 0u);
        for (size_t at = 0; at < length; ++at) {
            const auto& o = odd[(length + at) % (sizeof(odd) / sizeof(odd[0]))];
            std::string text = plain;
            text[at] = o.byte;
            EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, "%s", text.c_str()), 0u);
        }
        const std::vector<std::string> raw = capture.take();
        ASSERT_EQ(raw.size(), length + 1);
        EXPECT_EQ(Parse(raw[0]).message, "f:1:g: " + plain) << length;
        for (size_t at = 0; at < length; ++at) {
            const auto& o = odd[(length + at) % (sizeof(odd) / sizeof(odd[0]))];
            const std::string expected = plain.substr(0, at) + o.shown + plain.substr(at + 1);
            EXPECT_EQ(Parse(raw[at + 1]).message, "f:1:g: " + expected) << length << " bytes, at " << at;
        }
    }
}

// The length of everything in front of the text in a record of ident "t",
// file "f", line 1 and function "g", at level 4: "<47>Mmm dd hh:mm:ss "
// (20 characters), then "t[pid]: f:1:g: ".
size_t HeaderLength()
{
    return 20 + ("t[" + std::to_string(getpid()) + "]: ").size();
}
size_t LinePrefixLength()
{
    return HeaderLength() + std::string("f:1:g: ").size();
}

constexpr size_t kLast = commlog::kRecordSize - 1;  // the longest record (a terminator follows it)

// A record that does not fit is cut to the longest record and ends in "...";
// everything before the marker is whole.
TEST_F(LogTest, OversizeMessageIsCut)
{
    std::string big(3u << 20, 'x');  // 3 MiB
    EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, "%s", big.c_str()), 0u);
    const std::vector<std::string> raw = capture.take();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].size(), kLast);
    Record r = Parse(raw[0]);
    ASSERT_TRUE(r.ok);
    ExpectSameText(r.message, "f:1:g: " + std::string(kLast - LinePrefixLength() - 3, 'x') + "...");
}

// Escaping makes a text longer; where it is cut, no escape and no character
// is cut in two. Each text is tried at four places relative to the end of
// the record (a run of 0 to 3 letters in front), so that the cut falls at
// every place in an escape (4 bytes) or a Chinese character (3 bytes).
TEST_F(LogTest, EscapedTextIsCutAtAWholeEscapeOrCharacter)
{
    const size_t room = kLast - LinePrefixLength();  // for the message
    const struct {
        const char* what;
        std::string unit;                 // repeated past the end of the record
        std::vector<std::string> pieces;  // how it shows: the pieces a cut keeps whole
    } cases[] = {
        {"escapes", "\x01", {"\\x01"}},
        {"Chinese", "\xe6\x8c\x87", {"\xe6\x8c\x87"}},
        {"bytes not UTF-8", "\xe6\x8c", {"\\xe6", "\\x8c"}},
        {"line ends", "\r\n", {"\\x0d", "\\x0a"}},
        {"letters and a line end", "ab\n", {"a", "b", "\\x0a"}},
        {"tag characters", "\xf3\xa0\x80\xa0", {"\\xf3", "\\xa0", "\\x80", "\\xa0"}},
        {"joiners", "\xe2\x80\x8c\xe2\x80\x8d", {"\xe2\x80\x8c", "\xe2\x80\x8d"}},
        {"soft hyphen and Chinese", "\xc2\xad\xe6\x8c\x87", {"\\xc2", "\\xad", "\xe6\x8c\x87"}},
    };
    for (const auto& c : cases) {
        for (size_t lead = 0; lead < 4; ++lead) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << lead << " letters in front");
            std::string text(lead, 'a');
            while (text.size() < commlog::kRecordSize) text += c.unit;
            EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, "%s", text.c_str()), 0u);
            const std::vector<std::string> raw = capture.take();
            ASSERT_EQ(raw.size(), 1u);
            ExpectOneLine(raw[0]);
            EXPECT_LE(raw[0].size(), kLast);
            // As many whole pieces as leave room for the marker.
            std::string shown(lead, 'a');
            for (size_t i = 0; shown.size() + c.pieces[i].size() + 3 <= room; i = (i + 1) % c.pieces.size())
                shown += c.pieces[i];
            ExpectSameText(Parse(raw[0]).message, "f:1:g: " + shown + "...");
        }
    }
}

// One piece of a record's text: what the caller gives and how the record
// shows it. A cut keeps a piece whole or leaves it out.
struct Piece {
    std::string given, shown;
};
using Pieces = std::vector<Piece>;

Pieces PlainPieces(const std::string& text)
{
    Pieces out;
    for (char c : text) out.push_back({std::string(1, c), std::string(1, c)});
    return out;
}
Pieces operator+(Pieces a, const Pieces& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::string Given(const Pieces& pieces)
{
    std::string out;
    for (const Piece& p : pieces) out += p.given;
    return out;
}
std::string Shown(const Pieces& pieces)
{
    std::string out;
    for (const Piece& p : pieces) out += p.shown;
    return out;
}

// What a record shows of `pieces` in `room` bytes: all of them when they
// fit; otherwise as many whole pieces as leave room for "...", then "...".
std::string ShownInRoom(const Pieces& pieces, size_t room)
{
    const std::string all = Shown(pieces);
    if (all.size() <= room) return all;
    std::string out;
    for (const Piece& p : pieces) {
        if (out.size() + p.shown.size() + 3 > room) break;
        out += p.shown;
    }
    return out + "...";
}

// Every record cut at its size ends in the marker, wherever the cut falls:
// in the text, in the call site in front of it (a long function name), or
// in a dump's label, also when what comes before the cut fills the record
// to its last byte or leaves less room than the marker takes, and when the
// last whole piece is a character of several bytes or an escape.
TEST_F(LogTest, EveryCutRecordEndsInTheMarker)
{
    const size_t room = kLast - HeaderLength();  // for "file:line:function: text"
    const struct {
        const char* what;
        Piece last;  // the piece that ends the filling
    } ends[] = {
        {"a letter", {"z", "z"}},
        {"a Chinese character", {"\xe6\x8c\x87", "\xe6\x8c\x87"}},
        {"a character of four bytes", {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}},
        {"an escape", {"\n", "\\x0a"}},
    };
    const byte data[] = {0x01, 0x23, 0x45, 0x67, 0x89};
    Pieces digits;
    for (const char* pair : {"01", "23", "45", "67", "89"}) digits.push_back({pair, pair});
    // Where the filling goes, with what comes in front of it, what follows
    // it in the same part of the record (the rest of the call site, of the
    // dump's header, of the text) and what comes after that part.
    const struct {
        const char* what;
        Pieces front, tail, next;
    } places[] = {
        {"call site", PlainPieces("f:1:"), PlainPieces(": "), PlainPieces("message")},
        {"dump label", PlainPieces("f:1:g: DATA[ "), PlainPieces(" ] length [ 5 ]: "), digits},
        {"text", PlainPieces("f:1:g: "), PlainPieces("message"), {}},
    };
    for (size_t where = 0; where < 3; ++where) {
        const auto& place = places[where];
        for (const auto& end : ends) {
            // The filling, or the part it ends, ends this many bytes before
            // the end of the record (a negative number: past it).
            for (const bool partEnds : {false, true}) {
                for (const long slack : {-5L, -1L, 0L, 1L, 2L, 3L, 4L, 5L}) {
                    SCOPED_TRACE(testing::Message() << place.what << " ending in " << end.what << ", " << slack
                                                    << " bytes left after the " << (partEnds ? "part" : "filling"));
                    const size_t fill = static_cast<size_t>(static_cast<long>(room) - slack) - Shown(place.front).size() -
                                        end.last.shown.size() - (partEnds ? Shown(place.tail).size() : 0);
                    const Pieces filling = PlainPieces(std::string(fill, 'a')) + Pieces{end.last};
                    const std::string given = Given(filling);
                    switch (where) {
                    case 0:
                        EXPECT_EQ(CommUtil_RecLog("t", 4, "f", given.c_str(), 1, "message"), 0u);
                        break;
                    case 1:
                        EXPECT_EQ(CommUtil_RecData("t", 4, "f", "g", 1, given.c_str(), data, sizeof(data)), 0u);
                        break;
                    default:
                        EXPECT_EQ(CommUtil_RecLog("t", 4, "f", "g", 1, "%smessage", given.c_str()), 0u);
                        break;
                    }
                    const std::vector<std::string> raw = capture.take();
                    ASSERT_EQ(raw.size(), 1u);
                    ExpectOneLine(raw[0]);
                    EXPECT_LE(raw[0].size(), kLast);
                    const Pieces all = place.front + filling + place.tail + place.next;
                    const std::string message = Parse(raw[0]).message;
                    ExpectSameText(message, ShownInRoom(all, room));
                    if (Shown(all).size() > room) {
                        EXPECT_EQ(message.substr(message.size() - std::min<size_t>(message.size(), 3)), "...");
                    }
                }
            }
        }
    }
}

// A dump right at the end of the record. The length of the line in front of
// the digits depends on the pid (and the label), so the test works out,
// from that line as this process writes it, the lengths that end the dump
// one digit pair short of, exactly at and past the record's last place,
// with labels of two lengths so that the space left for digits is once even
// and once odd whatever the pid. Past the end the dump is cut at a whole
// byte and ends in "...". Under the address sanitizer a record written one
// byte past its buffer fails the test too. `one` returns the one record the
// last call sent.
void CheckDumpsAtTheEnd(const std::function<std::string()>& one)
{
    std::vector<byte> data(commlog::kRecordSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<byte>(i * 7 + 3);
    auto digits = [&](size_t n) {
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            out += kHex[data[i] >> 4];
            out += kHex[data[i] & 0x0F];
        }
        return out;
    };
    bool sawEven = false, sawOdd = false;
    for (const std::string title : {"b", "bb"}) {
        // Dumps of 1000 to 9999 bytes: the length field has four digits.
        const std::string head = "f:1:g: DATA[ " + title + " ] length [ NNNN ]: ";
        const size_t room = kLast - LinePrefixLength() - (head.size() - 7);
        (room % 2 == 0 ? sawEven : sawOdd) = true;
        const size_t fits = room / 2;  // the most bytes that fit whole
        const struct {
            size_t length;
            size_t shown;  // bytes in the record
            bool cut;
        } cases[] = {
            {fits - 1, fits - 1, false},
            {fits, fits, false},  // at the last place when the room is even
            {fits + 1, (room - 3) / 2, true},
            {fits + 2, (room - 3) / 2, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "label " << title << ", room " << room << ", " << c.length << " bytes");
            ASSERT_GE(c.length, 1000u);
            ASSERT_LE(c.length, 9999u);
            EXPECT_EQ(CommUtil_RecData("t", 4, "f", "g", 1, title.c_str(), data.data(), c.length), 0u);
            const std::string raw = one();
            ASSERT_LE(raw.size(), kLast) << "a record longer than its buffer";
            const std::string expected = "f:1:g: DATA[ " + title + " ] length [ " + std::to_string(c.length) +
                                         " ]: " + digits(c.shown) + (c.cut ? "..." : "");
            ExpectSameText(Parse(raw).message, expected);
            EXPECT_EQ(raw.size(), LinePrefixLength() - 7 + expected.size());
        }
    }
    EXPECT_TRUE(sawEven && sawOdd);
}

TEST_F(LogTest, DumpAtTheEndOfTheRecord)
{
    CheckDumpsAtTheEnd([&] {
        const std::vector<std::string> raw = capture.take();
        EXPECT_EQ(raw.size(), 1u);
        if (raw.empty()) return std::string();
        EXPECT_EQ(raw[0].find('\0'), std::string::npos);
        return raw[0];
    });
}

// The same over a stream socket, where the record's terminator travels with
// it and separates it from the next.
TEST_F(LogTest, DumpAtTheEndOfTheRecordOverAStream)
{
    SocketPlace place;
    const int listener = place.bind(SOCK_STREAM);
    ASSERT_GE(listener, 0) << "cannot bind the test's stream socket";
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_TRUE(commlog::setSocketPathForTesting(place.path().c_str()));

    int fd = -1;
    std::string pending;
    CheckDumpsAtTheEnd([&] {
        // The library's connection is queued at the listener by the first
        // record; the record is in the socket when the call returns.
        if (fd < 0) fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        EXPECT_GE(fd, 0) << "the library did not connect to the stream socket";
        char buffer[4096];
        ssize_t n;
        while (fd >= 0 && (n = recv(fd, buffer, sizeof(buffer), 0)) > 0) pending.append(buffer, static_cast<size_t>(n));
        const size_t end = pending.find('\0');
        EXPECT_NE(end, std::string::npos) << "no terminator after " << pending.size() << " bytes";
        if (end == std::string::npos) return std::string();
        const std::string record = pending.substr(0, end);
        pending.erase(0, end + 1);
        EXPECT_TRUE(pending.empty()) << "more than one record: " << pending.size() << " bytes more";
        pending.clear();
        return record;
    });
    if (fd >= 0) close(fd);
    close(listener);
    commlog::setSocketPathForTesting(capture.path().c_str());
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
    const std::vector<std::string> raw = capture.take();
    ASSERT_EQ(raw.size(), static_cast<size_t>(kThreads * kRecords));
    for (const std::string& one : raw) {
        Record r = Parse(one);
        ASSERT_TRUE(r.ok) << one;
        ASSERT_EQ(r.message, "f:1:g: " + r.ident);
    }
}

// The log daemon restarts: its socket is made anew at the same path. The
// library's connection to the old one fails and is opened again, so the next
// record reaches the new daemon.
TEST_F(LogTest, ReconnectsAfterTheLogDaemonRestarts)
{
    SocketPlace place;
    auto daemon = [&] {
        const int fd = place.bind(SOCK_DGRAM);
        EXPECT_GE(fd, 0) << "cannot bind the test's log socket";
        return fd;
    };
    auto receive = [](int fd) {
        char buffer[commlog::kRecordSize];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        return n < 0 ? std::string("(nothing)") : Parse(std::string(buffer, static_cast<size_t>(n))).message;
    };

    const int first = daemon();
    ASSERT_TRUE(commlog::setSocketPathForTesting(place.path().c_str()));
    CommUtil_RecLog("t", 4, "f", "g", 1, "one");
    EXPECT_EQ(receive(first), "f:1:g: one");
    close(first);
    const int second = daemon();
    CommUtil_RecLog("t", 4, "f", "g", 1, "two");
    EXPECT_EQ(receive(second), "f:1:g: two");
    close(second);
    commlog::setSocketPathForTesting(capture.path().c_str());
}

// A log daemon of the test's own: a datagram socket in a temporary folder
// that the library is pointed at, with the shipped rules for a full socket;
// the fixture's capture takes over again at the end.
class OwnDaemon {
public:
    OwnDaemon()
    {
        fd = m_place.bind(SOCK_DGRAM);
        m_ok = fd >= 0 && commlog::setSocketPathForTesting(m_place.path().c_str());
        commlog::setRoomWaitForTesting(commlog::kRoomWaitMs, commlog::kWaitGapMs);
    }
    ~OwnDaemon()
    {
        if (fd >= 0) close(fd);
    }
    void handBack(const LogCapture& capture)
    {
        commlog::setSocketPathForTesting(capture.path().c_str());
        commlog::setRoomWaitForTesting(LogCapture::kPatientWaitMs, 0);
    }
    bool ok() const { return m_ok; }
    int fd = -1;

private:
    SocketPlace m_place;
    bool m_ok = false;
};

// Runs `records` records from another thread, so that a caller held for
// ever fails the test instead of hanging it; the seconds they took, or a
// negative number when they did not end within `limit` (`unblock` is then
// called to let the writer end).
double TimeRecords(int records, std::chrono::seconds limit, const std::function<void()>& unblock)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (int i = 0; i < records; ++i) CommUtil_RecLog("t", 4, "f", "g", 1, "record %d", i);
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    const bool finished = cv.wait_for(lock, limit, [&] { return done; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!finished) unblock();
    lock.unlock();
    writer.join();
    return finished ? seconds : -1.0;
}

// A log daemon that is alive but does not read (stopped, or far behind):
// its socket fills, and a blocking send would hold the driver, and with it
// the fingerprint operation, for as long as the daemon sleeps. Records are
// dropped instead; once the daemon reads again, records reach it again.
TEST_F(LogTest, ADaemonThatDoesNotReadNeverHoldsTheCaller)
{
    OwnDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    // Far more records than any socket queue holds.
    constexpr int kRecords = 2000;
    const double seconds = TimeRecords(kRecords, std::chrono::seconds(60), [&] {
        close(daemon.fd);
        daemon.fd = -1;
    });
    ASSERT_GE(seconds, 0.0) << "logging waited for a daemon that does not read";

    // The daemon reads again: what it had queued, then the next record.
    char buffer[commlog::kRecordSize];
    int queued = 0;
    while (recv(daemon.fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) ++queued;
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, kRecords);
    CommUtil_RecLog("t", 4, "f", "g", 1, "after");
    const ssize_t n = recv(daemon.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Parse(std::string(buffer, static_cast<size_t>(n))).message, "f:1:g: after");
    daemon.handBack(capture);
}

// A log daemon that reads, but slowly (a journal busy writing to a slow
// disk): one record every 50 ms. Records waiting for room one after the
// other would cost the caller 50 ms each, most of 200 records' 10 s; one
// wait in a while costs it at most the room wait.
TEST_F(LogTest, ADaemonThatReadsSlowlyHoldsTheCallerOnceInAWhile)
{
    OwnDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    std::atomic<bool> stop{false};
    std::atomic<int> read{0};
    std::thread reader([&] {
        char buffer[commlog::kRecordSize];
        while (!stop) {
            pollfd p{daemon.fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && recv(daemon.fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) ++read;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    constexpr int kRecords = 200;
    const double seconds = TimeRecords(kRecords, std::chrono::seconds(60), [] {});
    stop = true;
    reader.join();
    ASSERT_GE(seconds, 0.0);
    // The room wait, once, and the machine's own delays; well short of the
    // 9 s that one wait per record takes.
    EXPECT_LT(seconds, 4.0) << "records waited for a slow daemon one after the other";
    EXPECT_GT(read.load(), 0);
    daemon.handBack(capture);
}

// --- The host process's syslog -------------------------------------------

// Runs in a child process with a private mount namespace whose /dev/log is
// the child's own socket: the child plays the daemon (its own ident and
// facility through the C library's syslog), the library logs in between, and
// every record that reached /dev/log is written to `out`, one a line.
int DaemonChild(int out)
{
    auto fail = [out](const char* what) {
        dprintf(out, "FAIL %s: %s\n", what, strerror(errno));
        return 1;
    };
    if (unshare(CLONE_NEWNS) != 0) {
        // Not privileged: a user namespace of our own grants the mount.
        const unsigned uid = getuid(), gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("unshare");
        auto put = [](const char* file, const std::string& text) {
            const int fd = open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) close(fd);
            return ok;
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return fail("id maps");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
    if (mount("vxlog-dev", "/dev", "tmpfs", 0, "mode=0755") != 0) return fail("tmpfs on /dev");
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", "/dev/log");
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind /dev/log");
    // The library on its shipped path again (the parent pointed it elsewhere).
    commlog::setSocketPathForTesting(nullptr);

    openlog("biodaemon-test", LOG_PID, LOG_LOCAL5);
    syslog(LOG_NOTICE, "daemon before");
    CommUtil_RecLog("vxbio", 4, "drv.cpp", "ops_open", 12, "driver %d", 1);
    const byte data[] = {0x0F, 0xF0};
    CommUtil_RecData(nullptr, 1, "drv.cpp", "ops_open", 13, "rx", data, sizeof(data));
    syslog(LOG_NOTICE, "daemon after");

    // A datagram is queued at the socket when the sender returns.
    char buffer[commlog::kRecordSize];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) break;
        dprintf(out, "%.*s\n", static_cast<int>(n), buffer);
    }
    return 0;
}

TEST(LogHostSyslog, DaemonKeepsItsIdentAndFacilityAfterLibraryRecords)
{
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        _exit(DaemonChild(pipeFds[1]));
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

    std::vector<Record> records;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        records.push_back(Parse(text.substr(start, end - start)));
        EXPECT_TRUE(records.back().ok) << text.substr(start, end - start);
    }
    ASSERT_EQ(records.size(), 4u) << text;
    const struct {
        int priority;
        const char* ident;
        const char* message;
    } expected[] = {
        {LOG_LOCAL5 | LOG_NOTICE, "biodaemon-test", "daemon before"},
        {LOG_SYSLOG | LOG_DEBUG, "vxbio", "drv.cpp:12:ops_open: driver 1"},
        {LOG_SYSLOG | LOG_ERR, "vexorindo", "drv.cpp:13:ops_open: DATA[ rx ] length [ 2 ]: 0ff0"},
        {LOG_LOCAL5 | LOG_NOTICE, "biodaemon-test", "daemon after"},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].priority, expected[i].priority);
        EXPECT_EQ(records[i].ident, expected[i].ident);
        EXPECT_EQ(records[i].pid, static_cast<long>(child));
        EXPECT_EQ(records[i].message, expected[i].message);
    }
}

}  // namespace
