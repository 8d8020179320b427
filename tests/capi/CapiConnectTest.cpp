// Enumeration, connect, disconnect and device information of the C
// interface, over a recording transport and recording device objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "CapiFakes.h"

using namespace capitest;

namespace {

// These are the COS types registered for device types 106, 87 and 20, listed in registry order
// rather than sorted (kCos20 begins 20, 18). Their sizes are 8, 3 and 21.
const std::vector<uint32_t> kCos106 = {172, 173, 174, 185, 194, 209, 225, 226};
const std::vector<uint32_t> kCos87 = {127, 128, 162};
const std::vector<uint32_t> kCos20 = {20,  18,  32,  34,  47,  52,  91,  102, 142, 144, 156,
                                      157, 159, 195, 211, 212, 213, 214, 216, 219, 227};

class CapiEnumTest : public ::testing::Test {
protected:
    FakeEnvironment env;
};

// Each element gets type 0xDEADBEEF and a name of 'Z' bytes with no terminator, so any element the
// enumeration does not write is easy to spot.
std::vector<_COSAPI_ENUM_ELEMENT> sentinels(size_t n) {
    std::vector<_COSAPI_ENUM_ELEMENT> v(n);
    for (auto& e : v) {
        e.type = 0xDEADBEEF;
        memset(e.name, 'Z', sizeof(e.name));
    }
    return v;
}

// Slots are listed in index order, and each path is repeated once per COS type of its device type.
TEST_F(CapiEnumTest, ListsDevicesInSlotOrderAndCOSTypesInRegistryOrder) {
    world().paths[0] = {"usb-a", "usb-b"};
    world().paths[1] = {"wallet"};  // device type 25: no COS type, skipped
    world().paths[2] = {"key"};
    world().paths[3] = {"/dev/ttyS0"};

    // Here that gives 2 × 8 + 3 + 21 = 40 expected elements.
    std::vector<std::pair<std::string, uint32_t>> expected;
    for (const char* p : {"usb-a", "usb-b"})
        for (uint32_t c : kCos106) expected.emplace_back(p, c);
    for (uint32_t c : kCos87) expected.emplace_back("key", c);
    for (uint32_t c : kCos20) expected.emplace_back("/dev/ttyS0", c);

    // The count is preset to 12345 so the test shows that a null buffer still gets the needed
    // count written.
    size_t count = 12345;
    ASSERT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), 0u);
    ASSERT_EQ(count, expected.size());

    // The buffer holds 43 elements, three more than needed; count is set to that capacity and
    // comes back as 40.
    auto out = sentinels(count + 3);
    count = out.size();
    ASSERT_EQ(COSAPI_EnumDevice(nullptr, out.data(), &count), 0u);
    ASSERT_EQ(count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(out[i].type, expected[i].second) << i;
        EXPECT_STREQ(out[i].name, expected[i].first.c_str()) << i;
    }
    EXPECT_EQ(out[count].type, 0xDEADBEEF);  // nothing past the elements written
}

TEST_F(CapiEnumTest, ShortBufferGivesNeededCountAndWritesNothing) {
    world().paths[0] = {"usb-a"};
    auto out = sentinels(kCos106.size());
    // A capacity of 7, one short of the 8 needed, gives BUFFER_TOO_SMALL. The count is raised to
    // 8, and no element is written, not even the first seven.
    size_t count = kCos106.size() - 1;
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, out.data(), &count), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(count, kCos106.size());
    for (const auto& e : out) EXPECT_EQ(e.type, 0xDEADBEEF);

    count = kCos106.size();
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, out.data(), &count), 0u);
    EXPECT_EQ(count, kCos106.size());
}

// A device with no COS type yields zero elements, whether or not a buffer is passed, and the one
// sentinel stays unwritten.
TEST_F(CapiEnumTest, NoDeviceGivesZeroWithOrWithoutBuffer) {
    world().paths[1] = {"wallet"};  // present but driven by no COS type
    size_t count = 9;
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
    auto out = sentinels(1);
    count = 1;
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, out.data(), &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out[0].type, 0xDEADBEEF);
}

