// Enumeration, connect (order, retries, checks), the feature record and the
// id range, the manager's re-probe, and the module record helpers.
#include "DeviceFixture.h"

namespace devtest {
namespace {

// The device information comes from the module; the id range from the
// configuration section and the module.
TEST_F(DeviceTest, ConnectReadsDeviceInformationAndFeature) {
    module.emu.withState([](fpemu::ModuleState& s) {
        s.info.serial.fill(0);
        std::memcpy(s.info.serial.data(), "SN-DEVICE-TEST", 14);
    });
    FingerDevice& d = connected();
    EXPECT_TRUE(d.isConnected());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.getDevInfo()->pbSerialNumber)), "SN-DEVICE-TEST");
    EXPECT_EQ(d.getDevInfo()->ulMaxRecordCount, 20u);
    EXPECT_EQ(d.getDevInfo()->ulStartEnrollId, 1u);
    EXPECT_EQ(d.getDevInfo()->ulEnrollCaptureCount, 5u);
    const fingerDevFeature* f = d.getDevFeature();
    EXPECT_EQ(f->m_fpdata_type, 1u);
    EXPECT_TRUE(f->m_sn_binding);
    EXPECT_EQ(f->m_max_user_record_count, 10u);
    EXPECT_EQ(f->m_start_enroll_id, 1u);
    EXPECT_EQ(f->m_max_total_record_count, 19u);  // capacity 20 less start 1: ids 1-19
    EXPECT_TRUE(f->m_sync_device_records);         // absent key: on
    EXPECT_TRUE(d.m_needSync.load());
}

// A table of id ranges: configured count and start, or the module's.
TEST_F(DeviceTest, IdRangeFromConfigurationAndModule) {
    struct Case {
        long long maxTotal;
        long long startId;
        size_t wantStart;
        size_t wantCount;
    };
    const Case cases[] = {
        {0, -1, 1, 19},   // module: start 1, capacity 20
        {5, -1, 1, 5},    // configured count
        {0, 0, 0, 20},    // configured start 0
        {0, 7, 7, 13},
        {0, 25, 25, 0},   // start beyond the capacity: no ids, not a wrapped-around range
        {3, 25, 25, 3},
    };
    for (const Case& c : cases) {
        Section s;
        s.maxTotal = c.maxTotal;
        s.startId = c.startId;
        configure(s);
        FingerDevice& d = connected();
        EXPECT_EQ(d.getDevFeature()->m_start_enroll_id, c.wantStart) << c.maxTotal << "/" << c.startId;
        EXPECT_EQ(d.getDevFeature()->m_max_total_record_count, c.wantCount) << c.maxTotal << "/" << c.startId;
    }
}

TEST_F(DeviceTest, ProductIdOutsideTheListIsRefusedAndTheConnectionClosed) {
    configure(Section{}, "[1, 2]");
    device = std::make_unique<FingerDevice>(&elementStore);
    unsigned char already = 0;
    EXPECT_EQ(device->connect(already, 1), uint32_t{R::NOT_SUPPORTED});
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(device->m_context, nullptr);

    configure(Section{}, "[1, 3849]");  // the emulated module's product id
    EXPECT_EQ(device->connect(already, 1), 0u);
}

// A module whose device-information answers arrive damaged: five attempts,
// each after closing the connection of the one before, then the code.
TEST_F(DeviceTest, ConnectRetriesFiveTimesOnCommunicationCodes) {
    device = std::make_unique<FingerDevice>(&elementStore);
    unsigned char already = 0;
    ASSERT_EQ(device->connect(already, 1), 0u);  // healthy first
    auto damageInfoAnswers = [this](unsigned n) {
        module.emu.withState([n](fpemu::ModuleState& s) {
            s.faults.onlyCommand = fpemu::kCmdDeviceInfo;
            s.faults.corruptCrc = n;
        });
    };
    unsigned before = commandCount(fpemu::kCmdDeviceInfo);
    damageInfoAnswers(100);
    EXPECT_EQ(device->connect(already, 1), uint32_t{R::RECEIVE_DATA_INVALID});
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(device->m_context, nullptr);
    // Each attempt's start-up asks for the device information once.
    EXPECT_EQ(commandCount(fpemu::kCmdDeviceInfo) - before, 5u);

    // Three damaged answers: the fourth attempt gets through (its start-up
    // and the connect's own read).
    damageInfoAnswers(3);
    before = commandCount(fpemu::kCmdDeviceInfo);
    EXPECT_EQ(device->connect(already, 1), 0u);
    EXPECT_EQ(commandCount(fpemu::kCmdDeviceInfo) - before, 3u + 2u);

    // A code outside the communication ones ends at the first attempt.
    configure(Section{}, "[1]");
    before = commandCount(fpemu::kCmdDeviceInfo);
    EXPECT_EQ(device->connect(already, 1), uint32_t{R::NOT_SUPPORTED});
    EXPECT_EQ(commandCount(fpemu::kCmdDeviceInfo) - before, 2u);
}

