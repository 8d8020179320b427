// The dispatch contract, exercised through a test transport registered in an
// otherwise empty device table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceIo.h"
#include "DeviceIoInternal.h"
#include "DeviceIoTable.h"

namespace {

// ---------------------------------------------------------------------------
// Test transport. Each enumerator reads its own script; Connect and friends
// record what they were given.
struct EnumScript {
    // rc is returned; paths are written back to back, each NUL-terminated; the override pairs
    // report a count or byte size other than what was written; the seen fields record what the
    // dispatcher passed in.
    uint32_t rc = 0;
    std::vector<std::string> paths;
    bool overrideCount = false;
    size_t count = 0;
    bool overrideSize = false;
    size_t size = 0;
    bool finalNul = true;  // the extra NUL after the last path
    int calls = 0;
    size_t seenSize = 0;
    bool sawZeroedBuffer = false;
    const _cosDeviceContext* seenContext = nullptr;
};
// One script per FakeEnum instance; the tests use indices 0-2.
EnumScript g_enum[4];

// A template so that every registered type gets its own function pointer reading its own script.
template <int I>
uint32_t FakeEnum(const _cosDeviceContext* context, char* buffer, size_t* ioLength, size_t* outCount)
{
    EnumScript& s = g_enum[I];
    s.calls++;
    s.seenSize = *ioLength;
    s.seenContext = context;
    // Probes only the first and last byte of the work area for zero; needs *ioLength of at least
    // one.
    s.sawZeroedBuffer = buffer[0] == 0 && buffer[*ioLength - 1] == 0;
    size_t pos = 0;
    for (const std::string& p : s.paths) {
        memcpy(buffer + pos, p.c_str(), p.size() + 1);
        pos += p.size() + 1;
    }
    // A second NUL ends the list, only when at least one path was written: {"a0", "a1"} gives
    // a0\0a1\0\0, seven bytes.
    if (!s.paths.empty() && s.finalNul) buffer[pos++] = '\0';
    *ioLength = s.overrideSize ? s.size : pos;
    *outCount = s.overrideCount ? s.count : s.paths.size();
    return s.rc;
}

// What the connect, disconnect, send and reset fakes were given, read back by the tests.
struct TransportState {
    uint32_t connectRc = 0;
    uint32_t disconnectRc = 0;
    int connects = 0;
    int disconnects = 0;
    std::string connectPath;
    const _cosDeviceContext* connectContext = nullptr;
    void* lastHandle = nullptr;
    // SendCmd/Reset arguments as seen by the transport.
    void* sendHandle = nullptr;
    const _deviceContext* sendControl = nullptr;
    const byte* sendIn = nullptr;
    size_t sendInLength = 0;
    byte* sendOut = nullptr;
    size_t* sendOutLength = nullptr;
    int resets = 0;
};
TransportState g_tx;
// Only its address matters: it is the transport handle the fake Connect hands out.
int g_transportObject = 0;  // the transport handle handed out

// Records path and context; when connectRc is non-zero it returns that code without writing *out.
uint32_t FakeConnect(const char* path, const _cosDeviceContext* context, void** out)
{
    g_tx.connects++;
    g_tx.connectPath = path;
    g_tx.connectContext = context;
    if (g_tx.connectRc != 0) return g_tx.connectRc;
    *out = &g_transportObject;
    return 0;
}
// Returns disconnectRc so a test can make the close fail and then succeed.
uint32_t FakeDisConnect(void* handle, const _cosDeviceContext*)
{
    g_tx.disconnects++;
    g_tx.lastHandle = handle;
    return g_tx.disconnectRc;
}
// Records every argument and returns 0x80000013, a non-zero code the tests use to check it comes
// back unchanged.
uint32_t FakeSendCmd(void* handle, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                     size_t* ioOutLength)
{
    g_tx.sendHandle = handle;
    g_tx.sendControl = control;
    g_tx.sendIn = in;
    g_tx.sendInLength = inLength;
    g_tx.sendOut = out;
    g_tx.sendOutLength = ioOutLength;
    return 0x80000013;
}
// Counts calls and keeps the handle, reusing sendHandle.
uint32_t FakeReset(void* handle, const _deviceContext*, byte*, size_t*)
{
    g_tx.resets++;
    g_tx.sendHandle = handle;
    return 0;
}
// Touches no g_tx field, so a test can tell which row's Connect ran.
uint32_t OtherConnect(const char*, const _cosDeviceContext*, void** out)
{
    *out = nullptr;
    return 0x80000008;
}

// Codes unused by the table the fixture installs; TearDown deletes all three.
constexpr uint32_t kTypeA = 200, kTypeB = 201, kTypeC = 202;

// An empty table swapped in for each test; the built-in one is restored after.
class DispatchTest : public testing::Test {
protected:
    // Zeroes the fixture's arrays, installs them as the table, keeps the previous one in previous_
    // and resets every script and the transport state.
    void SetUp() override
    {
        memset(types_, 0, sizeof(types_));
        memset(lists_, 0, sizeof(lists_));
        memset(copies_, 0, sizeof(copies_));
        DeviceIoTable mine{types_, lists_, copies_};
        previous_ = DeviceIo_Internal_SetTable(&mine);
        for (EnumScript& s : g_enum) s = EnumScript();
        g_tx = TransportState();
    }
    // Removes any of the three codes a test left registered before the previous table goes back.
    void TearDown() override
    {
        for (uint32_t t : {kTypeA, kTypeB, kTypeC}) DeviceIo_DeleteUserDeviceType(t);
        DeviceIo_Internal_SetTable(&previous_);
    }

