// Defaults of the abstract API interfaces, and the record comparison and
// difference helpers of the fingerprint interface.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "AuthAPI.h"
#include "COSFeature.h"
#include "DevAPI.h"
#include "DiskAPI.h"
#include "EWalletAPI.h"
#include "FPAPI.h"
#include "HLNVAPI.h"
#include "PrinterAPI.h"
#include "RTQMAPI.h"
#include "ReaderAPI.h"
#include "SKFAPI.h"
#include "SPIAPI.h"
#include "TaxAPI.h"
#include "TestAPI.h"

namespace {

using Results = std::vector<std::pair<std::string, uint32_t>>;
// Pairs the stringized expression with its result, forming one Results element, so a failing check
// names the call that produced it.
#define CALL(expr) {#expr, (expr)}

// Every result must equal expected; the call text becomes the failure message.
void expectAll(const Results& results, uint32_t expected) {
    for (const auto& r : results) EXPECT_EQ(r.second, expected) << r.first;
}

// --- DevAPI: only the two required operations --------------------------------

class MinimalDev : public DevAPI {
public:
    // Only these two operations are overridden; the static_assert below shows DevAPI stays
    // abstract without them. The mask is set to 0.
    uint32_t getSupportedDevInfo(uint32_t* mask) override {
        *mask = 0;
        return 0;
    }
    uint32_t getDeviceInfo(void*, _cosDeviceContext*, uint32_t, _COSAPI_DevInfo*) override { return 0; }
};

// A fake transport that records its close-down.
int g_closed = 0;
uint32_t g_closeResult = 0;
// Its address serves as the transport handle, so fakeDisConnect can check that it receives the
// pointer fakeConnect produced.
int g_transportToken = 0;
uint32_t fakeConnect(const char*, const _cosDeviceContext*, void** out) {
    *out = &g_transportToken;
    return 0;
}
uint32_t fakeDisConnect(void* transport, const _cosDeviceContext*) {
    EXPECT_EQ(transport, &g_transportToken);
    ++g_closed;
    return g_closeResult;
}
// Device type number under which the fake connect and disconnect functions are registered, and
// removed again at the end of the test.
constexpr uint32_t kFakeDevType = 200;

// Each optional DevAPI operation must return NOT_SUPPORTED. initdevice, by contrast, returns 0 by
// default.
TEST(DevAPIDefaults, EveryOptionalOperationIsNotSupported) {
    MinimalDev d;
    uint8_t buf[8] = {};
    size_t len = sizeof(buf);
    expectAll(
        {
            CALL(d.formatDevice(nullptr, nullptr, 0, buf, 1)),
            CALL(d.signWithSM2(nullptr, nullptr, buf, 1, buf, &len)),
            CALL(d.clearCOS(nullptr, nullptr)),
            CALL(d.downloadCOS(nullptr, nullptr, buf, 1, nullptr, nullptr)),
            CALL(d.updateCOS(nullptr, nullptr, buf, 1, nullptr, nullptr, 1)),
            CALL(d.toLoader(nullptr, nullptr, 0, 0, 1)),
            CALL(d.getChallenge(nullptr, nullptr, buf, &len)),
            CALL(d.externalAuth(nullptr, nullptr, 1)),
            CALL(d.writeISO(nullptr, nullptr, 0, buf, 1)),
            CALL(d.readISO(nullptr, nullptr, 0, buf, &len)),
            CALL(d.writeSN(nullptr, nullptr, buf, 1)),
            CALL(d.switchSerialParameter(nullptr, nullptr, 115200, 0, 3, 0, 0)),
            CALL(d.setCommCryptKey(nullptr, nullptr, buf, 1)),
            CALL(d.importCommCryptKey(nullptr, nullptr, buf, 1)),
            CALL(d.sendCommand(nullptr, nullptr, buf, 1, buf, &len)),
            CALL(d.sendCommandEx(nullptr, nullptr, COSAPI_CMDSET_RAWSTREAM, buf, 1, buf, &len)),
            CALL(d.shuffle(nullptr, nullptr)),
            CALL(d.setUSBSelectiveSuspend(nullptr, nullptr, 800)),
        },
        COSRet::NOT_SUPPORTED);
    // len started at 8 and was passed by pointer to several of the calls.
    EXPECT_EQ(len, sizeof(buf));  // defaults touch no argument
    EXPECT_EQ(d.initdevice(nullptr, nullptr, buf, 512), 0u);
}

// Registers the fake functions as a user device type and connects through DeviceIo_Connect_Ex with
// an enum element of that type. uninitdevice must then close the transport through the registered
// DisConnect.
TEST(DevAPIDefaults, UninitdeviceClosesTheTransport) {
    _deviceFuncList list{};
    list.Connect = fakeConnect;
    list.DisConnect = fakeDisConnect;
    ASSERT_EQ(DeviceIo_AddUserDeviceType(kFakeDevType, &list), 0u);
    _COSAPI_ENUM_ELEMENT el{};
    el.type = kFakeDevType;
    MinimalDev d;

    _deviceIoHandle* h = nullptr;
    ASSERT_EQ(DeviceIo_Connect_Ex(&el, nullptr, &h), 0u);
    // Reset after connecting so g_closed counts only the close done by uninitdevice.
    g_closed = 0;
    g_closeResult = 0;
    EXPECT_EQ(d.uninitdevice(h, nullptr), 0u);
    EXPECT_EQ(g_closed, 1);

    // A failing close comes back converted (transport time-out -> DEV_TIMEOUT);
    // the transport keeps the handle, so it is closed again successfully.
    ASSERT_EQ(DeviceIo_Connect_Ex(&el, nullptr, &h), 0u);
    // A second handle is opened and its first close fails with DEVIO_TIMEOUT; its retry succeeds.
    // That makes g_closed 3: one close from the first handle and two from this one.
    g_closeResult = DEVIO_TIMEOUT;
    EXPECT_EQ(d.uninitdevice(h, nullptr), COSRet::DEV_TIMEOUT);
    g_closeResult = 0;
    EXPECT_EQ(d.uninitdevice(h, nullptr), 0u);
    EXPECT_EQ(g_closed, 3);

    // A null handle yields the converted DEVIO_ARGUMENTBAD, so DeviceIo errors reach the caller
    // through COSCommon_DeviceIoRetConvert.
    EXPECT_EQ(d.uninitdevice(nullptr, nullptr), COSCommon_DeviceIoRetConvert(DEVIO_ARGUMENTBAD));
    // Removes the registration so the type number is not left registered after the test.
    DeviceIo_DeleteUserDeviceType(kFakeDevType);
}

// --- Interfaces whose operations all default ----------------------------------

class MinimalFP : public FPAPI {};
class MinimalAuth : public AuthAPI {};
class MinimalTest : public TestAPI {};
class MinimalTax : public TaxAPI {};
class MinimalRTQM : public RTQMAPI {};
class MinimalPrinter : public PrinterAPI {};
class MinimalFeature : public COSFeature {};
// Only these five DiskAPI operations lack defaults; getPartitionInfo, setPartitionInfo and
// getLockStatus keep theirs.
class MinimalDisk : public DiskAPI {
public:
    uint32_t readBlockData(void*, _cosDeviceContext*, size_t, uint8_t*, size_t) override { return 0; }
    uint32_t writeBlockData(void*, _cosDeviceContext*, size_t, const uint8_t*, size_t) override { return 0; }
    uint32_t getSectorSize(void*, _cosDeviceContext*, size_t*) override { return 0; }
    uint32_t lockDisk(void*, _cosDeviceContext*, size_t) override { return 0; }
    uint32_t unlockDisk(void*, _cosDeviceContext*, size_t) override { return 0; }
};

TEST(InterfaceDefaults, FPAPI) {
    MinimalFP f;
    _COSAPI_FPRecord r{};
    _COSAPI_VerifyFPResult vr{};
    _COSAPI_FPSensorParam sp{};
    _COSAPI_DATA_BLOB* blob = nullptr;
    uint8_t b[4] = {};
    size_t n = 4;
    char name[8] = {};
    // The two verifyFP overloads are selected by the static_cast of the last argument.
    // get_cert_sizes receives &n three times, and n must still be 4 afterwards.
    expectAll(
        {
            CALL(f.enrollFP(nullptr, nullptr, nullptr)),
            CALL(f.getEnrollFPState(nullptr, nullptr, nullptr, &r)),
            CALL(f.verifyFP(nullptr, nullptr, static_cast<const _COSAPI_VerifyFPMessage*>(nullptr))),
            CALL(f.verifyFP(nullptr, nullptr, static_cast<uint16_t>(3))),
            CALL(f.getVerifyFPState(nullptr, nullptr, nullptr, &vr, &n)),
            CALL(f.abortFP(nullptr, nullptr)),
            CALL(f.calibrateFP(nullptr, nullptr)),
            CALL(f.getFPList(nullptr, nullptr, &r, &n)),
            CALL(f.getFPListBios(nullptr, nullptr, &r, &n)),
            CALL(f.deleteFP(nullptr, nullptr, &r, 1)),
            CALL(f.getEnrollFPData(nullptr, nullptr, b, &n)),
            CALL(f.getEnrollFPModule(nullptr, nullptr, b, &n)),
            CALL(f.importFPData(nullptr, nullptr, b, 1)),
            CALL(f.importFPModule(nullptr, nullptr, b, 1)),
            CALL(f.enrollImage(nullptr, nullptr)),
            CALL(f.getSensorImage(nullptr, nullptr, 0, b, &n)),
            CALL(f.writeFPName(nullptr, nullptr, &r, "x")),
            CALL(f.readFPName(nullptr, nullptr, &r, name, &n)),
            CALL(f.getFPVerifyState(nullptr, nullptr, &r, b)),
            CALL(f.setFPSensorParam(nullptr, nullptr, &sp)),
            CALL(f.getFPSensorParam(nullptr, nullptr, &sp)),
            CALL(f.get_cert_sizes(nullptr, nullptr, &n, &n, &n)),
            CALL(f.connect_secure(nullptr, nullptr, nullptr, nullptr)),
            CALL(f.reconnect_secure(nullptr, nullptr, nullptr, nullptr)),
            CALL(f.enroll_begin(nullptr, nullptr, &blob)),
            CALL(f.enroll_commit(nullptr, nullptr, blob)),
            CALL(f.enroll_discard(nullptr, nullptr)),
            CALL(f.identify_confirm(nullptr, nullptr, blob, &blob, &blob)),
            CALL(f.get_secure_fp_list(nullptr, nullptr, COSAPI_SDCP_SECURE_FINGER_TYPE1, &r, &n)),
            CALL(f.set_cert_protect(nullptr, nullptr, true)),
        },
        COSRet::NOT_SUPPORTED);
    EXPECT_EQ(n, 4u);

    // isFPRecordsEqual compares the records.
    _COSAPI_FPRecord a{}, c{};
    COSAPI_InitFPRecord_Index(&a, 2);
    COSAPI_InitFPRecord_Index(&c, 2);
    // The default isFPRecordsEqual ignores the null device arguments and compares the records:
    // index 2 against 2 gives 0, and index 2 against 3 gives DEV_FP_COMMON_ERROR.
    EXPECT_EQ(f.isFPRecordsEqual(nullptr, nullptr, &a, &c), 0u);
    COSAPI_InitFPRecord_Index(&c, 3);
    EXPECT_EQ(f.isFPRecordsEqual(nullptr, nullptr, &a, &c), COSRet::DEV_FP_COMMON_ERROR);
}

// Both setFeatures overloads of COSFeature and the three defaulted DiskAPI operations return
// NOT_SUPPORTED, like every operation of the other interfaces. The n and u out-values must stay 4.
TEST(InterfaceDefaults, AuthTestTaxRTQMPrinterFeatureDisk) {
    MinimalAuth a;
    MinimalTest t;
    MinimalTax x;
    MinimalRTQM q;
    MinimalPrinter p;
    MinimalFeature f;
    MinimalDisk d;
    uint8_t b[4] = {};
    size_t n = 4;
    uint32_t u = 4;
    char s[4] = {};
    expectAll(
        {
            CALL(a.initPIN(nullptr, nullptr, 1, b, 1)),
            CALL(a.verifyPIN(nullptr, nullptr, 1, b, 1)),
            CALL(a.changePIN(nullptr, nullptr, 1, b, 1, b, 1)),
            CALL(a.reloadPIN(nullptr, nullptr, 1, b, 1, 2, b, 1)),
            CALL(a.getRetryCount(nullptr, nullptr, 1, &n)),
            CALL(a.getPINInitState(nullptr, nullptr, 1, b)),
            CALL(a.clearPINState(nullptr, nullptr, 1)),
            CALL(a.getPINVerifyState(nullptr, nullptr, 1, b)),
            CALL(t.testSM4(nullptr, nullptr, 0)),
            CALL(t.testSM2(nullptr, nullptr, b, &n)),
            CALL(t.checkDeviceValid(nullptr, nullptr)),
            CALL(t.writeIndexFile(nullptr, nullptr, 0, 1, b)),
            CALL(t.getQuantumKeyUsage(nullptr, nullptr, 0, &u)),
            CALL(x.getChallenge(nullptr, nullptr, b, 4)),
            CALL(x.initKey(nullptr, nullptr, b, 4)),
            CALL(x.importManagePubKey(nullptr, nullptr, b, 4)),
            CALL(x.readProtectPubKey(nullptr, nullptr, b, &n)),
            CALL(x.exportKeys(nullptr, nullptr, 0, b, &n)),
            CALL(x.internalAuth(nullptr, nullptr, b, 1, b, &n)),
            CALL(x.openDiskOnline(nullptr, nullptr, b, 1, b, &n)),
            CALL(x.openDiskOffline(nullptr, nullptr, b, 1, b, &n)),
            CALL(x.externalAuth(nullptr, nullptr, 0, b, 1, b, 1)),
            CALL(x.getAuthState(nullptr, nullptr, 0, &u)),
            CALL(x.clearAuthState(nullptr, nullptr)),
            CALL(x.setWorkMode(nullptr, nullptr, 0)),
            CALL(x.getWorkMode(nullptr, nullptr, b)),
            CALL(q.getKeyID(nullptr, nullptr, 0, b, &u)),
            CALL(q.keyLoaded(nullptr, nullptr, 0, b)),
            CALL(q.genKeyPair(nullptr, nullptr, 0, 0, 0)),
            CALL(q.exportPubKey(nullptr, nullptr, 0, b, &u)),
            CALL(q.importMainKey(nullptr, nullptr, b, b, 0, 0, 0)),
            CALL(q.importWorkKey(nullptr, nullptr, b, b, 0, 0, 0, 0, 0)),
            CALL(q.encryptWithWorkKey(nullptr, nullptr, b, 1, b, b, &u)),
            CALL(q.decryptWithWorkKey(nullptr, nullptr, b, 1, b, b, &u)),
            CALL(q.destroySEKey(nullptr, nullptr)),
            CALL(q.whoAmI(nullptr, nullptr, b, &u)),
            CALL(q.getFlashID(nullptr, nullptr, b, &u)),
            CALL(q.writeCert(nullptr, nullptr, 0, b, 1)),
            CALL(q.deleteCert(nullptr, nullptr, 0)),
            CALL(q.readCert(nullptr, nullptr, 0, b, &u)),
            CALL(q.getFreeSpaceSize(nullptr, nullptr, &u)),
            CALL(q.deleteAllCerts(nullptr, nullptr)),
            CALL(p.setPrinterConfig(nullptr, nullptr, "a")),
            CALL(p.getPrinterConfig(nullptr, nullptr, s, sizeof(s))),
            CALL(f.setFeatures(b, 4, b, 4)),
            CALL(f.setFeatures(56u, b, 4, b, 4)),
            CALL(d.getPartitionInfo(nullptr, nullptr, nullptr, &n)),
            CALL(d.setPartitionInfo(nullptr, nullptr, nullptr, 0)),
            CALL(d.getLockStatus(nullptr, nullptr, 0, b)),
        },
        COSRet::NOT_SUPPORTED);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(u, 4u);
}

// Interfaces without defaults stay abstract; all are deleted through their base.
static_assert(std::is_abstract<DevAPI>::value && std::is_abstract<DiskAPI>::value &&
                  std::is_abstract<HLNVAPI>::value && std::is_abstract<SPIAPI>::value &&
                  std::is_abstract<ReaderAPI>::value && std::is_abstract<SKFAPI>::value,
              "required operations have no default");
// Deleting a derived object through an interface pointer without a virtual destructor is undefined
// behavior; these asserts stop the build if any interface loses its virtual destructor.
static_assert(std::has_virtual_destructor<DevAPI>::value && std::has_virtual_destructor<FPAPI>::value &&
                  std::has_virtual_destructor<AuthAPI>::value && std::has_virtual_destructor<DiskAPI>::value &&
                  std::has_virtual_destructor<TestAPI>::value && std::has_virtual_destructor<HLNVAPI>::value &&
                  std::has_virtual_destructor<SPIAPI>::value && std::has_virtual_destructor<ReaderAPI>::value &&
                  std::has_virtual_destructor<TaxAPI>::value && std::has_virtual_destructor<RTQMAPI>::value &&
                  std::has_virtual_destructor<PrinterAPI>::value && std::has_virtual_destructor<SKFAPI>::value &&
                  std::has_virtual_destructor<EWalletAPI>::value && std::has_virtual_destructor<COSFeature>::value,
              "API objects are deleted through their interface");

// --- Record comparison and differences ----------------------------------------

struct Rec {
    // The tables use 1 for index records and 2 for data records. make writes any other kind raw,
    // with an empty value.
    uint32_t kind;
    size_t index;
    std::vector<uint8_t> data;
};

// Builds a record through the library's init functions. Each record made here is released with
// COSAPI_FreeFPRecord after its case.
_COSAPI_FPRecord make(const Rec& r) {
    _COSAPI_FPRecord out{};
    if (r.kind == COSAPI_FPDATA_INDEX) COSAPI_InitFPRecord_Index(&out, r.index);
    else if (r.kind == COSAPI_FPDATA_DATA) COSAPI_InitFPRecord_Data(&out, r.data.data(), r.data.size());
    else out.kind = r.kind;
    return out;
}

// Expected results: 0 for the same kind with an equal index, or equal bytes and length;
// DEV_FP_COMMON_ERROR when the contents differ; ARGUMENTBAD for mixed kinds, kind 0, unknown kind
// 7, or a null record.
TEST(FPRecords, IdenticalCases) {
    struct Case {
        const char* name;
        Rec a, b;
        uint32_t expected;
    };
    const Rec i1{1, 1, {}}, i2{1, 2, {}};
    const Case cases[] = {
        {"same index", i1, i1, 0},
        {"other index", i1, i2, COSRet::DEV_FP_COMMON_ERROR},
        {"same data", {2, 0, {1, 2, 3}}, {2, 0, {1, 2, 3}}, 0},
        {"other bytes", {2, 0, {1, 2, 3}}, {2, 0, {1, 2, 4}}, COSRet::DEV_FP_COMMON_ERROR},
        {"other length", {2, 0, {1, 2, 3}}, {2, 0, {1, 2, 3, 4}}, COSRet::DEV_FP_COMMON_ERROR},
        {"index vs data", i1, {2, 0, {1}}, COSRet::ARGUMENTBAD},
        {"both empty", {0, 0, {}}, {0, 0, {}}, COSRet::ARGUMENTBAD},
        {"unknown kind", {7, 0, {}}, {7, 0, {}}, COSRet::ARGUMENTBAD},
    };
    for (const Case& c : cases) {
        _COSAPI_FPRecord a = make(c.a), b = make(c.b);
        EXPECT_EQ(FPAPI::isFPRecordsIdentical(&a, &b), c.expected) << c.name;
        COSAPI_FreeFPRecord(&a);
        COSAPI_FreeFPRecord(&b);
    }
    _COSAPI_FPRecord a = make(i1);
    EXPECT_EQ(FPAPI::isFPRecordsIdentical(&a, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(FPAPI::isFPRecordsIdentical(nullptr, &a), COSRet::ARGUMENTBAD);
}

// findDiff counts the records of a that do not occur in b and copies them into out, up to the
// capacity passed in count, which returns the total. Example: a={1,2,3} and b={2} give count 2 and
// copies 1 and 3. With capacity 1 it returns BUFFER_TOO_SMALL, still reports 2, and copies only 1.
// Order is ignored: {1,2} against {2,1} differs in nothing.
TEST(FPRecords, FindDiffCases) {
    struct Case {
        const char* name;
        std::vector<Rec> a, b;
        bool withOut;
        size_t capacity;
        uint32_t expected;
        size_t expectedCount;
        std::vector<size_t> copied;  // indexes expected in out[0..]
        // Passes null for b; every case that sets it also has an empty b, so the size passed is 0.
        bool nullB;
    };
    const Rec i1{1, 1, {}}, i2{1, 2, {}}, i3{1, 3, {}}, bad{7, 0, {}};
    const Case cases[] = {
        {"two differ", {i1, i2, i3}, {i2}, true, 4, 0, 2, {1, 3}, false},
        {"capacity one", {i1, i2, i3}, {i2}, true, 1, COSRet::BUFFER_TOO_SMALL, 2, {1}, false},
        {"empty b copies all", {i1, i2}, {}, true, 4, 0, 2, {1, 2}, true},
        {"out NULL counts", {i1, i2, i3}, {i3}, false, 0, 0, 2, {}, false},
        {"nothing differs", {i1, i2}, {i2, i1}, true, 4, 0, 0, {}, false},
        {"copy fails on kind 7", {i1, bad}, {i2}, true, 4, COSRet::ARGUMENTBAD, 99, {1}, false},
        {"na zero", {}, {i1}, true, 4, 0, 0, {}, false},
    };
    for (const Case& c : cases) {
        std::vector<_COSAPI_FPRecord> a, b;
        for (const Rec& r : c.a) a.push_back(make(r));
        for (const Rec& r : c.b) b.push_back(make(r));
        // The extra record is never examined, because the length passed is c.a.size(), not
        // a.size().
        a.push_back(_COSAPI_FPRecord{});  // never an empty vector's NULL data()
        _COSAPI_FPRecord out[5] = {};
        // An expectedCount of 99 marks a case whose count is not checked. count enters as the
        // capacity of out.
        size_t count = c.expectedCount == 99 ? 4 : c.capacity;
        uint32_t rv = FPAPI::findDiff(a.data(), c.a.size(), c.nullB ? nullptr : b.data(), b.size(),
                                      c.withOut ? out : nullptr, &count);
        EXPECT_EQ(rv, c.expected) << c.name;
        if (c.expectedCount != 99) {
            EXPECT_EQ(count, c.expectedCount) << c.name;
        }
        // Copied records must appear in a's order, as index records, at the start of out.
        for (size_t j = 0; j < c.copied.size(); ++j) {
            EXPECT_EQ(out[j].kind, 1u) << c.name;
            EXPECT_EQ(out[j].value.index, c.copied[j]) << c.name;
        }
        // Every slot past the copied ones must still have kind 0, meaning findDiff wrote nothing
        // there. For kind 7, the copy of index 1 happens before the failure.
        for (size_t j = c.copied.size(); j < 5; ++j) EXPECT_EQ(out[j].kind, 0u) << c.name << " slot " << j;
        for (auto& r : a) COSAPI_FreeFPRecord(&r);
        for (auto& r : b) COSAPI_FreeFPRecord(&r);
        // The out records are freed too, since findDiff filled them.
        for (auto& r : out) COSAPI_FreeFPRecord(&r);
    }

    _COSAPI_FPRecord one = make(i1);
    size_t count = 1;
    // A null count is rejected even when out is null too. A null a or b with a length of 1 is
    // rejected, whereas a null b with length 0 was accepted above.
    EXPECT_EQ(FPAPI::findDiff(&one, 1, &one, 1, nullptr, nullptr), COSRet::ARGUMENTBAD);
    EXPECT_EQ(FPAPI::findDiff(nullptr, 1, &one, 1, nullptr, &count), COSRet::ARGUMENTBAD);
    EXPECT_EQ(FPAPI::findDiff(&one, 1, nullptr, 1, nullptr, &count), COSRet::ARGUMENTBAD);
}

}  // namespace
