// The driver leaves no template behind in what it frees: a data record's
// template bytes go through the feature samples of the framework's database
// (the packed record and its base64 text when a sample is made, the decoded
// bytes when one is read), in-process with the real libbiometric on the
// test's private database, while every block the driver and the library free
// is searched for them (FreedMemoryScan.h).
//
// The feature lists themselves are the framework's memory, freed by its own
// functions: this program replaces those functions (and the read that hands
// lists to the driver) with ones that do the framework's work through the
// real ones and, while a case runs, search every sample text the driver
// frees for the template's base64 and keep a ledger of the features the
// driver read, each of which must be freed (by the driver, or by the
// framework after the driver handed it over) before the case ends.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "COSAPI_Records.h"
#include "COSCommon.h"
#include "FreedMemoryScan.h"
#include "SecretMarkers.h"
#include "driver_ops/OpsTestEnv.h"
#include "vxbio_bios.h"
#include "vxbio_db.h"
#include "vxbio_ops.h"
#include "vxbio_ops_internal.h"

namespace {

using freedscan::PeerScope;
using freedscan::Watch;
using namespace secretstest;

// The framework's lists as the driver reads and frees them (see above).
class FrameworkLists {
public:
    static FrameworkLists& get() {
        static FrameworkLists lists;
        return lists;
    }

    // Starts a case: what the driver frees is searched for these texts.
    void arm(std::vector<std::pair<std::string, std::string>> texts) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts = std::move(texts);
        m_hits.clear();
        m_unfreed.clear();
        m_searched = 0;
        m_armed = true;
    }
    // Ends it: the hits, and the features read but never freed.
    void disarm(std::vector<std::string>& hits, size_t& unfreed, size_t& searched) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        hits = m_hits;
        unfreed = m_unfreed.size();
        searched = m_searched;
        for (auto& t : m_texts) explicit_bzero(&t.second[0], t.second.size());
        m_texts.clear();
    }

    // A list the framework handed to the driver.
    void read(const feature_info* list) {
        if (t_framework) return;
        PeerScope bookkeeping;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_armed) return;
        for (const feature_info* f = list; f; f = f->next) m_unfreed.insert(f);
    }
    // Nodes about to be freed (`whole`: the list from `f` on).
    void freeing(const feature_info* f, bool whole, const char* by) {
        PeerScope bookkeeping;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_armed) return;
        for (; f; f = whole ? f->next : nullptr) {
            m_unfreed.erase(f);
            if (t_framework) continue;  // the framework frees what it was handed, as it is
            for (const feature_sample* s = f->sample; s; s = s->next) {
                if (!s->data) continue;
                ++m_searched;
                for (const auto& t : m_texts)
                    if (std::strstr(s->data, t.second.c_str()))
                        m_hits.push_back(t.first + " in a sample text freed by " + by + " (uid " +
                                         std::to_string(f->uid) + ", index " + std::to_string(f->index) + ")");
            }
        }
    }

    // While one lives on a thread, its framework calls are the framework's
    // own (or the test's), not the driver's.
    class Framework {
    public:
        Framework() { t_framework = true; }
        ~Framework() { t_framework = false; }
        Framework(const Framework&) = delete;
        Framework& operator=(const Framework&) = delete;
    };

private:
    static thread_local bool t_framework;
    std::mutex m_mutex;
    bool m_armed = false;
    std::vector<std::pair<std::string, std::string>> m_texts;
    std::vector<std::string> m_hits;
    std::set<const feature_info*> m_unfreed;
    size_t m_searched = 0;
};

thread_local bool FrameworkLists::t_framework = false;

template <class F>
F realFunction(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) std::abort();  // the framework library is linked: it must be there
    return reinterpret_cast<F>(f);
}

}  // namespace

// The framework's functions, replaced in this program (see above).
extern "C" feature_info* bio_sto_get_feature_info(sqlite3* db, int uid, int biotype, char* driver, int index_start,
                                                  int index_end) {
    static const auto real =
        realFunction<feature_info* (*)(sqlite3*, int, int, char*, int, int)>("bio_sto_get_feature_info");
    feature_info* list = real(db, uid, biotype, driver, index_start, index_end);
    FrameworkLists::get().read(list);
    return list;
}

extern "C" void bio_sto_free_feature_info_list(feature_info* list) {
    static const auto real = realFunction<void (*)(feature_info*)>("bio_sto_free_feature_info_list");
    FrameworkLists::get().freeing(list, true, "bio_sto_free_feature_info_list");
    real(list);
}

