// ops_configure and the operations that need no device, on a host device
// record handled by the framework's real library.
#include <biometric_version.h>

#include <cstring>

#include "ConfigFixture.h"
#include "vxbio_ops.h"

using namespace vxbio_test;

namespace {

void sentinelCallback(int, int) {}

class Configure : public ConfigFileTest {
protected:
    void SetUp() override
    {
        ConfigFileTest::SetUp();
        m_dev = static_cast<bio_dev*>(calloc(1, sizeof(bio_dev)));
        m_dev->ops_status_changed_callback = sentinelCallback;
        m_conf = g_key_file_new();
    }
    void TearDown() override
    {
        ops_free(m_dev);
        free(m_dev);
        g_key_file_free(m_conf);
        ConfigFileTest::TearDown();
    }
    int configure(const KeyValues& kv, bool enable = true)
    {
        writeConfig(render(kv));
        ConfigManager::getInstance()->resetForTesting();
        g_key_file_set_boolean(m_conf, "vxtest", "Enable", enable);
        return ops_configure(m_dev, m_conf);
    }
    // The record holds nothing but the framework's own preset slot.
    void expectUntouched()
    {
        bio_dev* blank = static_cast<bio_dev*>(calloc(1, sizeof(bio_dev)));
        blank->ops_status_changed_callback = sentinelCallback;
        EXPECT_EQ(memcmp(static_cast<const void*>(m_dev), static_cast<const void*>(blank), sizeof(bio_dev)), 0);
        free(blank);
    }

    bio_dev* m_dev = nullptr;
    GKeyFile* m_conf = nullptr;
};

TEST_F(Configure, UsbRecordFromTheFile)
{
    ASSERT_EQ(configure(baseConfig()), 0);
    EXPECT_STREQ(m_dev->device_name, "vxtest");
    EXPECT_STREQ(m_dev->full_name, "VX Test Module");
    EXPECT_EQ(bio_check_drv_api_version(m_dev->drv_api_version.major, m_dev->drv_api_version.minor,
                                        m_dev->drv_api_version.function),
              0);
    EXPECT_EQ(m_dev->drv_api_version.major, 0);
    EXPECT_EQ(m_dev->drv_api_version.minor, 10);
    EXPECT_EQ(m_dev->drv_api_version.function, 2);
    EXPECT_EQ(m_dev->enable, 1);
    EXPECT_EQ(m_dev->bioinfo.biotype, 0);
    EXPECT_EQ(m_dev->bioinfo.stotype, 1);
    EXPECT_EQ(m_dev->bioinfo.eigtype, 2);
    EXPECT_EQ(m_dev->bioinfo.vertype, 0);
    EXPECT_EQ(m_dev->bioinfo.idtype, 3);  // differs from vertype
    EXPECT_EQ(m_dev->bioinfo.bustype, 1);

    const usb_id* t = m_dev->usb_info.id_table;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].idVendor, 0x3B2E);
    EXPECT_EQ(t[0].idProduct, 0x0F09);
    EXPECT_STREQ(t[0].description, "module");
    EXPECT_EQ(t[1].idVendor, 0x1234);
    EXPECT_EQ(t[1].idProduct, 0xABCD);
    EXPECT_STREQ(t[1].description, "second");
    EXPECT_EQ(t[2].idVendor, 0);
    EXPECT_EQ(t[2].idProduct, 0);
    EXPECT_EQ(t[2].description, nullptr);
    EXPECT_EQ(m_dev->usb_info.driver_data, 0u);
    EXPECT_EQ(m_dev->serial_info.path[0], '\0');

    EXPECT_EQ(m_dev->ops_configure, ops_configure);
    EXPECT_EQ(m_dev->ops_driver_init, ops_driver_init);
    EXPECT_EQ(m_dev->ops_free, ops_free);
    EXPECT_EQ(m_dev->ops_discover, ops_discover);
    EXPECT_EQ(m_dev->ops_open, ops_open);
    EXPECT_EQ(m_dev->ops_close, ops_close);
    EXPECT_EQ(m_dev->ops_capture, nullptr);
    EXPECT_EQ(m_dev->ops_enroll, ops_enroll);
    EXPECT_EQ(m_dev->ops_verify, ops_verify);
    EXPECT_EQ(m_dev->ops_identify, ops_identify);
    EXPECT_EQ(m_dev->ops_search, ops_search);
    EXPECT_EQ(m_dev->ops_clean, ops_clean);
    EXPECT_EQ(m_dev->ops_get_feature_list, ops_get_feature_list);
    EXPECT_EQ(m_dev->ops_feature_rename, nullptr);
    EXPECT_EQ(m_dev->ops_stop_by_user, ops_stop_by_user);
    EXPECT_EQ(m_dev->ops_status_changed_callback, sentinelCallback);
    EXPECT_EQ(m_dev->ops_get_dev_status_mesg, ops_get_dev_status_mesg);
    EXPECT_EQ(m_dev->ops_get_ops_result_mesg, ops_get_ops_result_mesg);
    EXPECT_EQ(m_dev->ops_get_notify_mid_mesg, ops_get_notify_mid_mesg);
    EXPECT_EQ(m_dev->ops_attach, ops_attach);
    EXPECT_EQ(m_dev->ops_detach, ops_detach);

    EXPECT_EQ(bio_get_dev_status(m_dev), 0);
    EXPECT_EQ(bio_get_ops_result(m_dev), 0);
    EXPECT_EQ(bio_get_notify_mid(m_dev), 0);
    EXPECT_EQ(m_dev->dev_priv, nullptr);

    ops_free(m_dev);
    EXPECT_EQ(m_dev->device_name, nullptr);
    EXPECT_EQ(m_dev->full_name, nullptr);
    EXPECT_EQ(m_dev->usb_info.id_table, nullptr);
}