// Open twice: the second finds the connection alive (one probe, no
// enumeration); after the module stopped answering, the manager reconnects.
TEST_F(DeviceTest, ManagerReprobesAndReconnects) {
    DeviceManager* m = DeviceManager::getInstance();
    DeviceRef first;
    unsigned char already = 9;
    ASSERT_EQ(m->getDevice(&first, already), 0u);
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(already, 0);

    DeviceRef second;
    ASSERT_EQ(m->getDevice(&second, already), 0u);
    EXPECT_EQ(already, 1);
    EXPECT_EQ(second.get(), first.get());

    // The probe fails once: reconnect on the same element, not already connected.
    module.emu.withState([](fpemu::ModuleState& s) {
        s.faults.onlyCommand = fpemu::kCmdDeviceInfo;
        s.faults.corruptCrc = 1;
    });
    ASSERT_EQ(m->getDevice(&second, already), 0u);
    EXPECT_EQ(already, 0);
    EXPECT_TRUE(second->isConnected());

    EXPECT_EQ(m->getDevice(nullptr, already), uint32_t{R::ARGUMENTBAD});
}

// A device the manager let go of stays a valid (disconnected) object while a
// reference to it is held: a stop request through an old host record is
// answered, not a crash, and it never opens a second connection to the
// module beside the new one.
TEST_F(DeviceTest, DeviceLetGoOfStaysValid) {
    DeviceManager* m = DeviceManager::getInstance();
    DeviceRef old;
    unsigned char already = 0;
    ASSERT_EQ(m->getDevice(&old, already), 0u);
    m->disconnect();
    EXPECT_EQ(m->heldDevice(), nullptr);
    EXPECT_FALSE(old->isConnected());
    EXPECT_EQ(old->stopEnroll(10), uint32_t{R::CONNECT_FAIL});
    DeviceRef fresh;
    ASSERT_EQ(m->getDevice(&fresh, already), 0u);
    EXPECT_NE(fresh.get(), nullptr);
    EXPECT_TRUE(fresh->isConnected());
    EXPECT_TRUE(old->isRetired());
    EXPECT_FALSE(fresh->isRetired());
    EXPECT_EQ(old->connect(already, 1), uint32_t{R::CONNECT_FAIL});
    EXPECT_FALSE(old->isConnected());
    EXPECT_TRUE(fresh->isConnected());
}

TEST_F(DeviceTest, ManagerWithoutSupportedModuleFailsEnumeration) {
    Section s;
    s.cosType = 99;  // no section for the module's COS types
    configure(s);
    DeviceRef d;
    unsigned char already = 0;
    EXPECT_EQ(DeviceManager::getInstance()->getDevice(&d, already), uint32_t{R::ENUM_FAIL});
    EXPECT_EQ(DeviceManager::getInstance()->heldDevice(), nullptr);
}

TEST_F(DeviceTest, EnumerationKeepsSupportedCosTypesAndHonoursTwoCallPattern) {
    size_t n = 0;
    ASSERT_EQ(FingerDevice::enumDevice(nullptr, &n), 0u);
    ASSERT_EQ(n, 1u);  // only COS type 172 has a section
    _COSAPI_ENUM_ELEMENT e[2];
    size_t small = 0;
    EXPECT_EQ(FingerDevice::enumDevice(e, &small), uint32_t{R::BUFFER_TOO_SMALL});
    EXPECT_EQ(small, 1u);
    n = 2;
    ASSERT_EQ(FingerDevice::enumDevice(e, &n), 0u);
    EXPECT_EQ(e[0].type, kCosType);
    EXPECT_STREQ(e[0].name, kPath);
    EXPECT_EQ(FingerDevice::enumDevice(e, nullptr), uint32_t{R::ARGUMENTBAD});
}

