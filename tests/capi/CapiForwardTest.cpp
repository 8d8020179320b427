// The forwarding rule over every entry point that takes a connection: a NULL
// connection gives ARGUMENTBAD, a connection without the entry point's object
// NOT_SUPPORTED, otherwise the call reaches that object with the
// connection's handle, the caller's context and the right arguments, and its
// result comes back unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CapiFakes.h"

using namespace capitest;

namespace {

// Names the object in a connection's bundle that an entry point forwards to. The test uses it to
// build one connection that lacks exactly that object and another that holds only it.
enum class Kind { Dev, FP, Auth };

// Turns a plain number into a pointer of any type, and the test never dereferences it. Each
// argument gets its own address, so the recorded call shows which pointer reached which parameter;
// a swapped pair of arguments would produce a different expected string.
template <class T>
T* fake(uintptr_t v) {
    return reinterpret_cast<T*>(v);
}

// A do-nothing progress callback. Its address is passed to the firmware entry points, and the
// recorded call must show that same address, cast to void*, as cb.
void progress(void*, size_t) {}

using Invoke = std::function<uint32_t(_COSAPIContext*, _cosDeviceContext*)>;

// One entry point in the table: its name for the trace, the object it belongs to, a lambda that
// calls it with fixed arguments, and the text that call() builds for what the object must receive.
struct Row {
    const char* entry;
    Kind kind;
    Invoke invoke;
    std::string expected;  // the call the object must see
};

// Every fake address is distinct, and the size_t ones sit 8 apart, so no two parameters of one
// call share a value. A call that passed len where len2 belongs would then record a different
// string.
std::vector<Row> rows() {
    auto* d = fake<const uint8_t>(0x1010);
    auto* d2 = fake<const uint8_t>(0x1020);
    auto* o = fake<uint8_t>(0x1030);
    auto* len = fake<size_t>(0x1040);
    auto* len2 = fake<size_t>(0x1048);
    auto* len3 = fake<size_t>(0x1050);
    auto* st = fake<uint8_t>(0x1058);
    auto* rec = fake<_COSAPI_FPRecord>(0x1060);
    auto* rec2 = fake<_COSAPI_FPRecord>(0x1070);
    auto* em = fake<const _COSAPI_EnrollFPMessage>(0x1080);
    auto* vm = fake<const _COSAPI_VerifyFPMessage>(0x1090);
    auto* vr = fake<_COSAPI_VerifyFPResult>(0x10A0);
    auto* sp = fake<_COSAPI_FPSensorParam>(0x10B0);
    auto* param = fake<const _COSAPI_GetFPStatusParam>(0x10C0);
    // The non-Ex forms GetEnrollFPState and GetVerifyFPState are expected to reach the same
    // operation as their Ex forms, with a NULL status parameter in place of param.
    auto* noParam = static_cast<const _COSAPI_GetFPStatusParam*>(nullptr);
    // In the ReadFPName row, ch is recorded through a void* cast. The expected text therefore
    // holds the pointer value and does not read the fake address as a string.
    auto* ch = fake<char>(0x10D0);
    auto* hh = fake<const _COSAPI_SDCP_Handshake_Host>(0x10E0);
    auto* hd = fake<_COSAPI_SDCP_Handshake_Device*>(0x10F0);
    auto* rh = fake<const _COSAPI_SDCP_Reconnect_Host>(0x1100);
    auto* rd = fake<_COSAPI_SDCP_Reconnect_Device*>(0x1110);
    auto* blob = fake<const _COSAPI_DATA_BLOB>(0x1120);
    auto* bo = fake<_COSAPI_DATA_BLOB*>(0x1130);
    auto* bo2 = fake<_COSAPI_DATA_BLOB*>(0x1138);
    auto* arg = fake<void>(0x1140);
    // The function pointer is converted once so that the recorded argument can be compared with
    // the address that the firmware entry points pass on.
    auto* cb = reinterpret_cast<void*>(&progress);
    using C = _COSAPIContext*;
    using X = _cosDeviceContext*;
    // Some expected calls differ from the C signature. UpdateCOS gains a trailing 1, ToLoader
    // gains 1 and ToLoader_V2 gains 3, on the same toLoader operation. COSAPI_CMDSET_RAWSTREAM is
    // recorded as 2 and the secure finger type as 2. SetCertProtect maps 0x80 to true and 0 to
    // false.
    return {
        // Device management
        {"ImportCommCryptKey", Kind::Dev, [=](C c, X x) { return COSAPI_ImportCommCryptKey(c, x, d, 5); },
         call("importCommCryptKey", d, 5)},
        {"SetCommCryptKey", Kind::Dev, [=](C c, X x) { return COSAPI_SetCommCryptKey(c, x, d, 16); },
         call("setCommCryptKey", d, 16)},
        {"GetCommCryptState", Kind::Dev, [=](C c, X x) { return COSAPI_GetCommCryptState(c, x, o); },
         call("getCommCryptState", o)},
        {"FormatDevice", Kind::Dev, [=](C c, X x) { return COSAPI_FormatDevice(c, x, 3, d, 7); },
         call("formatDevice", uint8_t(3), d, 7)},
        {"SignWithSM2", Kind::Dev, [=](C c, X x) { return COSAPI_SignWithSM2(c, x, d, 8, o, len); },
         call("signWithSM2", d, 8, o, len)},
        {"SwitchSerialParameter", Kind::Dev,
         [=](C c, X x) { return COSAPI_SwitchSerialParameter(c, x, 115200, 1, 8, 2, 3); },
         call("switchSerialParameter", 115200, uint8_t(1), uint8_t(8), uint8_t(2), uint8_t(3))},
        {"SendCommand", Kind::Dev, [=](C c, X x) { return COSAPI_SendCommand(c, x, d, 9, o, len); },
         call("sendCommand", d, 9, o, len)},
        {"SendCommandEx", Kind::Dev,
         [=](C c, X x) { return COSAPI_SendCommandEx(c, x, COSAPI_CMDSET_RAWSTREAM, d, 9, o, len); },
         call("sendCommandEx", 2, d, 9, o, len)},
        {"Shuffle", Kind::Dev, [=](C c, X x) { return COSAPI_Shuffle(c, x); }, call("shuffle")},
        {"SetUSBSelectiveSuspend", Kind::Dev, [=](C c, X x) { return COSAPI_SetUSBSelectiveSuspend(c, x, 800); },
         call("setUSBSelectiveSuspend", 800)},
        // Firmware: the appended modes
        {"FPModule_UpdateCOS", Kind::Dev,
         [=](C c, X x) { return COSAPI_FPModule_UpdateCOS(c, x, d, 100, progress, arg); },
         call("updateCOS", d, 100, cb, arg, 1)},
        {"FPModule_DownloadCOS", Kind::Dev,
         [=](C c, X x) { return COSAPI_FPModule_DownloadCOS(c, x, d, 100, progress, arg); },
         call("downloadCOS", d, 100, cb, arg)},
        {"FPModule_ToLoader", Kind::Dev, [=](C c, X x) { return COSAPI_FPModule_ToLoader(c, x, 5, 6); },
         call("toLoader", 5, 6, 1)},
        {"FPModule_ToLoader_V2", Kind::Dev, [=](C c, X x) { return COSAPI_FPModule_ToLoader_V2(c, x, 5, 6); },
         call("toLoader", 5, 6, 3)},
        {"FPModule_ClearCOS", Kind::Dev, [=](C c, X x) { return COSAPI_FPModule_ClearCOS(c, x); }, call("clearCOS")},
        {"FPModule_WriteSN", Kind::Dev, [=](C c, X x) { return COSAPI_FPModule_WriteSN(c, x, d, 4); },
         call("writeSN", d, 4)},
        {"FPModule_GetChallenge", Kind::Dev, [=](C c, X x) { return COSAPI_FPModule_GetChallenge(c, x, o, len); },
         call("getChallenge", o, len)},
        // PIN
        {"InitPIN", Kind::Auth, [=](C c, X x) { return COSAPI_InitPIN(c, x, 1, d, 6); },
         call("initPIN", uint8_t(1), d, 6)},
        {"VerifyPIN", Kind::Auth, [=](C c, X x) { return COSAPI_VerifyPIN(c, x, 2, d, 6); },
         call("verifyPIN", uint8_t(2), d, 6)},
        {"ChangePIN", Kind::Auth, [=](C c, X x) { return COSAPI_ChangePIN(c, x, 3, d, 6, d2, 7); },
         call("changePIN", uint8_t(3), d, 6, d2, 7)},
        {"GetRetryCount", Kind::Auth, [=](C c, X x) { return COSAPI_GetRetryCount(c, x, 1, len); },
         call("getRetryCount", uint8_t(1), len)},
        {"GetPINInitState", Kind::Auth, [=](C c, X x) { return COSAPI_GetPINInitState(c, x, 1, st); },
         call("getPINInitState", uint8_t(1), st)},
        {"ClearPINState", Kind::Auth, [=](C c, X x) { return COSAPI_ClearPINState(c, x, 4); },
         call("clearPINState", uint8_t(4))},
        {"GetPINVerifyState", Kind::Auth, [=](C c, X x) { return COSAPI_GetPINVerifyState(c, x, 5, st); },
         call("getPINVerifyState", uint8_t(5), st)},
        // Fingerprint
        {"EnrollFP", Kind::FP, [=](C c, X x) { return COSAPI_EnrollFP(c, x, em); }, call("enrollFP", em)},
        {"GetEnrollFPStateEx", Kind::FP, [=](C c, X x) { return COSAPI_GetEnrollFPStateEx(c, x, param, rec); },
         call("getEnrollFPState", param, rec)},
        {"GetEnrollFPState", Kind::FP, [=](C c, X x) { return COSAPI_GetEnrollFPState(c, x, rec); },
         call("getEnrollFPState", noParam, rec)},
        {"VerifyFP", Kind::FP, [=](C c, X x) { return COSAPI_VerifyFP(c, x, vm); }, call("verifyFP", vm)},
        {"GetVerifyFPStateEx", Kind::FP,
         [=](C c, X x) { return COSAPI_GetVerifyFPStateEx(c, x, param, vr, len); },
         call("getVerifyFPState", param, vr, len)},
        {"GetVerifyFPState", Kind::FP, [=](C c, X x) { return COSAPI_GetVerifyFPState(c, x, vr, len); },
         call("getVerifyFPState", noParam, vr, len)},
        {"GetFPList", Kind::FP, [=](C c, X x) { return COSAPI_GetFPList(c, x, rec, len); },
         call("getFPList", rec, len)},
        {"GetFPList_BIOS", Kind::FP, [=](C c, X x) { return COSAPI_GetFPList_BIOS(c, x, rec, len); },
         call("getFPListBios", rec, len)},
        {"AbortFP", Kind::FP, [=](C c, X x) { return COSAPI_AbortFP(c, x); }, call("abortFP")},
        {"DeleteFP", Kind::FP, [=](C c, X x) { return COSAPI_DeleteFP(c, x, rec, 3); }, call("deleteFP", rec, 3)},
        {"CalibrateFP", Kind::FP, [=](C c, X x) { return COSAPI_CalibrateFP(c, x); }, call("calibrateFP")},
        {"IsFPRecordsEqual", Kind::FP, [=](C c, X x) { return COSAPI_IsFPRecordsEqual(c, x, rec, rec2); },
         call("isFPRecordsEqual", rec, rec2)},
        {"EnrollImage", Kind::FP, [=](C c, X x) { return COSAPI_EnrollImage(c, x); }, call("enrollImage")},
        {"GetSensorImage", Kind::FP, [=](C c, X x) { return COSAPI_GetSensorImage(c, x, 2, o, len); },
         call("getSensorImage", uint8_t(2), o, len)},
        {"GetEnrollFPData", Kind::FP, [=](C c, X x) { return COSAPI_GetEnrollFPData(c, x, o, len); },
         call("getEnrollFPData", o, len)},
        {"GetEnrollFPModule", Kind::FP, [=](C c, X x) { return COSAPI_GetEnrollFPModule(c, x, o, len); },
         call("getEnrollFPModule", o, len)},
        {"ImportFPData", Kind::FP, [=](C c, X x) { return COSAPI_ImportFPData(c, x, d, 5); },
         call("importFPData", d, 5)},
        {"ImportFPModule", Kind::FP, [=](C c, X x) { return COSAPI_ImportFPModule(c, x, d, 6); },
         call("importFPModule", d, 6)},
        {"WriteFPName", Kind::FP, [=](C c, X x) { return COSAPI_WriteFPName(c, x, rec, "thumb"); },
         call("writeFPName", rec, "thumb")},
        {"ReadFPName", Kind::FP, [=](C c, X x) { return COSAPI_ReadFPName(c, x, rec, ch, len); },
         call("readFPName", rec, static_cast<void*>(ch), len)},
        {"GetFPVerifyState", Kind::FP, [=](C c, X x) { return COSAPI_GetFPVerifyState(c, x, rec, st); },
         call("getFPVerifyState", rec, st)},
        {"SetFPSensorParam", Kind::FP, [=](C c, X x) { return COSAPI_SetFPSensorParam(c, x, sp); },
         call("setFPSensorParam", sp)},
        {"GetFPSensorParam", Kind::FP, [=](C c, X x) { return COSAPI_GetFPSensorParam(c, x, sp); },
         call("getFPSensorParam", sp)},
        // Secure connection
        {"SDCP_GetCertSizes", Kind::FP, [=](C c, X x) { return COSAPI_SDCP_GetCertSizes(c, x, len, len2, len3); },
         call("get_cert_sizes", len, len2, len3)},
        {"SDCP_ConnectSecure", Kind::FP, [=](C c, X x) { return COSAPI_SDCP_ConnectSecure(c, x, hh, hd); },
         call("connect_secure", hh, hd)},
        {"SDCP_ReonnectSecure", Kind::FP, [=](C c, X x) { return COSAPI_SDCP_ReonnectSecure(c, x, rh, rd); },
         call("reconnect_secure", rh, rd)},
        {"SDCP_EnrollBegin", Kind::FP, [=](C c, X x) { return COSAPI_SDCP_EnrollBegin(c, x, bo); },
         call("enroll_begin", bo)},
        {"SDCP_EnrollCommit", Kind::FP, [=](C c, X x) { return COSAPI_SDCP_EnrollCommit(c, x, blob); },
         call("enroll_commit", blob)},
        {"SDCP_EnrollDiscard", Kind::FP, [=](C c, X x) { return COSAPI_SDCP_EnrollDiscard(c, x); },
         call("enroll_discard")},
        {"SDCP_IdentifyConfirm", Kind::FP,
         [=](C c, X x) { return COSAPI_SDCP_IdentifyConfirm(c, x, blob, bo, bo2); },
         call("identify_confirm", blob, bo, bo2)},
        {"SDCP_GetSecureFPList", Kind::FP,
         [=](C c, X x) { return COSAPI_SDCP_GetSecureFPList(c, x, COSAPI_SDCP_SECURE_FINGER_TYPE2, rec, len); },
         call("get_secure_fp_list", 2, rec, len)},
        {"SDCP_SetCertProtect(0x80)", Kind::FP, [=](C c, X x) { return COSAPI_SDCP_SetCertProtect(c, x, 0x80); },
         call("set_cert_protect", true)},
        {"SDCP_SetCertProtect(0)", Kind::FP, [=](C c, X x) { return COSAPI_SDCP_SetCertProtect(c, x, 0); },
         call("set_cert_protect", false)},
    };
}

// A connection over a fake handle whose bundle holds the objects asked for.
_COSAPIContext* connection(bool dev, bool fp, bool auth) {
    // world() is shared by every test in this file. These three flags are set before
    // makeFakeInstance runs, and the tests below rely on them to choose which objects the new
    // connection's bundle holds.
    World& w = world();
    w.withDev = dev;
    w.withFP = fp;
    w.withAuth = auth;
    // 0xC0DE is the handle that the forwarding test later expects to find in lastHandle, whatever
    // row is running.
    return COSAPI_Internal_NewContext(reinterpret_cast<void*>(0xC0DE), makeFakeInstance(), 172);
}

// Each row goes through three phases: a NULL connection, a connection missing the row's object,
// and a connection holding only that object. The last phase checks the result, the recorded call,
// the handle and the context.
TEST(CapiForward, EveryEntryPointFollowsTheForwardingRule) {
    // Clears whatever earlier tests left in the shared world, so the call log and flags start
    // empty.
    resetWorld();
    // Only the address of ctx matters; it must arrive unchanged at the object, as checked against
    // lastCtx.
    _cosDeviceContext ctx{};
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.entry);
        // NULL connection.
        world().calls.clear();
        // A NULL connection must be refused before any object is looked up. The empty call log
        // below proves that nothing was reached.
        EXPECT_EQ(r.invoke(nullptr, &ctx), COSRet::ARGUMENTBAD);
        EXPECT_TRUE(world().calls.empty());

