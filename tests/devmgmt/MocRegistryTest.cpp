// The match-on-chip rows of the COS-type registry, seen from the device
// objects they build: constructor arguments (COS type, wait flag), the shared
// binding, and a bundle that really talks to an emulated module.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "COSFactory.h"
#include "COSFeature_FPModule.h"
#include "DevAPI_WBFMOCFPModule.h"
#include "DevMgmtBench.h"
#include "TestAPI_WBFFPModule.h"
#include "core/GoldenRegistryCsv.h"

using namespace devmgmt;

namespace {

struct Row {
    uint32_t cos = 0;
    std::string core;
    std::vector<uint64_t> args;
    std::string dev;
    std::string test;
    std::string status;
};

// Golden rows of the Cores that build a match-on-chip device object.
std::vector<Row> mocRows() {
    std::vector<Row> rows;
    for (const auto& c : goldencsv::registryRows(COS_GOLDEN_DIR "/golden_registry.csv")) {
        if (c[8].rfind("DevAPI_WBFMOCFPModule", 0) != 0) continue;
        Row r;
        r.cos = static_cast<uint32_t>(std::stoul(c[0]));
        r.core = c[2];
        std::istringstream a(c[3]);
        uint64_t v;
        while (a >> v) r.args.push_back(v);
        r.dev = c[8];
        r.test = c[11];
        r.status = c[18];
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

TEST(MocRegistry, TheGoldenTableHasTheMainRoad) {
    // 22 + 3 + 4 + 1 + 1 + 3 COS types of the family, and the two HLNV ones.
    EXPECT_EQ(mocRows().size(), 36u);
}

// Every built row: the device object is made with the row's COS type and
// wait flag, and it and the test object share the bundle's binding.
TEST(MocRegistry, BuiltRowsHandTheirArgumentsToTheDeviceObject) {
    size_t built = 0;
    for (const Row& r : mocRows()) {
        if (r.status != "built") continue;
        ++built;
        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, r.cos, &inst), 0u) << r.cos;
        auto* binding = dynamic_cast<BaseAPIEx_WBFKey*>(inst->m_baseAPI);
        ASSERT_NE(binding, nullptr) << r.cos;
        EXPECT_EQ(binding->m_sleepAfterMs, r.args.empty() ? 0u : r.args[0]) << r.cos;

        auto* pure = dynamic_cast<DevAPI_WBFMOCFPModulePure*>(inst->m_devAPI);
        ASSERT_NE(pure, nullptr) << r.cos;
        EXPECT_EQ(pure->binding(), binding) << r.cos;
        // Only a Dev column naming the wait flag hands it on; else 1.
        const bool handsWait = r.dev.find("m_waitToLoaderAnswer") != std::string::npos;
        const unsigned wait = handsWait && r.args.size() > 1 ? static_cast<unsigned>(r.args[1]) : 1u;
        EXPECT_EQ(pure->waitToLoaderAnswer(), wait) << r.cos;
        auto* full = dynamic_cast<DevAPI_WBFMOCFPModule*>(inst->m_devAPI);
        if (r.dev.find("(cos") != std::string::npos) {
            ASSERT_NE(full, nullptr) << r.cos;
            EXPECT_EQ(full->cosType(), r.cos);
        } else {
            EXPECT_EQ(full, nullptr) << r.cos;
        }
        // Nothing decoded yet.
        EXPECT_EQ(pure->feature()->customerCode, 0xFFFFu) << r.cos;
        EXPECT_EQ(binding->m_feature, nullptr) << r.cos;

        auto* test = dynamic_cast<TestAPI_WBFFPModule*>(inst->m_testAPI);
        ASSERT_NE(test, nullptr) << r.cos;
        EXPECT_EQ(test->binding(), binding) << r.cos;
        COSFactory::releaseCOSInstance(inst);
    }
    EXPECT_GE(built, 3u);  // at least the device-management-only rows
}

// A whole bundle over the emulator: initdevice hooks the decoder into the
// binding, where the test object reads it; release goes cleanly afterwards.
TEST(MocRegistry, ABundleTalksToTheModule) {
    for (uint32_t cos : {56u, 128u}) {
        ModuleBench bench;
        // Version 1.0.0.10 (as raised by the library) with edition '4': the
        // module reports its own product id.
        bench.emu.withState([](fpemu::ModuleState& s) {
            s.info.version = {0x00, 0x00, 0x00, 0x0A};
            s.info.serial[22] = '4';
        });
        COSInstance* inst = nullptr;
        ASSERT_EQ(COSFactory::getCOSInstance(nullptr, cos, &inst), 0u) << cos;
        auto* binding = static_cast<BaseAPIEx_WBFKey*>(inst->m_baseAPI);
        binding->set_default_timeout(300);
        uint8_t path[512] = "emu:devmgmt";
        ASSERT_EQ(inst->m_devAPI->initdevice(bench.handle, nullptr, path, sizeof(path)), COSRet::OK) << cos;
        _COSAPI_DevInfo info;
        std::memset(&info, 0, sizeof(info));
        ASSERT_EQ(inst->m_devAPI->getDeviceInfo(bench.handle, nullptr, 0x161808, &info), COSRet::OK) << cos;
        const auto m = bench.emu.snapshot().info;
        EXPECT_EQ(0, std::memcmp(info.pbSerialNumber, m.serial.data(), 32));
        EXPECT_EQ(info.ulEnrollCaptureCount, m.capturesPerEnroll);
        if (cos == 56) {
            // The full class decoded the features and hooked them up.
            ASSERT_NE(binding->m_feature, nullptr);
            EXPECT_EQ(binding->m_feature->pidFromModule, 1);
            EXPECT_EQ(info.ulProductId, m.productId);
            EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xB1, 0xA1, 0xB7, 0xA7}));
            binding->m_feature->deviceCheck = 1;
            EXPECT_EQ(inst->m_testAPI->checkDeviceValid(bench.handle, nullptr), COSRet::OK);
            EXPECT_EQ(bench.commands().back(), 0x08);
        } else {
            // The Pure class does nothing at connect.
            EXPECT_EQ(bench.commands(), (std::vector<uint8_t>{0xA1, 0xB7}));
            EXPECT_EQ(binding->m_feature, nullptr);
            EXPECT_EQ(info.ulProductId, 0xFFFFu);
        }
        EXPECT_EQ(COSFactory::releaseCOSInstance(inst), 0u);
    }
}