    // Registers a type whose enumerator follows script I.
    template <int I>
    void Register(uint32_t type, _deviceFuncList base = {nullptr, FakeConnect, FakeDisConnect, FakeSendCmd, FakeReset})
    {
        base.EnumDevice = FakeEnum<I>;
        ASSERT_EQ(DeviceIo_AddUserDeviceType(type, &base), 0u);
    }

    // Enumerates with room for four devices; the elements listed.
    static std::vector<_COSAPI_ENUM_ELEMENT> EnumerateAll()
    {
        // Capacity four; afterwards count holds the total, which may be larger, so it is clamped
        // to four before building the vector.
        _COSAPI_ENUM_ELEMENT elements[4];
        size_t count = 4;
        EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, elements, &count), 0u);
        return std::vector<_COSAPI_ENUM_ELEMENT>(elements, elements + std::min<size_t>(count, 4));
    }

    // A zeroed element holding type and path; the path is copied with strcpy and must fit the name
    // field.
    _COSAPI_ENUM_ELEMENT Element(uint32_t type, const char* path = "0001:0002:00")
    {
        _COSAPI_ENUM_ELEMENT e{};
        e.type = type;
        strcpy(e.name, path);
        return e;
    }

    // types_, lists_ and copies_ are parallel per slot; copies_ is set for rows whose list
    // registration stored as the table's own copy.
    uint32_t types_[DEVICEIO_TABLE_SLOTS];
    const _deviceFuncList* lists_[DEVICEIO_TABLE_SLOTS];
    bool copies_[DEVICEIO_TABLE_SLOTS];
    // The table that was active before SetUp, put back in TearDown.
    DeviceIoTable previous_{};
};

// ---------------------------------------------------------------------------
// Enumeration