        // Every object but the entry point's own: none of them is called.
        _COSAPIContext* conn = connection(r.kind != Kind::Dev, r.kind != Kind::FP, r.kind != Kind::Auth);
        // The connection holds the other two objects, so this checks that the call is refused
        // rather than sent to the wrong object.
        EXPECT_EQ(r.invoke(conn, &ctx), COSRet::NOT_SUPPORTED);
        EXPECT_TRUE(world().calls.empty());
        // Each connection is freed before the next is built, so one row's bundle cannot serve
        // another.
        COSAPI_Inner_FreeContext(conn);

        // Only the entry point's own object: reached as expected.
        conn = connection(r.kind == Kind::Dev, r.kind == Kind::FP, r.kind == Kind::Auth);
        // Two different results show that the object's answer is passed back as it is. An entry
        // point that returned a constant 0 would pass the first value but not 0x80000055.
        for (uint32_t result : {0u, 0x80000055u}) {
            world().calls.clear();
            world().callResult = result;
            // Resetting lastCtx and lastHandle means that a value left by the previous row cannot
            // satisfy the checks below.
            world().lastCtx = nullptr;
            world().lastHandle = nullptr;
            EXPECT_EQ(r.invoke(conn, &ctx), result);
            // Exactly one recorded call: the entry point neither skips the object nor calls it
            // more than once.
            ASSERT_EQ(world().calls.size(), 1u);
            EXPECT_EQ(world().calls[0], r.expected);
            EXPECT_EQ(world().lastHandle, reinterpret_cast<void*>(0xC0DE));
            EXPECT_EQ(world().lastCtx, &ctx);
        }
        // A NULL context is handed on as NULL.
        world().lastCtx = &ctx;
        // The result is ignored here. lastCtx was preset to &ctx, so reading nullptr afterwards
        // can only come from this call passing the NULL through.
        r.invoke(conn, nullptr);
        EXPECT_EQ(world().lastCtx, nullptr);
        COSAPI_Inner_FreeContext(conn);
    }
}

