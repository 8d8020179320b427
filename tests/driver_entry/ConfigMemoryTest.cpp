// A configuration file whose reading runs out of memory: ops_configure
// refuses it with one record at error priority, as any configuration it
// cannot take. The program replaces the global operator new: while a test
// asks for it, every block from a given size up is refused (std::bad_alloc),
// as it is to a daemon near the end of the memory it may use.
#include <syslog.h>

#include <atomic>
#include <cstdlib>

#include "ConfigFixture.h"
#include "util/LogCapture.h"
#include "util/ReplacedNew.h"
#include "vxbio_ops.h"

namespace {
// 0: nothing is refused.
std::atomic<size_t> g_refuseFrom{0};
}  // namespace

void* replacedNewAllocate(std::size_t size) noexcept
{
    const size_t from = g_refuseFrom.load(std::memory_order_relaxed);
    if (from != 0 && size >= from) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

namespace {

using namespace vxbio_test;

class ConfigMemory : public ConfigFileTest {
protected:
    void TearDown() override
    {
        g_refuseFrom = 0;
        ConfigFileTest::TearDown();
    }
};

TEST_F(ConfigMemory, OutOfMemoryWhileReadingIsAnError)
{
    // Valid, and under the bound of 1 MiB.
    std::string text = render(baseConfig());
    text.resize(600 * 1024, ' ');
    writeConfig(text);
    ConfigManager::getInstance()->resetForTesting();
    bio_dev* dev = static_cast<bio_dev*>(calloc(1, sizeof(bio_dev)));
    ASSERT_NE(dev, nullptr);
    GKeyFile* conf = g_key_file_new();

    logcapture::LogCapture capture;
    ASSERT_TRUE(capture.ok()) << "cannot bind the test's log socket";
    g_refuseFrom = 512 * 1024;
    const int rc = ops_configure(dev, conf);
    g_refuseFrom = 0;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(dev->device_name, nullptr);

    const std::vector<std::string> errors = messagesAt(capture, LOG_ERR, true);
    ASSERT_EQ(errors.size(), 1u) << "one record at error priority for a configuration that could not be read";
    EXPECT_NE(errors[0].find("configuration " + m_path + " refused: out of memory"), std::string::npos)
        << errors[0];

    // With memory again, the same file loads.
    ASSERT_EQ(ops_configure(dev, conf), 0);
    EXPECT_STREQ(dev->device_name, "vxtest");
    ops_free(dev);
    free(dev);
    g_key_file_free(conf);
}

}  // namespace