TEST_F(DispatchTest, EnumerationCapacityCases)
{
    // Enumeration visits slots in order, so the expected list is a0, a1, b0.
    Register<0>(kTypeA);
    Register<1>(kTypeB);
    g_enum[0].paths = {"a0", "a1"};
    g_enum[1].paths = {"b0"};

    // With an array, a capacity below the total of 3 gives 0x80000006 yet fills as many entries as
    // fit (2 of 3 for capacity 2); a null array only counts and succeeds whatever the capacity.
    const struct {
        size_t capacity;
        bool withArray;
        uint32_t rc;
        size_t written;
    } cases[] = {
        {0, true, 0x80000006, 0},
        {2, true, 0x80000006, 2},
        {3, true, 0, 3},
        {10, true, 0, 3},
        {0, false, 0, 0},  // null array: count only
        {1, false, 0, 0},
    };
    const char* expectPath[] = {"a0", "a1", "b0"};
    const uint32_t expectType[] = {kTypeA, kTypeA, kTypeB};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << (c.withArray ? " array" : " null"));
        _COSAPI_ENUM_ELEMENT elements[10];
        // 0x7E marks entries the call did not write.
        memset(elements, 0x7E, sizeof(elements));
        size_t count = c.capacity;
        EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, c.withArray ? elements : nullptr, &count), c.rc);
        EXPECT_EQ(count, 3u);  // the total, also when it exceeds the capacity
        for (size_t i = 0; i < c.written; ++i) {
            EXPECT_EQ(elements[i].type, expectType[i]);
            EXPECT_STREQ(elements[i].name, expectPath[i]);
            // The rest of the path field is zero.
            EXPECT_EQ(elements[i].name[sizeof(elements[i].name) - 1], 0);
        }
        // The entry right after the written ones must still hold the fill pattern.
        if (c.withArray && c.written < 10) {
            EXPECT_EQ(elements[c.written].type, 0x7E7E7E7Eu);
        }
    }
}

TEST_F(DispatchTest, EnumeratorsGetAZeroedWorkAreaAndTheContext)
{
    Register<0>(kTypeA);
    _cosDeviceContext ctx{};
    size_t count = 4;
    _COSAPI_ENUM_ELEMENT elements[4];
    // The script has no paths, so the call succeeds with count 0.
    EXPECT_EQ(DeviceIo_EnumDevice_Ex(&ctx, elements, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(g_enum[0].calls, 1);
    // The enumerator is offered the whole work area, DEVICEIO_ENUM_WORKBUF bytes.
    EXPECT_EQ(g_enum[0].seenSize, DEVICEIO_ENUM_WORKBUF);
    EXPECT_TRUE(g_enum[0].sawZeroedBuffer);
    EXPECT_EQ(g_enum[0].seenContext, &ctx);
}

// A failing enumerator is dropped even though it wrote paths, and so is one reporting count 0 over
// written bytes; the walk still succeeds with C's device alone.
TEST_F(DispatchTest, FailingOrEmptyEnumeratorsContributeNothing)
{
    Register<0>(kTypeA);
    Register<1>(kTypeB);
    Register<2>(kTypeC);
    g_enum[0].rc = 0x8000000A;  // fails although it wrote paths
    g_enum[0].paths = {"x0", "x1"};
    g_enum[1].paths = {"y0"};
    g_enum[1].overrideCount = true;  // count 0 with bytes written
    g_enum[1].count = 0;
    g_enum[2].paths = {"z0"};
    const auto found = EnumerateAll();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].type, kTypeC);
    EXPECT_STREQ(found[0].name, "z0");
}

TEST_F(DispatchTest, MalformedEnumeratorResultsAbortTheWalk)
{
    // 600 characters are rejected as a path; 511 are accepted whole.
    const std::string longPath(600, 'p');
    const std::string maxPath(511, 'q');
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        bool overrideCount;
        size_t count;
        bool overrideSize;
        size_t size;
        bool finalNul;
        bool withArray;
        uint32_t rc;
        size_t total;  // *ioCount afterwards (unchanged = 9)
    };
    // A malformed result aborts the walk with 0x80000010 or 0x8000000F and leaves *ioCount at 9.
    // The 600-character path fails only when copying into an array, counting alone returns 2, and
    // a missing final NUL is tolerated.
    const Case cases[] = {
        {"count 2, size 0", {"a", "b"}, false, 0, true, 0, true, true, 0x80000010, 9},
        {"600-character path", {"a", longPath}, false, 0, false, 0, true, true, 0x8000000F, 9},
        {"600-character path, counting only", {"a", longPath}, false, 0, false, 0, true, false, 0, 2},
        {"511-character path", {maxPath}, false, 0, false, 0, true, true, 0, 1},
        {"more strings than the size holds", {"a", "b"}, true, 3, false, 0, false, true, 0x80000010, 9},
        {"more strings than the size holds, counting", {"a", "b"}, true, 3, false, 0, false, false, 0x80000010, 9},
        {"last path without the extra NUL", {"a", "b"}, false, 0, false, 0, false, true, 0, 2},
        {"size beyond the work area", {"a"}, false, 0, true, DEVICEIO_ENUM_WORKBUF + 1, true, true, 0x80000010, 9},
        {"size cuts the last path", {"abc"}, false, 0, true, 2, true, true, 0x80000010, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Deleted and reregistered each round so the enumerator reads the freshly set script.
        DeviceIo_DeleteUserDeviceType(kTypeA);
        g_enum[0] = EnumScript();
        g_enum[0].paths = c.paths;
        g_enum[0].overrideCount = c.overrideCount;
        g_enum[0].count = c.count;
        g_enum[0].overrideSize = c.overrideSize;
        g_enum[0].size = c.size;
        g_enum[0].finalNul = c.finalNul;
        Register<0>(kTypeA);
        _COSAPI_ENUM_ELEMENT elements[9];
        size_t count = 9;
        EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, c.withArray ? elements : nullptr, &count), c.rc);
        EXPECT_EQ(count, c.total);
        if (c.rc == 0 && c.withArray) {
            // The last path arrives whole, e.g. all 511 q characters.
            EXPECT_EQ(strlen(elements[c.total - 1].name), c.paths.back().size());
        }
    }
}