// PlainDev overrides only getSupportedDevInfo and getDeviceInfo, and FPAPI is built as it stands.
// Every other operation tested below therefore runs the interface's default.
TEST(CapiForward, InterfaceDefaultsAnswerWhereAFamilyOverridesNothing) {
    // Plain interface objects: every operation keeps its default.
    struct PlainDev final : DevAPI {
        uint32_t getSupportedDevInfo(uint32_t*) override { return 0; }
        uint32_t getDeviceInfo(void*, _cosDeviceContext*, uint32_t, _COSAPI_DevInfo*) override { return 0; }
    };
    COSApiSet set;
    set.devAPI = new PlainDev;
    set.fpAPI = new FPAPI;
    // The bundle has device and fingerprint objects but no PIN object, which is why InitPIN is
    // refused as well.
    _COSAPIContext* conn = COSAPI_Internal_NewContext(nullptr, new COSInstance(set), 56);
    // The defaults answer NOT_SUPPORTED even for appended-mode entry points such as UpdateCOS and
    // ToLoader_V2.
    EXPECT_EQ(COSAPI_FPModule_UpdateCOS(conn, nullptr, nullptr, 0, nullptr, nullptr), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_FPModule_ToLoader_V2(conn, nullptr, 0, 0), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_GetEnrollFPState(conn, nullptr, nullptr), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_SDCP_EnrollDiscard(conn, nullptr), COSRet::NOT_SUPPORTED);
    EXPECT_EQ(COSAPI_InitPIN(conn, nullptr, 1, nullptr, 0), COSRet::NOT_SUPPORTED);  // no PIN object
    // The one default that does something: comparing two records.
    _COSAPI_FPRecord a{}, b{};
    // Both records carry index 4, and the default comparison returns 0 for them.
    COSAPI_InitFPRecord_Index(&a, 4);
    COSAPI_InitFPRecord_Index(&b, 4);
    EXPECT_EQ(COSAPI_IsFPRecordsEqual(conn, nullptr, &a, &b), 0u);
    COSAPI_Inner_FreeContext(conn);
}

// A throwing object must not let the exception escape through the C entry point. std::bad_alloc
// becomes HOST_MEMORY, and any other thrown value, here the int 42, becomes UNKOWN.
TEST(CapiForward, ExceptionsDoNotCrossTheCInterface) {
    struct Throwing final : FPAPI {
        uint32_t abortFP(void*, _cosDeviceContext*) override { throw std::bad_alloc(); }
        uint32_t calibrateFP(void*, _cosDeviceContext*) override { throw 42; }
    };
    COSApiSet set;
    set.fpAPI = new Throwing;
    _COSAPIContext* conn = COSAPI_Internal_NewContext(nullptr, new COSInstance(set), 56);
    EXPECT_EQ(COSAPI_AbortFP(conn, nullptr), COSRet::HOST_MEMORY);
    EXPECT_EQ(COSAPI_CalibrateFP(conn, nullptr), COSRet::UNKOWN);
    COSAPI_Inner_FreeContext(conn);
}

}  // namespace