TEST_F(CapiEnumTest, FailuresLeaveCountUntouched) {
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, nullptr, nullptr), COSRet::ARGUMENTBAD);

    // More devices than one enumeration holds.
    for (int i = 0; i < 257; ++i) world().paths[0].push_back("d" + std::to_string(i));
    // 257 paths times 8 COS types is 2056 elements. Unlike the short-buffer case, this failure
    // leaves the count at 7 even with no buffer passed.
    size_t count = 7;
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), COSRet::BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 7u);

    // A transport failure arrives converted.
    world().paths[0].clear();
    // The fake transport's enumeration fails, and the call's result is checked against
    // COSCommon_DeviceIoRetConvert applied to 0x80000010; the count still stays 7.
    world().enumResult = 1;
    EXPECT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), COSCommon_DeviceIoRetConvert(0x80000010));
    EXPECT_EQ(count, 7u);
}

// --- Connect and disconnect

class CapiConnectTest : public ::testing::Test {
protected:
    // The element is zero-initialised and strncpy copies at most size - 1 bytes, so the last byte
    // of name is always NUL.
    static _COSAPI_ENUM_ELEMENT element(uint32_t cosType, const char* path) {
        _COSAPI_ENUM_ELEMENT e{};
        e.type = cosType;
        strncpy(e.name, path, sizeof(e.name) - 1);
        return e;
    }
    FakeEnvironment env;
};

// A successful connect opens the transport, builds the objects for COS type 172 through one
// factory call, and runs initdevice with the name and a copy of ctx.
TEST_F(CapiConnectTest, ConnectOpensBuildsAndInitialisesThenDisconnectClosesAndFrees) {
    _COSAPI_ENUM_ELEMENT e = element(172, "usb-a");
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 1234;
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, &ctx, &conn), 0u);
    ASSERT_NE(conn, nullptr);
    World& w = world();
    EXPECT_EQ(w.makerCalls, 1u);
    EXPECT_EQ(w.makerCos, 172u);
    EXPECT_EQ(w.events, (std::vector<std::string>{"open usb-a", "initdevice"}));
    EXPECT_EQ(w.initName, "usb-a");
    EXPECT_EQ(w.initLen, 512u);
    // The ctx pointer that reaches the device differs from the caller's, while its bytes match, so
    // the context is passed on as a copy.
    EXPECT_NE(w.lastCtx, &ctx);  // a local copy of the caller's block...
    EXPECT_EQ(memcmp(&w.initCtx, &ctx, sizeof(ctx)), 0);  // ...with its contents
    EXPECT_EQ(w.openHandles, 1);

    w.events.clear();
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
    // Disconnect closes down the device, then closes the transport, then destroys the FPAPI,
    // AuthAPI and DevAPI objects in that order, leaving no handle open.
    EXPECT_EQ(w.events, (std::vector<std::string>{"closeDown", "close", "~FPAPI", "~AuthAPI", "~DevAPI"}));
    EXPECT_EQ(w.openHandles, 0);
}

TEST_F(CapiConnectTest, UnterminatedNameIsTerminatedInTheCopyThatIsPassedOn) {
    _COSAPI_ENUM_ELEMENT e{};
    e.type = 172;
    memset(e.name, 'n', sizeof(e.name));  // no NUL anywhere
    _COSAPIContext* conn = nullptr;
    ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
    // The name has no NUL in it; both the transport open and initdevice receive the first 511
    // bytes as a terminated string.
    EXPECT_EQ(world().lastOpenPath, std::string(511, 'n'));
    EXPECT_EQ(world().initName, std::string(511, 'n'));
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), 0u);
}

// Every failure after the transport opened: transport closed first, then the
// objects freed, *out untouched, the failure returned.
struct ConnectFailure {
    const char* name;
    void (*arrange)(World&);
    uint32_t expected;
    std::vector<std::string> events;
};