// The same path under two codes is listed once per row, in slot order: kTypeB, registered first,
// comes first.
TEST_F(DispatchTest, DuplicateDeviceIsReportedOncePerRowInSlotOrder)
{
    Register<0>(kTypeB);  // slot 32
    Register<1>(kTypeA);  // slot 33
    g_enum[0].paths = {"0003:0007:00"};
    g_enum[1].paths = {"0003:0007:00"};
    const auto found = EnumerateAll();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].type, kTypeB);
    EXPECT_EQ(found[1].type, kTypeA);
    EXPECT_STREQ(found[0].name, found[1].name);
}

TEST_F(DispatchTest, EnumerationArguments)
{
    // A null count pointer is the only argument error; an empty table yields 0 with count 0.
    EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, nullptr), 0x80000002u);
    size_t count = 5;
    EXPECT_EQ(DeviceIo_EnumDevice_Ex(nullptr, nullptr, &count), 0u);  // empty table
    EXPECT_EQ(count, 0u);
}

// ---------------------------------------------------------------------------
// Connect, transfer, disconnect

TEST_F(DispatchTest, ConnectSendResetDisconnect)
{
    Register<0>(kTypeA);
    _COSAPI_ENUM_ELEMENT element = Element(kTypeA, "0001:0002:03");
    _cosDeviceContext ctx{};
    _deviceIoHandle* handle = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&element, &ctx, &handle), 0u);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->type, kTypeA);
    // The handle carries the type code and the transport's own handle.
    EXPECT_EQ(handle->transportHandle, &g_transportObject);
    EXPECT_EQ(g_tx.connectPath, "0001:0002:03");
    EXPECT_EQ(g_tx.connectContext, &ctx);

    // Transfers reach the transport with its own handle and unchanged arguments.
    _deviceContext control{};
    byte in[3] = {1, 2, 3}, out[8];
    size_t outLength = sizeof(out);
    // The transport's return code comes back unchanged.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, &control, in, 3, out, &outLength), 0x80000013u);
    EXPECT_EQ(g_tx.sendHandle, &g_transportObject);
    EXPECT_EQ(g_tx.sendControl, &control);
    EXPECT_EQ(g_tx.sendIn, in);
    EXPECT_EQ(g_tx.sendInLength, 3u);
    EXPECT_EQ(g_tx.sendOut, out);
    EXPECT_EQ(g_tx.sendOutLength, &outLength);
    // Reset is forwarded to the transport with the same transport handle.
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, &control, out, &outLength), 0u);
    EXPECT_EQ(g_tx.resets, 1);

    // A failing close keeps the handle; the retry closes and frees it.
    g_tx.disconnectRc = 0x80000003;
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, &ctx), 0x80000003u);
    EXPECT_EQ(handle->type, kTypeA);  // still valid
    g_tx.disconnectRc = 0;
    // The retry succeeds and the handle is freed, so it is not touched afterwards.
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, &ctx), 0u);
    EXPECT_EQ(g_tx.disconnects, 2);
    // Both closes received the transport's handle, not the dispatcher's.
    EXPECT_EQ(g_tx.lastHandle, &g_transportObject);
}