extern "C" void bio_sto_free_feature_info(feature_info* info) {
    static const auto real = realFunction<void (*)(feature_info*)>("bio_sto_free_feature_info");
    FrameworkLists::get().freeing(info, false, "bio_sto_free_feature_info");
    real(info);
}

namespace {

class DriverFreedSecrets : public opstest::OpsEnv {
protected:
    void SetUp() override {
        freedscan::scanThisThread();
        OpsEnv::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(open(), 0);
        ASSERT_NE(dev->dev_priv, nullptr);
    }

    // What the framework does with a list the driver hands it: frees it as
    // it is.
    static void frameworkFrees(feature_info* list) {
        PeerScope framework;
        FrameworkLists::Framework own;
        bio_sto_free_feature_info_list(list);
    }
    std::vector<opstest::Feature> storedFeatures(int uid) {
        PeerScope test;  // the test's copies of the samples
        FrameworkLists::Framework own;
        return features(uid);
    }
};

// A template as the test follows it: random bytes, two windows of them, and
// bytes 60 to 107 of the packed record (the data area starts at 45) as they
// stand in the sample's base64 text, characters 80 to 143, whatever the
// header holds.
struct Template {
    Secret<256> data = fresh<256>();
    Secret<64> head = window<64>(data, 0);
    Secret<64> tail = window<64>(data, 192);
    Secret<64> text{};

    Template() {
        PeerScope test;
        std::array<unsigned char, 65> encoded{};
        EXPECT_EQ(EVP_EncodeBlock(encoded.data(), data.data() + 15, 48), 64);
        std::memcpy(text.data(), encoded.data(), 64);
        explicit_bzero(encoded.data(), encoded.size());
    }
    ~Template() {
        explicit_bzero(data.data(), data.size());
        explicit_bzero(head.data(), head.size());
        explicit_bzero(tail.data(), tail.size());
        explicit_bzero(text.data(), text.size());
    }
    // Calls use(r) with a data record of the template.
    void withRecord(const std::function<void(const _COSAPI_FPRecord&)>& use) const {
        _COSAPI_FPRecord r;
        COSAPI_InitFPRecord(&r);
        ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, data.data(), data.size()), 0u);
        use(r);
        EXPECT_EQ(COSAPI_FreeFPRecord(&r), 0u);
    }
    std::string textString() const { return std::string(text.begin(), text.end()); }
};

