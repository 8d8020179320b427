// The driver leaves no template behind in what it frees: a data record's
// template bytes go through the feature samples of the framework's database
// (the packed record and its base64 text when a sample is made, the decoded
// bytes when one is read), in-process with the real libbiometric on the
// test's private database, while every block the driver and the library free
// is searched for them (FreedMemoryScan.h).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <functional>

#include "COSAPI_Records.h"
#include "FreedMemoryScan.h"
#include "SecretMarkers.h"
#include "driver_ops/OpsTestEnv.h"
#include "vxbio_db.h"

namespace {

using freedscan::PeerScope;
using freedscan::Watch;
using namespace secretstest;

class DriverFreedSecrets : public opstest::OpsEnv {
protected:
    void SetUp() override {
        freedscan::scanThisThread();
        OpsEnv::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(open(), 0);
        ASSERT_NE(dev->dev_priv, nullptr);
    }
};

TEST_F(DriverFreedSecrets, TemplateDataOfFeatureSamples) {
    const Secret<256> data = fresh<256>();
    const Secret<64> head = window<64>(data, 0), tail = window<64>(data, 192);
    // Bytes 60 to 107 of the packed record (the data area starts at 45) are
    // characters 80 to 143 of its base64 text, whatever the header holds.
    Secret<64> text{};
    {
        PeerScope test;
        std::array<unsigned char, 65> encoded{};
        ASSERT_EQ(EVP_EncodeBlock(encoded.data(), data.data() + 15, 48), 64);
        std::memcpy(text.data(), encoded.data(), 64);
        explicit_bzero(encoded.data(), encoded.size());
    }
    auto withRecord = [&](const std::function<void(const _COSAPI_FPRecord&)>& use) {
        _COSAPI_FPRecord r;
        COSAPI_InitFPRecord(&r);
        ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, data.data(), data.size()), 0u);
        use(r);
        EXPECT_EQ(COSAPI_FreeFPRecord(&r), 0u);
    };
    const struct {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"a sample made and decoded",
         [&] {
             withRecord([&](const _COSAPI_FPRecord& r) {
                 feature_info* node = nullptr;
                 ASSERT_EQ(vxbio_record_2_feature_info(dev, opstest::kAlice, 1, "finger", &r, &node), 0u);
                 ASSERT_TRUE(node != nullptr && node->sample != nullptr && node->sample->data != nullptr);
                 EXPECT_NE(memmem(node->sample->data, std::strlen(node->sample->data), text.data(), text.size()),
                           nullptr)
                     << "the sample text does not hold the template's base64 where the test looks for it";
                 static _vxbio_finger_storage storage;  // the test's own, wiped below
                 ASSERT_EQ(vxbio_sample_2_storage(node->sample->data, &storage), 0u);
                 EXPECT_EQ(storage.dataType, 2);
                 EXPECT_EQ(std::memcmp(storage.data, data.data(), data.size()), 0);
                 explicit_bzero(&storage, sizeof storage);
                 PeerScope framework;
                 bio_sto_free_feature_info_list(node);
             });
         }},
        {"a sample written, then read back",
         [&] {
             withRecord([&](const _COSAPI_FPRecord& r) {
                 ASSERT_EQ(vxbio_db_write(dev, opstest::kAlice, 2, "finger", &r), 0u);
             });
             {
                 PeerScope test;  // the test's copies of the samples
                 ASSERT_EQ(features(opstest::kAlice).size(), 1u);
             }
             size_t count = 7;
             ASSERT_EQ(vxbio_db_read_range(dev, opstest::kAlice, 0, -1, nullptr, &count), 0u);
             EXPECT_EQ(count, 0u);  // the module holds no such template
             feature_info* list = nullptr;
             ASSERT_EQ(vxbio_db_read_infolist(dev, opstest::kAlice, 0, -1, &list), 0u);
             ASSERT_NE(list, nullptr);
             PeerScope framework;
             bio_sto_free_feature_info_list(list);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch{marker("template, first bytes", head), marker("template, last bytes", tail),
                    marker("template in base64", text)};
        c.run();
        expectNoHits(watch);
    }
}

}  // namespace