TEST_F(DispatchTest, ConnectFailuresLeaveNoHandle)
{
    Register<0>(kTypeA);
    // kTypeB's list has no Connect.
    Register<1>(kTypeB, {nullptr, nullptr, FakeDisConnect, FakeSendCmd, FakeReset});
    struct Case {
        const char* what;
        uint32_t type;
        uint32_t transportRc;
        uint32_t rc;
    };
    // A transport refusal passes its code through; an unknown code gives 0x80000011; code 0
    // matches an empty slot whose list is null, giving the same 0x80000017 as a list without
    // Connect.
    const Case cases[] = {
        {"transport refuses", kTypeA, 0x80000008, 0x80000008},
        {"unknown type 14", 14, 0, 0x80000011},
        {"type 0 matches an empty slot", 0, 0, 0x80000017},
        {"no Connect in the list", kTypeB, 0, 0x80000017},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_tx.connectRc = c.transportRc;
        _COSAPI_ENUM_ELEMENT element = Element(c.type);
        // Preset to a non-null dummy so the test sees every failure reset it to nullptr.
        _deviceIoHandle* handle = reinterpret_cast<_deviceIoHandle*>(0x1);
        EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), c.rc);
        EXPECT_EQ(handle, nullptr);
    }
    _deviceIoHandle* handle = reinterpret_cast<_deviceIoHandle*>(0x1);
    // A null element is an argument error and still clears the handle.
    EXPECT_EQ(DeviceIo_Connect_Ex(nullptr, nullptr, &handle), 0x80000002u);
    EXPECT_EQ(handle, nullptr);
    _COSAPI_ENUM_ELEMENT element = Element(kTypeA);
    EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, nullptr), 0x80000002u);

    // A path without its terminating NUL is refused before the transport sees it.
    g_tx = TransportState();
    // Fills the whole name field, leaving no NUL anywhere.
    memset(element.name, 'x', sizeof(element.name));
    // Refused with the same code as an over-long enumerated path.
    EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0x8000000Fu);
    EXPECT_EQ(g_tx.connects, 0);
}

TEST_F(DispatchTest, FirstSlotWithTheCodeWins)
{
    // Static because the table keeps only pointers to the lists.
    static const _deviceFuncList first = {nullptr, OtherConnect, nullptr, nullptr, nullptr};
    static const _deviceFuncList second = {nullptr, FakeConnect, FakeDisConnect, nullptr, nullptr};
    types_[3] = kTypeC;
    lists_[3] = &first;
    types_[40] = kTypeC;
    lists_[40] = &second;
    _COSAPI_ENUM_ELEMENT element = Element(kTypeC);
    _deviceIoHandle* handle = nullptr;
    // Slot 3 is searched before slot 40, so OtherConnect's code is returned.
    EXPECT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0x80000008u);  // slot 3's transport
    // FakeConnect in slot 40 never ran.
    EXPECT_EQ(g_tx.connects, 0);
    // Cleared by hand so TearDown finds no kTypeC row pointing at these static lists.
    types_[3] = 0;
    lists_[3] = nullptr;
    types_[40] = 0;
    lists_[40] = nullptr;
}