// Each case drops a different step. A failed initdevice still destroys all three objects. A
// missing device object gives NOT_SUPPORTED with no initdevice and no ~DevAPI. A failed factory
// leaves only open and close. A close that fails once is tried again.
TEST_F(CapiConnectTest, FailureAfterOpenClosesTransportBeforeFreeingObjects) {
    const ConnectFailure cases[] = {
        {"initdevice fails", [](World& w) { w.initResult = COSRet::DEV_STATE_INVALID; },
         COSRet::DEV_STATE_INVALID, {"open p", "initdevice", "close", "~FPAPI", "~AuthAPI", "~DevAPI"}},
        {"no device object", [](World& w) { w.withDev = false; }, COSRet::NOT_SUPPORTED,
         {"open p", "close", "~FPAPI", "~AuthAPI"}},
        {"factory fails", [](World& w) { w.makerResult = COSRet::NOT_SUPPORTED; }, COSRet::NOT_SUPPORTED,
         {"open p", "close"}},
        {"close fails once", [](World& w) {
             w.initResult = COSRet::COMMUNICATE_FAIL;
             w.closeFailures = 1;
         },
         COSRet::COMMUNICATE_FAIL, {"open p", "initdevice", "close-fail", "close", "~FPAPI", "~AuthAPI", "~DevAPI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one World, so it is reset before each case arranges its own failure.
        resetWorld();
        c.arrange(world());
        _COSAPI_ENUM_ELEMENT e = element(172, "p");
        // conn is preset to an arbitrary non-null value, so the test can show that a failed
        // connect never writes *out.
        auto* sentinel = reinterpret_cast<_COSAPIContext*>(0x5A5A);
        _COSAPIContext* conn = sentinel;
        EXPECT_EQ(COSAPI_Connect(&e, nullptr, &conn), c.expected);
        EXPECT_EQ(conn, sentinel);
        EXPECT_EQ(world().events, c.events);
        EXPECT_EQ(world().openHandles, 0);
    }
}

TEST_F(CapiConnectTest, RefusalsBeforeOpeningTouchNothing) {
    _COSAPIContext* conn = nullptr;
    _COSAPI_ENUM_ELEMENT e = element(172, "p");
    EXPECT_EQ(COSAPI_Connect(nullptr, nullptr, &conn), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_Connect(&e, nullptr, nullptr), COSRet::ARGUMENTBAD);
    // COS types 228 and 1000 are not in the registry and are refused as DEV_TYPE_UNSUPPORT before
    // the transport is touched.
    for (uint32_t cos : {228u, 1000u}) {
        e.type = cos;
        EXPECT_EQ(COSAPI_Connect(&e, nullptr, &conn), COSRet::DEV_TYPE_UNSUPPORT) << cos;
    }
    // The transport refuses: its code converted, no objects built.
    e.type = 172;
    world().connectResult = DEVIO_CONNECT_FAIL;
    EXPECT_EQ(COSAPI_Connect(&e, nullptr, &conn), COSCommon_DeviceIoRetConvert(DEVIO_CONNECT_FAIL));
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(world().makerCalls, 0u);
    EXPECT_TRUE(world().events.empty());
}

// In every case the transport ends up closed and all objects destroyed; the cases differ only in
// the code that is returned.
TEST_F(CapiConnectTest, DisconnectFreesEverythingAndClosesTheTransportWhenCloseDownFails) {
    struct Case {
        const char* name;
        void (*arrange)(World&);
        uint32_t expected;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        // The transport's close fails inside uninitdevice: the handle is
        // still open, and once more is tried.
        {"transport close fails", [](World& w) { w.closeFailures = 1; }, COSRet::COMMUNICATE_FAIL,
         {"closeDown", "close-fail", "close", "~FPAPI", "~AuthAPI", "~DevAPI"}},
        // The device's own close-down fails: the transport is closed all the
        // same, once, and the close-down's failure comes back.
        {"close-down fails", [](World& w) { w.closeDownResult = COSRet::DEV_AUTH_FAIL; }, COSRet::DEV_AUTH_FAIL,
         {"closeDown", "close", "~FPAPI", "~AuthAPI", "~DevAPI"}},
        // Both fail: the first failure is returned.
        {"close-down and transport close fail",
         [](World& w) {
             w.closeDownResult = COSRet::DEV_AUTH_FAIL;
             w.closeFailures = 1;
         },
         COSRet::DEV_AUTH_FAIL, {"closeDown", "close-fail", "close", "~FPAPI", "~AuthAPI", "~DevAPI"}},
        // The close-down throws before the transport close: the transport is
        // closed by the disconnect itself.
        {"close-down throws", [](World& w) { w.closeDownThrows = true; }, COSRet::UNKOWN,
         {"closeDown", "close", "~FPAPI", "~AuthAPI", "~DevAPI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetWorld();
        _COSAPI_ENUM_ELEMENT e = element(172, "p");
        _COSAPIContext* conn = nullptr;
        ASSERT_EQ(COSAPI_Connect(&e, nullptr, &conn), 0u);
        world().events.clear();
        c.arrange(world());
        EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), c.expected);
        EXPECT_EQ(world().events, c.events);
        EXPECT_EQ(world().openHandles, 0);
    }
    EXPECT_EQ(COSAPI_DisConnect(nullptr, nullptr), COSRet::ARGUMENTBAD);
}

// The transport is opened here as device type 106, and the context is then built by hand with
// withDev false. DisConnect reports NOT_SUPPORTED but still closes the handle and destroys the two
// objects that exist.
TEST_F(CapiConnectTest, DisconnectWithoutDeviceObjectStillClosesAndFrees) {
    // A bundle without device object can only come from a test maker; the
    // transport must not outlive the connection all the same.
    _COSAPI_ENUM_ELEMENT e = element(172, "p");
    _deviceIoHandle* handle = nullptr;
    // DeviceIo_Connect_Ex is given device type 106, the device type of COS type 172, in place of
    // the COS type set by element.
    e.type = 106;
    ASSERT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    world().withDev = false;
    _COSAPIContext* conn = COSAPI_Internal_NewContext(handle, makeFakeInstance(), 172);
    world().events.clear();
    EXPECT_EQ(COSAPI_DisConnect(conn, nullptr), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(world().events, (std::vector<std::string>{"close", "~FPAPI", "~AuthAPI"}));
    EXPECT_EQ(world().openHandles, 0);
}

// --- Device information

TEST_F(CapiConnectTest, DeviceInfoZeroesAnswersCOSTypeItselfAndForwardsTheRest) {
    // The handle is only compared, never used, so any distinct non-null value serves.
    auto* handle = reinterpret_cast<void*>(0x1000);
    _COSAPIContext* conn = COSAPI_Internal_NewContext(handle, makeFakeInstance(), 0x125);  // 293: low byte 0x25
    _COSAPI_DevInfo info;

    struct Case {
        uint32_t flags;
        uint32_t forwarded;
        uint8_t cosByte;
    };
    // Flag 0x2 is answered by the C layer from the low byte of cosType and removed before
    // forwarding: 0x2 alone forwards 0, and 0x2|0x8|0x1000 forwards 0x8|0x1000. With 0x8 alone,
    // bCOSType keeps the zero it was cleared to.
    for (const Case& c : {Case{0x2, 0x0, 0x25}, Case{0x2 | 0x8 | 0x1000, 0x8 | 0x1000, 0x25}, Case{0x8, 0x8, 0}}) {
        memset(&info, 0xAA, sizeof(info));
        world().calls.clear();
        EXPECT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, c.flags, &info), world().callResult);
        ASSERT_EQ(world().calls.size(), 1u);
        EXPECT_EQ(world().calls[0], call("getDeviceInfo", c.forwarded, &info));
        EXPECT_EQ(world().lastHandle, handle);
        EXPECT_EQ(info.bCOSType, c.cosByte);
        EXPECT_EQ(info.ulMaxRecordCount, 77u);
        EXPECT_EQ(info.pbSerialNumber[0], 0);  // zeroed before the device object ran
        EXPECT_EQ(info.szProductName[0], 0);
    }
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, 0x2, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_GetDeviceInfo(nullptr, nullptr, 0x2, &info), COSRet::ARGUMENTBAD);
    COSAPI_Inner_FreeContext(conn);

    // Without device object: NOT_SUPPORTED, record zero apart from the COS type.
    world().withDev = false;
    conn = COSAPI_Internal_NewContext(handle, makeFakeInstance(), 37);
    memset(&info, 0xAA, sizeof(info));
    EXPECT_EQ(COSAPI_GetDeviceInfo(conn, nullptr, 0x2 | 0x8, &info), COSRet::NOT_SUPPORTED);
    _COSAPI_DevInfo expected;
    memset(&expected, 0, sizeof(expected));
    expected.bCOSType = 37;
    EXPECT_EQ(memcmp(&info, &expected, sizeof(info)), 0);
    COSAPI_Inner_FreeContext(conn);
}

