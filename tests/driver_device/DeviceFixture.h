// The driver's device session against the emulated match-on-chip module
// behind the DeviceIo test transport, with a configuration file in a private
// temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceManager.h"
#include "FingerDevice.h"
#include "capi/PrivateDeviceIoTable.h"
#include "driver_entry/ConfigFixture.h"
#include "emulator/FpFingerCommands.h"
#include "emulator/FpModuleDeviceIoAdapter.h"
#include "harness/OperationBound.h"

namespace devtest {

namespace R = COSRet;
using fpemu::TouchKind;

constexpr uint32_t kDevType = 106;  // the test transport's device type
constexpr uint32_t kCosType = 172;  // the first COS type it enumerates as
constexpr const char* kPath = "emu:vxbio-device";

// One configuration section for the module's COS type.
struct Section {
    long long maxTotal = 0;
    long long startId = -1;  // -1: key absent
    int verifyBeforeEnroll = 0;
    int recordIsVector = 0;
    uint32_t cosType = kCosType;

    std::string json() const {
        std::string s = "[{\"cos_type\": " + std::to_string(cosType) +
                         ", \"sn_binding\": 1, \"max_user_record_count\": 10, \"max_total_record_count\": " +
                         std::to_string(maxTotal);
        if (startId >= 0) s += ", \"start_enroll_id\": " + std::to_string(startId);
        s += ", \"verify_before_enroll\": " + std::to_string(verifyBeforeEnroll);
        s += ", \"record_is_vector\": " + std::to_string(recordIsVector);
        return s + "}]";
    }
};

// What an enrol callback saw.
struct EnrollCall {
    int code;
    size_t progress;
    bool hasRecord;
    size_t index;
};
struct EnrollLog {
    std::mutex m;
    std::vector<EnrollCall> calls;
    int answerOnSuccess = 0;  // what the callback answers to the final success call
    std::vector<EnrollCall> snapshot() {
        std::lock_guard<std::mutex> lk(m);
        return calls;
    }
};
inline int enrollCallback(int code, size_t progress, const _COSAPI_FPRecord* record, void* arg) {
    auto* log = static_cast<EnrollLog*>(arg);
    std::lock_guard<std::mutex> lk(log->m);
    log->calls.push_back({code, progress, record != nullptr,
                          record != nullptr && record->kind == COSAPI_FPDATA_INDEX ? record->value.index : 0});
    return code == 0 ? log->answerOnSuccess : 0;
}

struct VerifyCall {
    int code;
    unsigned finalStatus;
    size_t count;
    size_t firstIndex;
};
struct VerifyLog {
    std::mutex m;
    std::vector<VerifyCall> calls;
    std::vector<VerifyCall> snapshot() {
        std::lock_guard<std::mutex> lk(m);
        return calls;
    }
};
inline int verifyCallback(int code, unsigned char finalStatus, const _COSAPI_VerifyFPResult* results, size_t n,
                          void* arg) {
    auto* log = static_cast<VerifyLog*>(arg);
    std::lock_guard<std::mutex> lk(log->m);
    log->calls.push_back({code, finalStatus, n, results != nullptr && n > 0 ? results[0].record.value.index : 0});
    return 0;
}

// An enrol callback that logs, and from the report of the last touch (100)
// on has every state answer of the module arrive damaged: the answer that
// reports the finished enrolment is lost.
struct DamagedEnrollEnd {
    EnrollLog log;
    fpemu::FpModuleEmulator* emu = nullptr;
    static int callback(int code, size_t progress, const _COSAPI_FPRecord* rec, void* arg) {
        auto* self = static_cast<DamagedEnrollEnd*>(arg);
        enrollCallback(code, progress, rec, &self->log);
        if (code == static_cast<int>(R::DEV_FP_GOOD_FINGER) && progress == 100) {
            self->emu->withState([](fpemu::ModuleState& s) {
                s.faults.onlyCommand = fpemu::kCmdState;
                s.faults.corruptCrc = 1000;
            });
        }
        return 0;
    }
};

// A device's enrolment and verification as the tests run them: each waits
// for touches, so each is bounded (harness/OperationBound.h) and stopped,
// failing the test, when it outlives the bound.
inline uint32_t enroll(FingerDevice& d, FingerEnrollCallback cb, void* arg) {
    return opbound::bounded("the enrolment", [&d] { d.stopEnroll(5000); }, [&] { return d.enroll(cb, arg); });
}
inline uint32_t verify(FingerDevice& d, const _COSAPI_FPRecord* list, size_t count, size_t badImageLimit,
                       FingerVerifyCallback cb, void* arg) {
    return opbound::bounded("the verification", [&d] { d.stopVerify(5000); },
                            [&] { return d.verify(list, count, badImageLimit, cb, arg); });
}

// The ids of the records a device lists.
inline std::vector<size_t> moduleIds(FingerDevice& d) {
    _COSAPI_FPRecord* list = nullptr;
    size_t n = 0;
    EXPECT_EQ(d.getFPList(&list, &n), 0u);
    std::vector<size_t> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(list[i].value.index);
    FingerDevice::freeFPList(list, n);
    return ids;
}

class DeviceTest : public vxbio_test::ConfigFileTest {
protected:
    void SetUp() override {
        vxbio_test::ConfigFileTest::SetUp();
        seam = std::make_unique<fpemu::DeviceIoSeam>(kDevType, kPath, module.emu);
        ASSERT_EQ(seam->registrationResult(), 0u);
        seam->setDefaultReadTimeoutMs(500);
        module.emu.withState([this](fpemu::ModuleState& s) {
            s.info.capacity = capacity;
            s.info.firstIndex = firstIndex;
            s.info.capturesPerEnroll = captures;
        });
        configure(Section{});
    }
    void TearDown() override {
        DeviceManager::getInstance()->disconnect();
        device.reset();
        seam.reset();
        vxbio_test::ConfigFileTest::TearDown();
    }