TEST_F(DispatchTest, MissingOperationsAndNullHandles)
{
    Register<0>(kTypeA, {nullptr, FakeConnect, nullptr, nullptr, nullptr});
    _COSAPI_ENUM_ELEMENT element = Element(kTypeA);
    _deviceIoHandle* handle = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&element, nullptr, &handle), 0u);
    size_t length = 0;
    // A list without the operation gives 0x80000017 for send, reset and close.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(handle, nullptr, nullptr, 0, nullptr, &length), 0x80000017u);
    EXPECT_EQ(DeviceIo_Reset_Ex(handle, nullptr, nullptr, &length), 0x80000017u);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(handle, nullptr), 0x80000017u);
    // A null handle is an argument error for each operation.
    EXPECT_EQ(DeviceIo_SendCmd_Ex(nullptr, nullptr, nullptr, 0, nullptr, &length), 0x80000002u);
    EXPECT_EQ(DeviceIo_Reset_Ex(nullptr, nullptr, nullptr, &length), 0x80000002u);
    EXPECT_EQ(DeviceIo_DisConnect_Ex(nullptr, nullptr), 0x80000002u);
    free(handle);  // no DisConnect to close it through
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(DispatchTest, RegistrationReplaceGetDelete)
{
    _deviceFuncList list = {FakeEnum<0>, FakeConnect, FakeDisConnect, FakeSendCmd, FakeReset};
    // Code 0 and a null list are argument errors.
    EXPECT_EQ(DeviceIo_AddUserDeviceType(0, &list), 0x80000002u);
    EXPECT_EQ(DeviceIo_AddUserDeviceType(kTypeA, nullptr), 0x80000002u);

    ASSERT_EQ(DeviceIo_AddUserDeviceType(kTypeA, &list), 0u);
    EXPECT_EQ(types_[32], kTypeA);  // registration starts at slot 32
    // Registration marks the row as holding its own copy.
    EXPECT_TRUE(copies_[32]);
    list.Connect = OtherConnect;  // the table holds its own copy
    _deviceFuncList got{};
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(kTypeA, &got), 0u);
    EXPECT_EQ(got.Connect, FakeConnect);
    // A null destination is accepted; the lookup alone succeeds.
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(kTypeA, nullptr), 0u);

    // A second registration under the same code replaces the first in its slot.
    ASSERT_EQ(DeviceIo_AddUserDeviceType(kTypeA, &list), 0u);
    // Slot 33 stays empty: no second row is added.
    EXPECT_EQ(types_[33], 0u);
    ASSERT_EQ(DeviceIo_GetUserDevFuncList(kTypeA, &got), 0u);
    EXPECT_EQ(got.Connect, OtherConnect);

    // Deleting clears both the code and the list pointer of the slot.
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(kTypeA), 0u);
    EXPECT_EQ(types_[32], 0u);
    EXPECT_EQ(lists_[32], nullptr);
    // A second delete and any lookup of the deleted code give 0x80000011; code 0 is an argument
    // error.
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(kTypeA), 0x80000011u);
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(kTypeA, &got), 0x80000011u);
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(0), 0x80000002u);
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(0, &got), 0x80000002u);
}

TEST_F(DispatchTest, RegistrationSearchesSlots32To127Only)
{
    static const _deviceFuncList low = {nullptr, nullptr, nullptr, nullptr, nullptr};
    types_[5] = kTypeB;  // below 32: invisible to registration
    lists_[5] = &low;
    _deviceFuncList got{};
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(kTypeB, &got), 0x80000011u);
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(kTypeB), 0x80000011u);
    types_[5] = 0;
    lists_[5] = nullptr;

    // A slot of 32-127 holding a code with no list.
    types_[50] = kTypeC;
    // A code present with a null list gives 0x80000017, not 0x80000011.
    EXPECT_EQ(DeviceIo_GetUserDevFuncList(kTypeC, &got), 0x80000017u);
    types_[50] = 0;

    // Fill 32-127; the next registration finds no slot.
    _deviceFuncList list = {FakeEnum<0>, FakeConnect, nullptr, nullptr, nullptr};
    // Registers one new code per slot from 32 to the last.
    for (uint32_t t = 0; t < DEVICEIO_TABLE_SLOTS - 32; ++t) ASSERT_EQ(DeviceIo_AddUserDeviceType(1000 + t, &list), 0u);
    // With no free slot the new code gets 0x80000011.
    EXPECT_EQ(DeviceIo_AddUserDeviceType(kTypeA, &list), 0x80000011u);
    // Re-registering a present code still works when the table is full.
    EXPECT_EQ(DeviceIo_AddUserDeviceType(1000, &list), 0u);
    // Deletes every code added above so TearDown restores an unchanged table.
    for (uint32_t t = 0; t < DEVICEIO_TABLE_SLOTS - 32; ++t) ASSERT_EQ(DeviceIo_DeleteUserDeviceType(1000 + t), 0u);
}

