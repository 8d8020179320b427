// Hex text, byte helpers, time and ids.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "CommUtil.h"

namespace {

using Bytes = std::vector<byte>;

TEST(String2Hex, Cases)
{
    const struct {
        const char* text;
        size_t capacity;
        uint32_t rc;
        Bytes out;       // expected bytes (written part)
        size_t length;   // expected *ioLength afterwards
    } cases[] = {
        {"0aFf", 4, 0, {0x0A, 0xFF}, 2},
        {"00ABcdEF", 4, 0, {0x00, 0xAB, 0xCD, 0xEF}, 4},
        {"0aFf", 2, 0, {0x0A, 0xFF}, 2},               // exact size
        {"0aFf", 1, 0x8000000B, {0x55}, 1},            // short: length unchanged, nothing written
        {"0g", 4, 0x80000002, {0x00}, 4},              // bad low nibble: byte left half-filled (0 here)
        {"1g", 4, 0x80000002, {0x10}, 4},              // high nibble already written
        {"12z4", 4, 0x80000002, {0x12, 0x00}, 4},      // earlier bytes stay
        {"abc", 4, 0x80000002, {0x55}, 4},             // odd length
        {"", 4, 0x80000002, {0x55}, 4},                // empty
        {"0 ", 4, 0x80000002, {0x00}, 4},              // space is not a digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        byte out[8];
        // Filling with 0x55 shows which bytes the call wrote. Only the bytes listed in `out` are
        // compared.
        memset(out, 0x55, sizeof(out));
        size_t length = c.capacity;
        // On success `length` becomes the byte count. A capacity that is too small gives
        // 0x8000000B with length 1 unchanged. Bad text gives 0x80000002 with length left at the
        // capacity of 4.
        EXPECT_EQ(CommUtil_String2Hex(c.text, out, &length), c.rc);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(Bytes(out, out + c.out.size()), c.out);
    }
}

TEST(String2Hex, SizeQueryAndNullArguments)
{
    size_t length = 0;
    // A null output is a size query. It reports the character count divided by 2, so "0aFf" gives
    // 2 and "0g" gives 1.
    EXPECT_EQ(CommUtil_String2Hex("0aFf", nullptr, &length), 0u);
    EXPECT_EQ(length, 2u);
    length = 99;
    EXPECT_EQ(CommUtil_String2Hex("0g", nullptr, &length), 0u);  // characters are not checked by the query
    EXPECT_EQ(length, 1u);
    byte out[2];
    // A null length pointer or null text is refused, and `length` is left as it was.
    EXPECT_EQ(CommUtil_String2Hex("0a", out, nullptr), 0x80000002u);
    length = 2;
    EXPECT_EQ(CommUtil_String2Hex(nullptr, out, &length), 0x80000002u);
    EXPECT_EQ(length, 2u);
}

// The reported length counts the terminator: 2 bytes need 2*2 + 1 = 5 characters.
TEST(Hex2String, Cases)
{
    const Bytes data = {0x0A, 0xFF};
    // Of the `upper` values tried, 1 and 0x101 give uppercase; 0, 2 and 0x100 give lowercase.
    const struct {
        int upper;
        size_t capacity;
        uint32_t rc;
        const char* text;
        size_t length;
    } cases[] = {
        {1, 5, 0, "0AFF", 5},
        {0, 5, 0, "0aff", 5},
        {0x101, 16, 0, "0AFF", 5},    // only the low byte counts
        {2, 16, 0, "0aff", 5},
        {0x100, 16, 0, "0aff", 5},
        {1, 4, 0x8000000B, "", 4},    // short: length unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.upper << "/" << c.capacity);
        char out[16] = {};
        size_t length = c.capacity;
        EXPECT_EQ(CommUtil_Hex2String(data.data(), data.size(), out, &length, c.upper), c.rc);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(length, c.length);
    }
}

TEST(Hex2String, SizeQueryAndArguments)
{
    const byte data[3] = {1, 2, 3};
    size_t length = 0;
    // The size query for 3 bytes reports 3*2 + 1 = 7.
    EXPECT_EQ(CommUtil_Hex2String(data, 3, nullptr, &length, 0), 0u);
    EXPECT_EQ(length, 7u);
    char out[8];
    length = 8;
    // A zero data length, null data and a null length pointer are all refused with 0x80000002.
    EXPECT_EQ(CommUtil_Hex2String(data, 0, out, &length, 0), 0x80000002u);
    EXPECT_EQ(CommUtil_Hex2String(nullptr, 3, out, &length, 0), 0x80000002u);
    EXPECT_EQ(CommUtil_Hex2String(data, 3, out, nullptr, 0), 0x80000002u);
    // A length whose text size overflows is refused, not wrapped.
    EXPECT_EQ(CommUtil_Hex2String(data, SIZE_MAX / 2 + 1, out, &length, 0), 0x80000002u);
    // None of the refusals above changed `length`.
    EXPECT_EQ(length, 8u);
}

TEST(HexRoundTrip, AllByteValues)
{
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<byte>(i);
    for (int upper : {0, 1}) {
        // 256 bytes need 256*2 + 1 = 513 characters with the terminator, and they decode back into
        // the same 256 bytes for both cases.
        std::string text(513, '\0');
        size_t length = text.size();
        ASSERT_EQ(CommUtil_Hex2String(data.data(), data.size(), &text[0], &length, upper), 0u);
        Bytes back(256);
        size_t backLength = back.size();
        ASSERT_EQ(CommUtil_String2Hex(text.c_str(), back.data(), &backLength), 0u);
        EXPECT_EQ(back, data);
    }
}

// Every 0x20 is removed, not only those at the ends, and other whitespace stays. An empty string
// and a null pointer are refused.
TEST(TrimString, Cases)
{
    const struct {
        const char* in;
        uint32_t rc;
        const char* out;
    } cases[] = {
        {" a b ", 0, "ab"},
        {"ab", 0, "ab"},
        {"   ", 0, ""},
        {"a\tb \n", 0, "a\tb\n"},  // only 0x20 is removed
        {"", 0x80000002, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string text(c.in);
        // The call edits the string in place through &text[0], and c_str() then reads it up to the
        // first terminator.
        text.push_back('\0');
        EXPECT_EQ(CommUtil_TrimString(&text[0]), c.rc);
        EXPECT_STREQ(text.c_str(), c.out);
    }
    EXPECT_EQ(CommUtil_TrimString(nullptr), 0x80000002u);
}

TEST(Bytes, LittleEndianAndReverse)
{
    // These cases assume a little-endian host.
    EXPECT_EQ(CommUtil_IsLittleEndian(), 1u);
    const struct {
        Bytes in, out;
    } cases[] = {
        {{1, 2, 3}, {3, 2, 1}},
        {{1, 2, 3, 4}, {4, 3, 2, 1}},
        {{7}, {7}},
        {{}, {}},
    };
    // `c` is a copy, so the const table is not changed. The empty case passes data() with a size
    // of 0.
    for (auto c : cases) {
        CommUtil_ReverseData(c.in.data(), c.in.size());
        EXPECT_EQ(c.in, c.out);
    }
    CommUtil_ReverseData(nullptr, 5);  // no effect, no crash
}

// XOR needs equal input lengths and an output capacity of at least that length. On success
// `length` becomes the input length, and 0F^FF = F0, F0^FF = 0F, AA^55 = FF.
TEST(Bytes, XorCases)
{
    const Bytes a = {0x0F, 0xF0, 0xAA}, b = {0xFF, 0xFF, 0x55};
    const struct {
        size_t aLength, bLength, capacity;
        uint32_t rc;
        size_t length;
    } cases[] = {
        {3, 3, 3, 0, 3},
        {3, 3, 8, 0, 3},
        {0, 0, 8, 0, 0},
        {3, 4, 8, 0x80000002, 8},
        {3, 3, 2, 0x80000002, 2},
    };
    for (const auto& c : cases) {
        byte out[8] = {};
        size_t length = c.capacity;
        EXPECT_EQ(CommUtil_XorData(a.data(), c.aLength, b.data(), c.bLength, out, &length), c.rc);
        EXPECT_EQ(length, c.length);
        // Only the two three-byte successes produce bytes worth comparing.
        if (c.rc == 0 && c.length == 3) {
            EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xF0, 0x0F, 0xFF}));
        }
    }
    size_t length = 3;
    byte out[3];
    // Any null input, output or length pointer is refused with 0x80000002.
    EXPECT_EQ(CommUtil_XorData(nullptr, 3, b.data(), 3, out, &length), 0x80000002u);
    EXPECT_EQ(CommUtil_XorData(a.data(), 3, nullptr, 3, out, &length), 0x80000002u);
    EXPECT_EQ(CommUtil_XorData(a.data(), 3, b.data(), 3, nullptr, &length), 0x80000002u);
    EXPECT_EQ(CommUtil_XorData(a.data(), 3, b.data(), 3, out, nullptr), 0x80000002u);

    // The output may be one of the inputs.
    Bytes inPlace = a;
    length = 3;
    EXPECT_EQ(CommUtil_XorData(inPlace.data(), 3, b.data(), 3, inPlace.data(), &length), 0u);
    EXPECT_EQ(inPlace, (Bytes{0xF0, 0x0F, 0xFF}));
}