TEST_F(DeviceTest, SerialHardwareListsElementsInConfiguredPathOrder) {
    // A second emulated module at another path, enumerated after the first.
    fpemu::FingerModule other;
    fpemu::DeviceIoSeam otherSeam(kDevType, "emu:vxbio-second", other.emu);
    auto kv = vxbio_test::with(vxbio_test::baseConfig(), "hw_type", R"("uart")");
    kv = vxbio_test::with(kv, "support_cos_types", Section{}.json());
    kv = vxbio_test::with(kv, "uart_paths", R"(["emu:vxbio-second", "/dev/none", "emu:vxbio-device"])");
    writeConfig(vxbio_test::render(kv));
    ConfigManager::getInstance()->resetForTesting();
    _COSAPI_ENUM_ELEMENT e[4];
    size_t n = 4;
    ASSERT_EQ(FingerDevice::enumDevice(e, &n), 0u);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(e[0].name, "emu:vxbio-second");
    EXPECT_STREQ(e[1].name, kPath);
    EXPECT_EQ(e[0].type, kCosType);
}

TEST_F(DeviceTest, DeviceContextCarriesBaudAndTimeout) {
    _cosDeviceContext c;
    std::memset(&c, 0xAB, sizeof(c));
    ASSERT_EQ(FingerDevice::getDeviceContext(&c), 0u);
    EXPECT_EQ(c.serialPort.baud, 115200u);
    EXPECT_EQ(c.serialPort.dataBits, 3);
    EXPECT_EQ(c.serialPort.parity, 0);
    EXPECT_EQ(c.timeout.hasTimeout, 1);
    EXPECT_EQ(c.timeout.timeoutMs, 128u);
    EXPECT_EQ(c.mode, 0u);
    EXPECT_EQ(FingerDevice::getDeviceContext(nullptr), uint32_t{R::ARGUMENTBAD});
}

// getFPList keeps ids at or above the start; an empty module gives a null list.
TEST_F(DeviceTest, ListKeepsIdsFromTheStart) {
    Section s;
    s.startId = 5;
    configure(s);
    FingerDevice& d = connected();
    _COSAPI_FPRecord* list = reinterpret_cast<_COSAPI_FPRecord*>(0x1);
    size_t n = 77;
    list = nullptr;
    ASSERT_EQ(d.getFPList(&list, &n), 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0u);
    module.finger.storeTemplate(0, 1);
    module.finger.storeTemplate(5, 2);
    module.finger.storeTemplate(7, 3);
    EXPECT_EQ(listIds(d), (std::vector<size_t>{5, 7}));
    EXPECT_EQ(d.getFPList(&list, nullptr), uint32_t{R::ARGUMENTBAD});
}

// A module holding as many templates as its capacity (beyond the old fixed
// 100-entry buffers) is listed whole.
TEST_F(DeviceTest, ListBufferFollowsTheModuleCapacity) {
    module.emu.withState([](fpemu::ModuleState& s) { s.info.capacity = 200; });
    Section s;
    s.startId = 0;
    configure(s);
    FingerDevice& d = connected();
    for (uint16_t slot = 0; slot < 150; ++slot) module.finger.storeTemplate(slot, 1000 + slot);
    const auto ids = listIds(d);
    ASSERT_EQ(ids.size(), 150u);
    EXPECT_EQ(ids.back(), 149u);
}

TEST_F(DeviceTest, DeleteAndCalibrate) {
    FingerDevice& d = connected();
    module.finger.storeTemplate(3, 1);
    module.finger.storeTemplate(4, 2);
    _COSAPI_FPRecord* r = nullptr;
    ASSERT_EQ(FingerDevice::newFPRecord(size_t{3}, &r), 0u);
    EXPECT_EQ(d.deleteFPList(r, 1), 0u);
    FingerDevice::freeFPRecord(r);
    EXPECT_EQ(module.finger.enrolledSlots(), (std::vector<uint16_t>{4}));
    EXPECT_EQ(d.calibrate(), 0u);
    EXPECT_EQ(module.finger.calibrations(), 1u);
}

