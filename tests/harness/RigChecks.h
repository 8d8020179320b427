// How a test meets its rig. Setting a rig up runs the code under test (the
// enumeration finds the emulated device, the connect opens it), so a rig
// that could not be set up fails the test; it never turns into a skip. A
// test is skipped only when the machine lacks what the rig runs on (the
// umockdev testbed around the program, the right to make device nodes, the
// test's private mount namespace), and the skip says what with the marker
// "ABSENT: ". At the end of a program in which such a skip happened and
// nothing failed, one line says so ("ABSENT from this machine (nothing
// failed): ..."), which CTest's SKIP_REGULAR_EXPRESSION of every test turns
// into a skipped test in the run's summary. In CI (COS_TESTS_NO_SKIPS,
// cmake/NoSkips.cmake) any skip fails the test instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "DeviceIo.h"

#define RIG_ABSENT_MARKER "ABSENT: "

// Skips the test when `what` (text, or a null or empty one when nothing is
// missing) names what the machine lacks.
#define SKIP_IF_ABSENT(what)                                                                   \
    do {                                                                                       \
        if (const std::string absent_ = ::rigcheck::text(what); !absent_.empty())              \
            GTEST_SKIP() << RIG_ABSENT_MARKER << absent_;                                      \
    } while (0)

// For tests that build a umockdev testbed themselves (harness/UsbEmulation.h
// included by the test).
#define SKIP_WITHOUT_UMOCKDEV() \
    SKIP_IF_ABSENT(::usbemu::UsbEmulation::available() ? nullptr : ::rigcheck::kNoUmockdev)

// Skips when the machine lacks what rig `r` runs on (its absent(), when it
// has one); otherwise fails the test at once when the rig is not ready.
#define REQUIRE_RIG(r, name)                                                       \
    do {                                                                           \
        SKIP_IF_ABSENT(::rigcheck::absentFor(r));                                  \
        ASSERT_TRUE((r).ready()) << "the rig could not be set up: " << (name);     \
    } while (0)

namespace rigcheck {

constexpr const char* kNoUmockdev = "umockdev-wrapper around the test program (CTest runs it so)";

inline std::string text(const char* s) { return s != nullptr ? s : ""; }
inline std::string text(const std::string& s) { return s; }

template <class Rig, class = void>
struct HasAbsent : std::false_type {};
template <class Rig>
struct HasAbsent<Rig, std::void_t<decltype(std::declval<const Rig&>().absent())>> : std::true_type {};

template <class Rig>
const char* absentFor(const Rig& r) {
    if constexpr (HasAbsent<Rig>::value)
        return r.absent();
    else
        return nullptr;
}

// Collects what the absent-skips named and prints the closing line.
class AbsentReport : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& r) override {
        if (!r.skipped() || r.message() == nullptr) return;
        if (const char* at = std::strstr(r.message(), RIG_ABSENT_MARKER))
            m_absent.insert(std::string(at + std::strlen(RIG_ABSENT_MARKER)));
    }
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        if (m_absent.empty() || !unit.Passed()) return;
        std::string what;
        for (const std::string& a : m_absent) what += (what.empty() ? "" : "; ") + a;
        std::printf("ABSENT from this machine (nothing failed): %s\n", what.c_str());
        std::fflush(stdout);
    }

private:
    std::set<std::string> m_absent;
};

// Registered once per program that includes this header.
inline const bool kAbsentReportRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new AbsentReport);
    return true;
}();

// Opens a DeviceIo element (a seam's, a node's); a refused connect is a
// failure of the test. Null when refused.
inline _deviceIoHandle* connectElement(const _COSAPI_ENUM_ELEMENT& e) {
    _deviceIoHandle* h = nullptr;
    const uint32_t rc = DeviceIo_Connect_Ex(&e, nullptr, &h);
    EXPECT_EQ(rc, 0u) << "the connect to " << e.name << " was refused";
    return rc == 0 ? h : nullptr;
}
inline _deviceIoHandle* connectElement(uint32_t type, const std::string& name) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = type;
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    return connectElement(e);
}

// Finds the device of `path` in the DeviceIo enumeration and opens it. A
// device the enumeration does not list, or a refused connect, is a failure
// of the test. Null then.
inline _deviceIoHandle* connectEnumerated(const std::string& path) {
    std::vector<_COSAPI_ENUM_ELEMENT> elements(64);
    size_t n = elements.size();
    EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements.data(), &n), 0u);
    for (size_t i = 0; i < n && i < elements.size(); ++i) {
        if (path != elements[i].name) continue;
        _deviceIoHandle* h = nullptr;
        const uint32_t rc = DeviceIo_Connect_Ex(&elements[i], nullptr, &h);
        EXPECT_EQ(rc, 0u) << "the connect to " << path << " was refused";
        return rc == 0 ? h : nullptr;
    }
    ADD_FAILURE() << "the emulated device was not enumerated at " << path;
    return nullptr;
}

}  // namespace rigcheck
