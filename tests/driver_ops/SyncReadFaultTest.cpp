// The first-open reconciliation when the framework's database cannot be read
// as it is: another program holds it locked at the moment the driver reads
// it and lets go right after, or part of the feature table is damaged. The
// framework's reads answer such a failure like an empty database; the
// reconciliation must then keep every template and every record, and keep
// the device marked for a later one.
//
// The lock is held by the test's own SQLite connection. Every connection
// opened while it is held gets a busy handler (SQLite's automatic
// extensions reach the framework's connections too) that gives the lock up
// at the moment a read of the driver meets it and lets that read fail, as
// the framework's connections do on a lock: the database is readable again
// for whatever the driver does next, every time.
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "COSCommon.h"
#include "FingerDevice.h"
#include "OpsTestEnv.h"
#include "vxbio_db.h"
#include "vxbio_ops.h"

namespace opstest {
namespace {

using Key = std::pair<int, int>;  // uid, index

// The test's lock on the database, given up by the first read that meets it.
class LockMetOnce {
public:
    LockMetOnce() {
        if (sqlite3_open_v2(kDatabasePath, &m_holder, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            m_error = std::string("cannot open the database: ") + sqlite3_errmsg(m_holder);
            return;
        }
        if (sqlite3_exec(m_holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            m_error = std::string("cannot lock the database: ") + sqlite3_errmsg(m_holder);
            return;
        }
        s_current = this;
        if (sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&LockMetOnce::onOpen)) != SQLITE_OK)
            m_error = "cannot register the busy handler";
    }
    ~LockMetOnce() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&LockMetOnce::onOpen));
        s_current = nullptr;
        release();
        sqlite3_close(m_holder);
    }
    LockMetOnce(const LockMetOnce&) = delete;
    LockMetOnce& operator=(const LockMetOnce&) = delete;

    const std::string& error() const { return m_error; }
    unsigned met() const { return m_met; }

