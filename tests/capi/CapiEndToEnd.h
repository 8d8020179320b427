// The emulated match-on-chip module driven through the C interface only:
// enumerate, connect, device information, enrol, list, verify, abort, delete
// and disconnect. Written once; each test binary instantiates it with its
// transport (real libusb on a umockdev testbed, or the fast DeviceIo test
// transport).
//
// A Transport provides: ready(), path(), emu(), finger(), openHandles()
// (transport handles open now), kName and kIdleMonitor (the transport
// handles the selective-suspend request itself).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "COSAPI.h"
#include "emulator/FpFingerCommands.h"
#include "harness/RigChecks.h"

namespace capie2e {

namespace R = COSRet;
using fpemu::TouchKind;

// Device type 106 and its COS types in registry order; 172 is the main road.
constexpr uint32_t kDevType = 106;
const std::vector<uint32_t> kCosTypes = {172, 173, 174, 185, 194, 209, 225, 226};
constexpr uint32_t kMainCos = 172;

constexpr uint8_t kCapacity = 60;
constexpr uint8_t kFirstIndex = 5;
constexpr char kSerial[] = "CAPI-E2E-SN-0000000000000000042";  // 31 characters

inline void setUpModule(fpemu::FpModuleEmulator& emu) {
    emu.withState([](fpemu::ModuleState& s) {
        s.info.capacity = kCapacity;
        s.info.firstIndex = kFirstIndex;
        s.info.serial.fill(0);
        std::memcpy(s.info.serial.data(), kSerial, sizeof(kSerial) - 1);
    });
}

template <class Transport>
class CapiEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_RIG(t, Transport::kName);
        setUpModule(t.emu());
    }
    void TearDown() override {
        if (conn != nullptr) COSAPI_DisConnect(conn, nullptr);
        conn = nullptr;
    }

    // The enumerated elements of the module's path.
    std::vector<_COSAPI_ENUM_ELEMENT> enumerateModule() {
        size_t count = 0;
        EXPECT_EQ(COSAPI_EnumDevice(nullptr, nullptr, &count), 0u);
        std::vector<_COSAPI_ENUM_ELEMENT> all(count);
        EXPECT_EQ(COSAPI_EnumDevice(nullptr, all.data(), &count), 0u);
        all.resize(count);
        std::vector<_COSAPI_ENUM_ELEMENT> mine;
        for (const auto& e : all)
            if (t.path() == e.name) mine.push_back(e);
        return mine;
    }

    void connectMain() {
        auto elements = enumerateModule();
        ASSERT_FALSE(elements.empty());
        ASSERT_EQ(elements[0].type, kMainCos);
        ASSERT_EQ(COSAPI_Connect(&elements[0], nullptr, &conn), 0u);
        ASSERT_NE(conn, nullptr);
    }

    // Transport handles open once the transport has settled: the emulated USB
    // device sees a close on its own thread, shortly after the host's call.
    int settledOpenHandles(int expected) {
        int n = t.openHandles();
        for (int i = 0; i < 400 && n != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            n = t.openHandles();
        }
        return n;
    }

    static _COSAPI_FPRecord indexRecord(size_t index) {
        _COSAPI_FPRecord r{};
        COSAPI_InitFPRecord(&r);
        COSAPI_InitFPRecord_Index(&r, index);
        return r;
    }

    std::vector<size_t> listSlots() {
        _COSAPI_FPRecord* recs = nullptr;
        EXPECT_EQ(COSAPI_NewFPRecord(kCapacity, &recs), 0u);
        size_t n = kCapacity;
        std::vector<size_t> v;
        EXPECT_EQ(COSAPI_GetFPList(conn, nullptr, recs, &n), 0u);
        for (size_t i = 0; i < n && i < kCapacity; ++i) v.push_back(recs[i].value.index);
        COSAPI_DeleteFPRecord(recs, kCapacity);
        return v;
    }

    uint32_t startEnroll(size_t slot, size_t count) {
        _COSAPI_EnrollFPMessage* m = nullptr;
        EXPECT_EQ(COSAPI_NewEnrollFPMessage(1, &m), 0u);
        COSAPI_InitFPRecord_Index(&m->record, slot);
        m->count = count;
        const uint32_t r = COSAPI_EnrollFP(conn, nullptr, m);
        COSAPI_DeleteEnrollFPMessage(m, 1);
        return r;
    }

    // What an enrolment poll reports while the enrolment goes on.
    static bool isTouchReport(uint32_t r) {
        for (uint32_t c : {R::DEV_WAITING, R::DEV_FP_GOOD_FINGER, R::DEV_FP_WAIT_FINGEROFF, R::DEV_FP_BAD_IMAGE,
                           R::DEV_FP_NO_FINGER, R::DEV_FP_NOT_FULL_FINGER, R::DEV_FP_REDUNDANT, R::DEV_FP_MULTI_FINGER})
            if (r == c) return true;
        return false;
    }

    // Polls the enrolment until it ends; the touch codes seen on the way.
    uint32_t enrollOutcome(_COSAPI_FPRecord* out, std::vector<uint32_t>* seen = nullptr) {
        uint32_t r = R::DEV_WAITING;
        for (unsigned i = 0; i < 100; ++i) {
            r = COSAPI_GetEnrollFPState(conn, nullptr, out);
            if (seen != nullptr) seen->push_back(r);
            if (!isTouchReport(r)) break;
        }
        return r;
    }

    uint32_t verify(size_t slot, uint32_t fingerId, _COSAPI_VerifyFPResult* res, size_t* n) {
        _COSAPI_VerifyFPMessage m{};
        COSAPI_InitVerifyFPMessage(&m);
        m.mode = COSAPI_VERIFY_MODE_RECORD;
        COSAPI_InitFPRecord_Index(&m.u.record, slot);
        uint32_t r = COSAPI_VerifyFP(conn, nullptr, &m);
        COSAPI_FreeVerifyFPMessage(&m);
        if (r != 0) return r;
        t.finger().queueTouch(TouchKind::Good, fingerId);
        r = R::DEV_WAITING;
        for (unsigned i = 0; i < 20 && r == R::DEV_WAITING; ++i) r = COSAPI_GetVerifyFPState(conn, nullptr, res, n);
        return r;
    }

    Transport t;
    _COSAPIContext* conn = nullptr;
};