TEST_F(DriverFreedSecrets, TemplateDataOfFeatureSamples) {
    // Alice's fingers: `first` matches the search below, the two others do
    // not.
    const Template first, second, third;
    const Template* all[] = {&first, &second, &third};
    auto writeFeatures = [&] {
        for (int i = 0; i < 3; ++i)
            all[i]->withRecord([&](const _COSAPI_FPRecord& r) {
                ASSERT_EQ(vxbio_db_write(dev, opstest::kAlice, 11 + i, "finger", &r), 0u);
            });
        ASSERT_EQ(storedFeatures(opstest::kAlice).size(), 3u);
    };
    // A search's match naming `first`.
    auto withMatch = [&](const std::function<void(const _COSAPI_VerifyFPResult*)>& use) {
        first.withRecord([&](const _COSAPI_FPRecord& r) {
            _COSAPI_VerifyFPResult result{r, 0};
            use(&result);
        });
    };
    // driverFrees: the driver frees framework lists in the case (the search
    // must have seen samples).
    const struct {
        const char* name;
        bool driverFrees;
        std::function<void()> run;
    } cases[] = {
        {"a sample made and decoded", false,
         [&] {
             first.withRecord([&](const _COSAPI_FPRecord& r) {
                 feature_info* node = nullptr;
                 ASSERT_EQ(vxbio_record_2_feature_info(dev, opstest::kAlice, 1, "finger", &r, &node), 0u);
                 ASSERT_TRUE(node != nullptr && node->sample != nullptr && node->sample->data != nullptr);
                 EXPECT_NE(memmem(node->sample->data, std::strlen(node->sample->data), first.text.data(),
                                  first.text.size()),
                           nullptr)
                     << "the sample text does not hold the template's base64 where the test looks for it";
                 static _vxbio_finger_storage storage;  // the test's own, wiped below
                 ASSERT_EQ(vxbio_sample_2_storage(node->sample->data, &storage), 0u);
                 EXPECT_EQ(storage.dataType, 2);
                 EXPECT_EQ(std::memcmp(storage.data, first.data.data(), first.data.size()), 0);
                 explicit_bzero(&storage, sizeof storage);
                 frameworkFrees(node);
             });
         }},
        {"a sample written, then read back", true,
         [&] {
             first.withRecord([&](const _COSAPI_FPRecord& r) {
                 ASSERT_EQ(vxbio_db_write(dev, opstest::kAlice, 2, "finger", &r), 0u);
             });
             ASSERT_EQ(storedFeatures(opstest::kAlice).size(), 1u);
             size_t count = 7;
             ASSERT_EQ(vxbio_db_read_range(dev, opstest::kAlice, 0, -1, nullptr, &count), 0u);
             EXPECT_EQ(count, 0u);  // the module holds no such template
             feature_info* list = nullptr;
             ASSERT_EQ(vxbio_db_read_infolist(dev, opstest::kAlice, 0, -1, &list), 0u);
             ASSERT_NE(list, nullptr);
             frameworkFrees(list);
         }},
        {"a search's list made again", true,
         [&] {
             writeFeatures();
             SearchContext context{dev, opstest::kAlice, 0, -1, nullptr};
             withMatch([&](const _COSAPI_VerifyFPResult* result) {
                 // The module reports the match twice: the first list goes.
                 EXPECT_EQ(vxbio_search_callback(0, 1, result, 1, &context), 0);
                 ASSERT_NE(context.result, nullptr);
                 EXPECT_EQ(vxbio_search_callback(0, 1, result, 1, &context), 0);
             });
             ASSERT_NE(context.result, nullptr);
             EXPECT_EQ(context.result->index, 11);
             EXPECT_EQ(context.result->next, nullptr);
             frameworkFrees(context.result);
         }},
        {"a search's features when a decode cannot allocate", true,
         [&] {
             writeFeatures();
             feature_info* list = reinterpret_cast<feature_info*>(0x1);
             uint32_t rc = 0;
             size_t failed = 0;
             withMatch([&](const _COSAPI_VerifyFPResult* result) {
                 // Each sample's decode takes a buffer of some 41 KB, the
                 // only allocation that large: the first feature's succeeds
                 // (it is kept), the second's fails (the third is still to
                 // come).
                 freedscan::FailAllocations fail(40000, 1);
                 rc = vxbio_db_read_infolist_from_verify_result(dev, opstest::kAlice, 0, -1, result, 1, &list);
                 failed = fail.failed();
             });
             EXPECT_EQ(failed, 1u) << "the decode of the second feature did not fail as the case wants";
             EXPECT_EQ(rc, COSRet::HOST_MEMORY);
             EXPECT_EQ(list, nullptr);
         }},
        {"a BIOS-finger list given up at a refused record", true,
         [&] {
             first.withRecord([&](const _COSAPI_FPRecord& r) {
                 _COSAPI_FPRecord records[2];
                 records[0] = r;
                 {
                     PeerScope test;
                     COSAPI_InitFPRecord(&records[1]);
                     // One byte more than a sample holds.
                     ASSERT_EQ(COSAPI_InitFPRecord_Buffer(&records[1], VXBIO_STORAGE_DATA_MAX + 1), 0u);
                 }
                 feature_info* list = reinterpret_cast<feature_info*>(0x1);
                 EXPECT_EQ(vxbio_bios_records_2_infolist(dev, opstest::kAlice, records, 2, &list),
                           COSRet::DATA_LEN_ERROR);
                 EXPECT_EQ(list, nullptr);
                 PeerScope test;
                 EXPECT_EQ(COSAPI_FreeFPRecord(&records[1]), 0u);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wipeDatabase();
        {
            PeerScope test;  // the test's copies of the texts
            std::vector<std::pair<std::string, std::string>> texts;
            for (const Template* t : all) texts.emplace_back("template in base64", t->textString());
            FrameworkLists::get().arm(std::move(texts));
        }
        {
            Watch watch{marker("template, first bytes", first.head), marker("template, last bytes", first.tail),
                        marker("template in base64", first.text),   marker("2nd template, first bytes", second.head),
                        marker("2nd template in base64", second.text), marker("3rd template, first bytes", third.head),
                        marker("3rd template in base64", third.text)};
            c.run();
            expectNoHits(watch);
        }
        PeerScope test;
        std::vector<std::string> hits;
        size_t unfreed = 0, searched = 0;
        FrameworkLists::get().disarm(hits, unfreed, searched);
        std::string text;
        for (const auto& h : hits) text += h + "\n";
        EXPECT_TRUE(hits.empty()) << hits.size() << " template(s) in the framework's memory the driver freed:\n"
                                  << text;
        EXPECT_EQ(unfreed, 0u) << "features the driver read and never freed (leaked with their samples)";
        if (c.driverFrees) {
            EXPECT_GT(searched, 0u) << "no sample text the driver freed was searched";
        }
    }
}

}  // namespace