// --- Type maps, settings, context helpers

TEST(CapiMaps, TypeMapsForwardToTheRegistry) {
    // COS type 172 maps to device type 106. For the unknown 228, dev keeps its 0xFFFF preset.
    uint32_t dev = 0xFFFF;
    EXPECT_EQ(COSAPI_DevTypeFromCOSType(172, &dev), 0u);
    EXPECT_EQ(dev, 106u);
    dev = 0xFFFF;
    EXPECT_EQ(COSAPI_DevTypeFromCOSType(228, &dev), COSRet::DEV_TYPE_UNSUPPORT);
    EXPECT_EQ(dev, 0xFFFFu);
    EXPECT_EQ(COSAPI_DevTypeFromCOSType(172, nullptr), COSRet::ARGUMENTBAD);

    // A list of 21 entries fits the longest list, kCos20. Passing a null list first gives the
    // count, 8 for device type 106.
    _COSAPI_COSTYPE list[21] = {};
    size_t n = 0;
    EXPECT_EQ(COSAPI_COSTypesFromDevType(106, nullptr, &n), 0u);
    EXPECT_EQ(n, kCos106.size());
    EXPECT_EQ(COSAPI_COSTypesFromDevType(106, list, &n), 0u);
    EXPECT_EQ(std::vector<uint32_t>(list, list + n), kCos106);
    EXPECT_EQ(COSAPI_COSTypesFromDevType(25, list, &n), COSRet::DEV_TYPE_UNSUPPORT);

    // The setting lands in a global, so it is put back to 0 to keep it from reaching later tests.
    EXPECT_EQ(COSAPI_SetLibraryConfigure(7), 0u);
    EXPECT_EQ(g_COSAPI_LibConfigure, 7);
    COSAPI_SetLibraryConfigure(0);
}