// Registration on the real table: the first free slot follows the last
// built-in row, and naming a built-in code replaces its row without freeing
// the constant list.
TEST(BuiltinRegistration, UsesTheBuiltinTableSafely)
{
    // Writes through t reach the real table, as the restoring assignments at the end rely on.
    DeviceIoTable t = DeviceIo_Internal_BuiltinTable();
    _deviceFuncList list = {nullptr, FakeConnect, FakeDisConnect, FakeSendCmd, FakeReset};
    ASSERT_EQ(DeviceIo_AddUserDeviceType(kTypeA, &list), 0u);
    // The new code lands at index DEVICEIO_BUILTIN_ROWS, the first slot after the built-in rows.
    EXPECT_EQ(t.types[DEVICEIO_BUILTIN_ROWS], kTypeA);
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(kTypeA), 0u);

    // Slot 32 holds the built-in code 38.
    ASSERT_EQ(t.types[32], 38u);
    const _deviceFuncList* builtin = t.lists[32];
    const _deviceFuncList saved = *builtin;
    // Replacing a built-in row installs the table's own copy, so the pointer changes.
    ASSERT_EQ(DeviceIo_AddUserDeviceType(38, &list), 0u);
    EXPECT_NE(t.lists[32], builtin);
    ASSERT_EQ(DeviceIo_AddUserDeviceType(38, &list), 0u);  // replaces the copy
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(38), 0u);      // frees the copy only
    // The built-in list is byte-for-byte unchanged.
    EXPECT_EQ(memcmp(builtin, &saved, sizeof(saved)), 0);
    // Deleting the constant row itself does not free it either.
    t.types[32] = 38;
    t.lists[32] = builtin;
    EXPECT_EQ(DeviceIo_DeleteUserDeviceType(38), 0u);
    EXPECT_EQ(memcmp(builtin, &saved, sizeof(saved)), 0);
    t.types[32] = 38;  // put the row back for the other tests
    t.lists[32] = builtin;
}

// ---------------------------------------------------------------------------
// CommUtil codes into DeviceIo codes

TEST(CommUtilToDeviceIo, Table)
{
    // 0 stays 0 and 0x80000002 is kept; 0x80000003-0x80000008 become 0x80000009, 0x80000009
    // becomes 0x8000000A, 0x8000000C-0x8000000E become 0x80000012, and every other code becomes
    // 0x80000001.
    auto expected = [](uint32_t c) -> uint32_t {
        if (c == 0) return 0;
        if (c == 0x80000002) return 0x80000002;
        if (c >= 0x80000003 && c <= 0x80000008) return 0x80000009;
        if (c == 0x80000009) return 0x8000000A;
        if (c >= 0x8000000C && c <= 0x8000000E) return 0x80000012;
        return 0x80000001;
    };
    // Sweeps 0x80000000 through 0x80000020 inclusive; 0x80000000 itself falls to the default
    // 0x80000001.
    for (uint32_t c = 0x80000000; c <= 0x80000020; ++c) {
        SCOPED_TRACE(testing::Message() << std::hex << c);
        EXPECT_EQ(DEVComm_CommUtilRetConvert(c), expected(c));
    }
    // Spot checks outside the sweep (1, 0xFFFFFFFF) and at the range edges.
    const struct {
        uint32_t in, out;
    } spots[] = {
        {0, 0},
        {1, 0x80000001},
        {0xFFFFFFFF, 0x80000001},
        {0x80000001, 0x80000001},
        {0x80000003, 0x80000009},
        {0x80000008, 0x80000009},
        {0x8000000A, 0x80000001},  // memory: generic here
        {0x8000000B, 0x80000001},  // buffer too small: generic, not 0x80000006
        {0x8000000D, 0x80000012},
        {0x80000012, 0x80000001},  // lock failed: generic here
        {0x8000001B, 0x80000001},
    };
    for (const auto& s : spots) {
        SCOPED_TRACE(testing::Message() << std::hex << s.in);
        EXPECT_EQ(DEVComm_CommUtilRetConvert(s.in), s.out);
    }
}

}  // namespace