// The stubs accept a pointer with a nonzero size. A null pointer or a zero size is refused with
// 0x80000002.
TEST(Stubs, InnerEntryAndExit)
{
    int x = 0;
    EXPECT_EQ(CommUtil_Inner_EntryStub(&x, 1), 0u);
    EXPECT_EQ(CommUtil_Inner_ExitStub(&x, 1), 0u);
    EXPECT_EQ(CommUtil_Inner_EntryStub(nullptr, 1), 0x80000002u);
    EXPECT_EQ(CommUtil_Inner_ExitStub(&x, 0), 0x80000002u);
}

TEST(Time, TickCountIsWallClockMilliseconds)
{
    // Bracket the tick between two readings of the real-time clock taken just
    // before and just after it.  time() is not used: it reads the coarse clock,
    // which can still show the previous second for a few milliseconds after
    // the precise clock has crossed a second boundary.
    auto wallMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    };
    uint64_t before = wallMs();
    uint64_t tick = CommUtil_GetTickCount();
    uint64_t after = wallMs();
    EXPECT_LE(before, tick);
    EXPECT_LE(tick, after);
}

TEST(Time, SleepWaitsAtLeastTheRequestedTime)
{
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    EXPECT_EQ(CommUtil_Sleep(30), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));

    start = Clock::now();
    EXPECT_EQ(CommUtil_Sleep(0), 0u);
    EXPECT_EQ(CommUtil_Sleep(-5), 0u);  // a negative count does not wrap into a long sleep
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(Ids, ThreadAndProcess)
{
    // The ids must match getpid() and the kernel thread id from SYS_gettid.
    EXPECT_EQ(CommUtil_GetPID(), static_cast<int>(getpid()));
    long main = CommUtil_GetTID();
    EXPECT_EQ(main, static_cast<long>(syscall(SYS_gettid)));
    long other = 0;
    // A second thread must get a different, positive thread id.
    std::thread([&] { other = CommUtil_GetTID(); }).join();
    EXPECT_NE(other, main);
    EXPECT_GT(other, 0);
}

}  // namespace