TEST(CapiContext, InitAndFreeContext) {
    EXPECT_EQ(COSAPI_Inner_InitContext(nullptr, nullptr, 172), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_Inner_FreeContext(nullptr), 0u);

    FakeEnvironment env;
    _COSAPIContext* conn = reinterpret_cast<_COSAPIContext*>(0x1);
    // When the factory fails, its code is returned and the preset 0x1 in conn is overwritten with
    // nullptr.
    world().makerResult = COSRet::HOST_MEMORY;
    EXPECT_EQ(COSAPI_Inner_InitContext(&conn, reinterpret_cast<void*>(0x99), 172), COSRet::HOST_MEMORY);
    EXPECT_EQ(conn, nullptr);

    world().makerResult = 0;
    ASSERT_EQ(COSAPI_Inner_InitContext(&conn, reinterpret_cast<void*>(0x99), 172), 0u);
    EXPECT_EQ(conn->devHandle, reinterpret_cast<void*>(0x99));
    EXPECT_EQ(conn->cosType, 172u);
    ASSERT_NE(conn->instance, nullptr);
    EXPECT_NE(conn->instance->m_devAPI, nullptr);
    world().events.clear();
    EXPECT_EQ(COSAPI_Inner_FreeContext(conn), 0u);  // never touches the handle
    EXPECT_EQ(world().events, (std::vector<std::string>{"~FPAPI", "~AuthAPI", "~DevAPI"}));
}