TEST_F(Configure, DisabledGroupReadsDisabled)
{
    ASSERT_EQ(configure(baseConfig(), false), 0);
    EXPECT_EQ(m_dev->enable, 0);
}

TEST_F(Configure, UsbWithEmptyIdTableGetsTheEndEntryOnly)
{
    ASSERT_EQ(configure(with(baseConfig(), "usb_id_table", "[]")), 0);
    const usb_id* t = m_dev->usb_info.id_table;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].idVendor, 0);
    EXPECT_EQ(t[0].idProduct, 0);
    EXPECT_EQ(t[0].description, nullptr);
}

TEST_F(Configure, SerialRecordTakesTheFirstPath)
{
    ASSERT_EQ(configure(with(baseConfig(), "hw_type", R"("uart")")), 0);
    EXPECT_STREQ(m_dev->serial_info.path, "/dev/ttyS1");
    EXPECT_EQ(m_dev->serial_info.driver_data, 0u);
    const usb_id* t = m_dev->usb_info.id_table;
    ASSERT_NE(t, nullptr);  // the framework walks it whatever the bus
    EXPECT_EQ(t[0].idVendor, 0);
    EXPECT_EQ(t[0].description, nullptr);
}

struct Refused {
    const char* name;
    KeyValues file;
};

class ConfigureRefused : public Configure, public ::testing::WithParamInterface<Refused> {};

TEST_P(ConfigureRefused, LeavesTheRecordUntouched)
{
    EXPECT_EQ(configure(GetParam().file), -1);
    expectUntouched();
}

const Refused kRefused[] = {
    {"serial_without_paths", with(with(baseConfig(), "hw_type", R"("uart")"), "uart_paths", "[]")},
    {"other_hardware", with(baseConfig(), "hw_type", R"("foo")")},
    {"serial_path_too_long",
     with(with(baseConfig(), "hw_type", R"("uart")"), "uart_paths", "[\"/dev/" + std::string(1020, 'x') + "\"]")},
    {"invalid_file", without(baseConfig(), "driver_config")},
};

INSTANTIATE_TEST_SUITE_P(Files, ConfigureRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& i) { return std::string(i.param.name); });

TEST_F(Configure, MissingFile)
{
    ConfigManager::getInstance()->resetForTesting();
    EXPECT_EQ(ops_configure(m_dev, m_conf), -1);
    expectUntouched();
}

TEST_F(Configure, DeviceFreeOperations)
{
    ASSERT_EQ(configure(baseConfig()), 0);
    EXPECT_EQ(ops_driver_init(m_dev), 0);
    ops_attach(m_dev);
    bio_set_dev_status(m_dev, 0);
    ops_close(m_dev);
    EXPECT_EQ(bio_get_dev_status(m_dev), 0);
    ops_free(nullptr);
    ops_free(m_dev);
    ops_free(m_dev);  // a second free finds nothing left
}

}  // namespace