private:
    static int onOpen(sqlite3* db, const char**, const sqlite3_api_routines*) {
        sqlite3_busy_handler(db, &LockMetOnce::onBusy, nullptr);
        return SQLITE_OK;
    }
    // Gives the lock up and lets the read that met it fail.
    static int onBusy(void*, int) {
        if (LockMetOnce* self = s_current) {
            ++self->m_met;
            self->release();
        }
        return 0;
    }
    void release() {
        if (m_holder && !sqlite3_get_autocommit(m_holder)) sqlite3_exec(m_holder, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    static LockMetOnce* s_current;
    sqlite3* m_holder = nullptr;
    unsigned m_met = 0;
    std::string m_error;
};

LockMetOnce* LockMetOnce::s_current = nullptr;

// One byte of the database file changed, put back at the end of the scope.
// The page is found through SQLite: the feature table's root page (every
// read of the table fails), or the first overflow page of the table's last
// sample (the table's b-tree is sound; reading the sample's text fails).
enum class Damage { FeatureTable, SampleText };

class DamagedByte {
public:
    explicit DamagedByte(Damage what) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(kDatabasePath, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            m_error = std::string("cannot open the database: ") + sqlite3_errmsg(db);
            sqlite3_close(db);
            return;
        }
        const long long pageSize = one(db, "PRAGMA page_size");
        const long long page =
            what == Damage::FeatureTable
                ? one(db, "SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = '" TABLE_EIGEN_INFO "'")
                : one(db, "SELECT pageno FROM dbstat WHERE name = '" TABLE_EIGEN_INFO
                          "' AND pagetype = 'overflow' AND path LIKE '%+000000' ORDER BY path DESC LIMIT 1");
        sqlite3_close(db);
        if (pageSize <= 0 || page <= 0) {
            if (m_error.empty()) m_error = "cannot find the page to damage";
            return;
        }
        // Offset 0 of a b-tree page is its type; of an overflow page the most
        // significant byte of the next page's number. 0xFF is neither a page
        // type nor the start of a page number within the file.
        m_offset = (page - 1) * pageSize;
        std::fstream f(kDatabasePath, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(m_offset);
        if (!f.get(m_original)) {
            m_error = "cannot read the database file";
            return;
        }
        f.seekp(m_offset);
        f.put(static_cast<char>(0xFF));
        f.flush();
        if (!f) m_error = "cannot write the database file";
        else m_damaged = true;
    }
    ~DamagedByte() {
        if (!m_damaged) return;
        std::fstream f(kDatabasePath, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(m_offset);
        f.put(m_original);
        f.flush();
        EXPECT_TRUE(static_cast<bool>(f)) << "cannot repair the database file";
    }
    DamagedByte(const DamagedByte&) = delete;
    DamagedByte& operator=(const DamagedByte&) = delete;

    const std::string& error() const { return m_error; }

private:
    long long one(sqlite3* db, const char* sql) {
        sqlite3_stmt* st = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        else if (m_error.empty())
            m_error = std::string(sql) + ": " + sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return v;
    }

    long long m_offset = 0;
    char m_original = 0;
    bool m_damaged = false;
    std::string m_error;
};

enum class Fault { LockMetOnce, FeatureTableDamaged, SampleTextDamaged };
// Where the fault is met: by the whole first open, or by the module-side
// clean-up alone (run on an open device whose records are in step).
enum class Stage { FirstOpen, ModuleSide };

struct ReadFaultCase {
    const char* name;
    Fault fault;
    Stage stage;
};

const std::vector<ReadFaultCase> kCases = {
    {"lock met by the first open", Fault::LockMetOnce, Stage::FirstOpen},
    {"lock met by the module side", Fault::LockMetOnce, Stage::ModuleSide},
    {"feature table damaged at the first open", Fault::FeatureTableDamaged, Stage::FirstOpen},
    {"feature table damaged at the module side", Fault::FeatureTableDamaged, Stage::ModuleSide},
    {"sample text damaged at the first open", Fault::SampleTextDamaged, Stage::FirstOpen},
    {"sample text damaged at the module side", Fault::SampleTextDamaged, Stage::ModuleSide},
};

class SyncReadFaultTest : public OpsEnv, public ::testing::WithParamInterface<ReadFaultCase> {
protected:
    FingerDevice* device() const { return static_cast<FingerDevice*>(dev->dev_priv); }
    std::set<Key> recordKeys() const {
        std::set<Key> keys;
        for (const auto& f : features()) keys.insert({f.uid, f.index});
        return keys;
    }
    std::set<uint16_t> slotSet() const {
        const auto s = slots();
        return std::set<uint16_t>(s.begin(), s.end());
    }
    // Runs what the case names with its fault in place.
    void runUnderFault(const ReadFaultCase& c) {
        auto run = [&] {
            if (c.stage == Stage::FirstOpen) {
                ASSERT_EQ(open(), 0);
                ASSERT_NE(device(), nullptr);
                EXPECT_TRUE(device()->m_needSync.load()) << "an incomplete reconciliation counted as done";
            } else {
                EXPECT_NE(vxbio_sync_invalid_device_record(dev), 0u) << "an unconfirmed read counted as a read";
            }
        };
        if (c.fault == Fault::LockMetOnce) {
            LockMetOnce lock;
            ASSERT_EQ(lock.error(), "");
            run();
            EXPECT_EQ(lock.met(), 1u) << "the driver's read did not meet the lock";
        } else {
            DamagedByte damage(c.fault == Fault::FeatureTableDamaged ? Damage::FeatureTable : Damage::SampleText);
            ASSERT_EQ(damage.error(), "");
            run();
        }
    }
};

TEST_P(SyncReadFaultTest, NothingIsLostAndTheMarkStays) {
    const ReadFaultCase& c = GetParam();
    // Two users, one finger each, in step with the module.
    module.finger.storeTemplate(1, 11);
    module.finger.storeTemplate(2, 12);
    putFeature(kAlice, 1, "finger", {indexSample(1)});
    putFeature(kBob, 1, "finger", {indexSample(2)});
    const std::set<uint16_t> slotsBefore = {1, 2};
    const std::set<Key> recordsBefore = {{kAlice, 1}, {kBob, 1}};
    if (c.stage == Stage::ModuleSide) {
        ASSERT_EQ(open(), 0);
        ASSERT_FALSE(device()->m_needSync.load());
        ASSERT_EQ(slotSet(), slotsBefore);
    }

    runUnderFault(c);
    EXPECT_EQ(slotSet(), slotsBefore) << "templates deleted on a read that failed";

    // The next reconciliation, on a sound database, finds both in step.
    closeDevice();
    ASSERT_EQ(open(), 0);
    EXPECT_FALSE(device()->m_needSync.load());
    EXPECT_EQ(slotSet(), slotsBefore);
    EXPECT_EQ(recordKeys(), recordsBefore);
}

INSTANTIATE_TEST_SUITE_P(Table, SyncReadFaultTest, ::testing::ValuesIn(kCases),
                         caseName<ReadFaultCase>);

}  // namespace
}  // namespace opstest