TYPED_TEST_SUITE_P(CapiEndToEnd);

// Enumerated once per COS type of device type 106, in registry order; the
// connect runs the module's start-up; the device information is the module's.
TYPED_TEST_P(CapiEndToEnd, EnumerateConnectAndReadDeviceInformation) {
    auto elements = this->enumerateModule();
    std::vector<uint32_t> types;
    for (const auto& e : elements) types.push_back(e.type);
    EXPECT_EQ(types, kCosTypes);

    uint32_t devType = 0;
    EXPECT_EQ(COSAPI_DevTypeFromCOSType(kMainCos, &devType), 0u);
    EXPECT_EQ(devType, kDevType);

    ASSERT_NO_FATAL_FAILURE(this->connectMain());
    const auto counters = this->t.emu().snapshot().counters.perCommand;
    EXPECT_GE(counters.count(fpemu::kCmdDeviceInfo), 1u);  // initdevice read the device information...
    EXPECT_EQ(counters.count(fpemu::kCmdChannelIv), 1u);    // ...and the channel IV
    EXPECT_EQ(this->settledOpenHandles(1), 1);

    _COSAPI_DevInfo info;
    const uint32_t flags = COSAPI_DEVINFO_COSTYPE | COSAPI_DEVINFO_SERIALNUMBER | COSAPI_DEVINFO_MAXRECORDCOUNT |
                           COSAPI_DEVINFO_STARTENROLLID;
    ASSERT_EQ(COSAPI_GetDeviceInfo(this->conn, nullptr, flags, &info), 0u);
    EXPECT_EQ(info.bCOSType, static_cast<uint8_t>(kMainCos));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.pbSerialNumber),
                          strnlen(reinterpret_cast<const char*>(info.pbSerialNumber), sizeof(info.pbSerialNumber))),
              kSerial);
    EXPECT_EQ(info.ulMaxRecordCount, kCapacity);
    EXPECT_EQ(info.ulStartEnrollId, kFirstIndex);

    if (TypeParam::kIdleMonitor) {
        EXPECT_EQ(COSAPI_SetUSBSelectiveSuspend(this->conn, nullptr, 800), 0u);
    }

    EXPECT_EQ(COSAPI_DisConnect(this->conn, nullptr), 0u);
    this->conn = nullptr;
    EXPECT_EQ(this->settledOpenHandles(0), 0);
}