// A delete whose answer is lost: the module's list decides.
TEST_F(DeviceTest, DeleteWithLostAnswerTrustsTheModuleList) {
    FingerDevice& d = connected();
    module.finger.storeTemplate(3, 1);
    seam->failReads({DEVIO_COMMUNICATE_FAIL, DEVIO_COMMUNICATE_FAIL, DEVIO_COMMUNICATE_FAIL,
                     DEVIO_COMMUNICATE_FAIL});  // every try of the binding
    _COSAPI_FPRecord* r = nullptr;
    ASSERT_EQ(FingerDevice::newFPRecord(size_t{3}, &r), 0u);
    EXPECT_EQ(d.deleteFPList(r, 1), 0u);
    FingerDevice::freeFPRecord(r);
    EXPECT_TRUE(module.finger.enrolledSlots().empty());
}

TEST(FingerDeviceRecords, NewRecordFromStoredBytes) {
    const unsigned char idx[] = {0x00, 0x00, 0x01, 0x02};
    _COSAPI_FPRecord* r = nullptr;
    ASSERT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_INDEX, idx, 4, &r), 0u);
    EXPECT_EQ(r->kind, 1u);
    EXPECT_EQ(r->value.index, 258u);
    FingerDevice::freeFPRecord(r);
    r = nullptr;
    EXPECT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_INDEX, idx, 3, &r), uint32_t{R::IN_DATA_INVALID});
    EXPECT_EQ(r, nullptr);
    const unsigned char data[] = {9, 8, 7};
    ASSERT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_DATA, data, 3, &r), 0u);
    EXPECT_EQ(r->kind, 2u);
    EXPECT_EQ(r->len, 3u);
    EXPECT_EQ(std::memcmp(r->value.data, data, 3), 0);
    FingerDevice::freeFPRecord(r);
    EXPECT_EQ(FingerDevice::newFPRecord(COSAPI_FPDATA_DATA, nullptr, 3, &r), uint32_t{R::ARGUMENTBAD});
    EXPECT_EQ(FingerDevice::newFPRecord(size_t{1}, nullptr), uint32_t{R::ARGUMENTBAD});
}

TEST(FingerDeviceRecords, IdentityOfRecords) {
    _COSAPI_FPRecord a{}, b{};
    COSAPI_InitFPRecord_Index(&a, 4);
    COSAPI_InitFPRecord_Index(&b, 4);
    EXPECT_EQ(FingerDevice::isFingerIdentical(&a, &b), 0u);
    COSAPI_InitFPRecord_Index(&b, 5);
    EXPECT_EQ(FingerDevice::isFingerIdentical(&a, &b), uint32_t{R::IN_DATA_INVALID});
    const uint8_t x[] = {1, 2, 3}, y[] = {1, 2, 4};
    _COSAPI_FPRecord c{}, e{};
    COSAPI_InitFPRecord_Data(&c, x, 3);
    COSAPI_InitFPRecord_Data(&e, x, 3);
    EXPECT_EQ(FingerDevice::isFingerIdentical(&c, &e), 0u);
    COSAPI_InitFPRecord_Data(&e, y, 3);
    EXPECT_EQ(FingerDevice::isFingerIdentical(&c, &e), uint32_t{R::IN_DATA_INVALID});
    EXPECT_EQ(FingerDevice::isFingerIdentical(&a, &c), uint32_t{R::IN_DATA_INVALID});
    EXPECT_EQ(FingerDevice::isFingerIdentical(&a, nullptr), uint32_t{R::ARGUMENTBAD});
    _COSAPI_FPRecord z1{}, z2{};
    EXPECT_EQ(FingerDevice::isFingerIdentical(&z1, &z2), uint32_t{R::ARGUMENTBAD});
    COSAPI_FreeFPRecord(&c);
    COSAPI_FreeFPRecord(&e);
    _COSAPI_FPRecord copy{};
    EXPECT_EQ(FingerDevice::copyFPRecord(&a, &copy), 0u);
    EXPECT_EQ(copy.value.index, 4u);
    EXPECT_EQ(FingerDevice::copyFPRecord(nullptr, &copy), uint32_t{R::ARGUMENTBAD});
}

}  // namespace
}  // namespace devtest