    void configure(const Section& section, const std::string& pids = "[]") {
        auto kv = vxbio_test::with(vxbio_test::baseConfig(), "support_cos_types", section.json());
        kv = vxbio_test::with(kv, "support_pids", pids);
        kv = vxbio_test::with(kv, "operation_logs", "[]");
        writeConfig(vxbio_test::render(kv));
        ConfigManager::getInstance()->resetForTesting();
    }

    _COSAPI_ENUM_ELEMENT element(uint32_t cos = kCosType) const {
        _COSAPI_ENUM_ELEMENT e{};
        e.type = cos;
        std::strncpy(e.name, kPath, sizeof(e.name) - 1);
        return e;
    }

    // A connected device object of its own (not the manager's).
    FingerDevice& connected() {
        device = std::make_unique<FingerDevice>(&elementStore);
        unsigned char already = 7;
        EXPECT_EQ(device->connect(already, 1), 0u);
        EXPECT_EQ(already, 0);
        return *device;
    }

    FingerDevice& connected(const Section& section) {
        configure(section);
        return connected();
    }
    static Section withDuplicateCheck() {
        Section s;
        s.verifyBeforeEnroll = 1;
        return s;
    }

    unsigned commandCount(uint8_t cmd) const {
        const auto c = module.emu.snapshot().counters.perCommand;
        auto it = c.find(cmd);
        return it == c.end() ? 0 : it->second;
    }

    std::vector<size_t> listIds(FingerDevice& d) { return moduleIds(d); }

    uint8_t capacity = 20;
    uint8_t firstIndex = 1;
    uint8_t captures = 5;
    PrivateDeviceIoTable table;
    fpemu::FingerModule module;
    std::unique_ptr<fpemu::DeviceIoSeam> seam;
    _COSAPI_ENUM_ELEMENT elementStore = element();
    std::unique_ptr<FingerDevice> device;
};

}  // namespace devtest