// Enrol by scripted touches, find the slot in the list, verify with the
// enrolled and with a foreign finger, abort an enrolment, delete, disconnect.
TYPED_TEST_P(CapiEndToEnd, EnrolListVerifyAbortDelete) {
    ASSERT_NO_FATAL_FAILURE(this->connectMain());
    if (TypeParam::kIdleMonitor) {
        EXPECT_EQ(COSAPI_SetUSBSelectiveSuspend(this->conn, nullptr, 800), 0u);
    }
    auto& finger = this->t.finger();
    EXPECT_TRUE(this->listSlots().empty());

    // Enrolment into the first slot at or above the start index.
    finger.setPresentedFinger(11);
    ASSERT_EQ(this->startEnroll(kFirstIndex, 3), 0u);
    EXPECT_EQ(COSAPI_GetEnrollFPState(this->conn, nullptr, nullptr), R::DEV_WAITING);  // no touch yet
    finger.queueTouches({{TouchKind::Good}, {TouchKind::Lift}, {TouchKind::BadImage}, {TouchKind::Lift}});
    finger.queueGoodTouches(2);
    _COSAPI_FPRecord out{};
    COSAPI_InitFPRecord(&out);
    std::vector<uint32_t> seen;
    ASSERT_EQ(this->enrollOutcome(&out, &seen), 0u);
    EXPECT_EQ(out.kind, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(out.value.index, kFirstIndex);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), R::DEV_FP_GOOD_FINGER), 3);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), R::DEV_FP_BAD_IMAGE), 1);
    COSAPI_FreeFPRecord(&out);
    EXPECT_EQ(this->listSlots(), std::vector<size_t>{kFirstIndex});

    // Matching and foreign finger.
    _COSAPI_VerifyFPResult res{};
    COSAPI_InitVerifyFPResult(&res);
    size_t n = 1;
    EXPECT_EQ(this->verify(kFirstIndex, 11, &res, &n), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(res.record.kind, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(res.record.value.index, kFirstIndex);
    COSAPI_FreeVerifyFPResult(&res);
    n = 1;
    EXPECT_EQ(this->verify(kFirstIndex, 99, &res, &n), R::DEV_FP_COMMON_ERROR);
    COSAPI_FreeVerifyFPResult(&res);

    // Abort during an enrolment: the enrolment ends cancelled, nothing stored.
    ASSERT_EQ(this->startEnroll(kFirstIndex + 1, 3), 0u);
    finger.queueTouches({{TouchKind::Good, 11}, {TouchKind::Lift}});
    EXPECT_EQ(COSAPI_GetEnrollFPState(this->conn, nullptr, nullptr), R::DEV_FP_GOOD_FINGER);
    EXPECT_EQ(COSAPI_AbortFP(this->conn, nullptr), R::DEV_OP_CANCEL);
    EXPECT_EQ(COSAPI_GetEnrollFPState(this->conn, nullptr, nullptr), R::DEV_OP_CANCEL);
    EXPECT_EQ(finger.operation(), fpemu::FingerOp::Idle);
    finger.clearTouches();
    EXPECT_EQ(this->listSlots(), std::vector<size_t>{kFirstIndex});

    // Delete.
    const _COSAPI_FPRecord del = this->indexRecord(kFirstIndex);
    EXPECT_EQ(COSAPI_DeleteFP(this->conn, nullptr, &del, 1), 0u);
    EXPECT_TRUE(this->listSlots().empty());
    EXPECT_FALSE(finger.fingerAt(kFirstIndex).has_value());

    EXPECT_EQ(COSAPI_DisConnect(this->conn, nullptr), 0u);
    this->conn = nullptr;
    EXPECT_EQ(this->settledOpenHandles(0), 0);
    EXPECT_EQ(this->t.emu().pendingAnswers(), 0u);
}

// A module that is not one (the connect-time answer refused) leaves nothing
// open and no connection.
TYPED_TEST_P(CapiEndToEnd, FailedStartUpLeavesNothingOpen) {
    auto elements = this->enumerateModule();
    ASSERT_FALSE(elements.empty());
    this->t.emu().withState([](fpemu::ModuleState& s) {
        s.scripted[fpemu::kCmdChannelIv].push_back(fpemu::Reply{0xFB, {}, false});
    });
    auto* sentinel = reinterpret_cast<_COSAPIContext*>(0x5A5A);
    _COSAPIContext* c = sentinel;
    EXPECT_NE(COSAPI_Connect(&elements[0], nullptr, &c), 0u);
    EXPECT_EQ(c, sentinel);
    EXPECT_EQ(this->settledOpenHandles(0), 0);

    // The next attempt succeeds on the same module.
    ASSERT_EQ(COSAPI_Connect(&elements[0], nullptr, &c), 0u);
    EXPECT_EQ(COSAPI_DisConnect(c, nullptr), 0u);
    EXPECT_EQ(this->settledOpenHandles(0), 0);
}

// An enumerated COS type whose classes the library does not build opens and
// closes the transport and answers NOT_SUPPORTED.
TYPED_TEST_P(CapiEndToEnd, COSTypeWithoutClassesIsRefusedAfterOpening) {
    auto elements = this->enumerateModule();
    ASSERT_EQ(elements.size(), kCosTypes.size());
    ASSERT_EQ(elements[1].type, 173u);
    _COSAPIContext* c = nullptr;
    EXPECT_EQ(COSAPI_Connect(&elements[1], nullptr, &c), R::NOT_SUPPORTED);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(this->settledOpenHandles(0), 0);
    EXPECT_TRUE(this->t.emu().snapshot().history.empty());  // nothing was sent
}

REGISTER_TYPED_TEST_SUITE_P(CapiEndToEnd, EnumerateConnectAndReadDeviceInformation, EnrolListVerifyAbortDelete,
                            FailedStartUpLeavesNothingOpen, COSTypeWithoutClassesIsRefusedAfterOpening);

}  // namespace capie2e