// Of device types 0 to 129, exactly the 11 listed count as disks.
TEST(CapiDiskNames, DiskDeviceTypes) {
    const uint32_t disks[] = {17, 18, 19, 23, 24, 27, 31, 32, 33, 43, 50};
    for (uint32_t t = 0; t < 130; ++t) {
        bool expected = std::find(std::begin(disks), std::end(disks), t) != std::end(disks);
        EXPECT_EQ(COSAPI_Inner_IsDiskDevice(t), expected) << t;
    }
}

TEST(CapiDiskNames, SplitsCompositeNames) {
    char a[16], b[16], c[16];
    size_t n = 0;
    // The first part is read after the first '&', the second after the third '&', and the number
    // from the digits after the fourth '&' up to the first non-digit (42 here, before "tail"). The
    // third part is what follows '#'.
    ASSERT_EQ(COSAPI_Inner_GetDiskSeperateNames("x&AA&y&BB&42tail#CC", a, 16, b, 16, c, 16, &n), 0u);
    EXPECT_STREQ(a, "AA");
    EXPECT_STREQ(b, "BB");
    EXPECT_STREQ(c, "CC");
    EXPECT_EQ(n, 42u);

    struct Case {
        const char* name;
        size_t cap;
        uint32_t expected;
    };
    // A missing number field or a missing '#' fails parsing, and a non-digit number gives
    // ARGUMENTBAD. With capacity 4, "ABCD" and "CCCC" need 5 bytes with the NUL and are too small,
    // while "CCC" fits.
    for (const Case& k : {Case{"x&A&y&B", 16, COSRet::DEVNAME_PARSE_FAIL}, Case{"x&A&y&B&1", 16, COSRet::DEVNAME_PARSE_FAIL},
                          Case{"x&A&y&B&z#C", 16, COSRet::ARGUMENTBAD}, Case{"x&ABCD&y&B&1#C", 4, COSRet::BUFFER_TOO_SMALL},
                          Case{"x&A&y&B&1#CCCC", 4, COSRet::BUFFER_TOO_SMALL}, Case{"x&A&y&B&1#CCC", 4, 0}}) {
        EXPECT_EQ(COSAPI_Inner_GetDiskSeperateNames(k.name, a, k.cap, b, k.cap, c, k.cap, &n), k.expected) << k.name;
    }
    EXPECT_EQ(COSAPI_Inner_GetDiskSeperateNames(nullptr, a, 16, b, 16, c, 16, &n), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_Inner_GetDiskSeperateNames("x&A&y&B&1#C", a, 16, b, 16, c, 16, nullptr), COSRet::ARGUMENTBAD);
}

TEST(CapiDiskNames, ComparesCompositeNames) {
    struct Case {
        const char* oldName;
        const char* newName;
        uint32_t rv;
        uint8_t same, newer;
    };
    const std::string longPart(600, 'L');
    const std::string longName = "x&" + longPart + "&y&B&1#C";
    // same depends only on the three name parts; the fields before them, x/q and y/r, are ignored.
    // newer is 1 only when the new number is larger, as 2 over 1. A name that fails to parse,
    // including one with a 600-character part, leaves both outputs at their preset 9.
    for (const Case& k : {Case{"x&A&y&B&1#C", "q&A&r&B&2#C", 0, 1, 1}, Case{"x&A&y&B&2#C", "x&A&y&B&1#C", 0, 1, 0},
                          Case{"x&A&y&B&1#C", "x&A&y&B&1#D", 0, 0, 0}, Case{"x&A&y&B&1#C", "x&A&y&B", COSRet::DEVNAME_PARSE_FAIL, 9, 9},
                          Case{"x&A&y&B&1#C", longName.c_str(), COSRet::DEVNAME_PARSE_FAIL, 9, 9}}) {
        uint8_t same = 9, newer = 9;
        EXPECT_EQ(VX_COSAPI_Inner_IsDiskNameNeedUpdate(k.oldName, k.newName, &same, &newer), k.rv) << k.newName;
        EXPECT_EQ(same, k.same);
        EXPECT_EQ(newer, k.newer);
    }
}

}  // namespace
