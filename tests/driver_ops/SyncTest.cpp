// The first-open reconciliation of the framework's records and the module's
// templates: a table of starting states and the state after the open.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>

#include "COSCommon.h"
#include "FingerDevice.h"
#include "OpsTestEnv.h"
#include "vxbio_db.h"
#include "vxbio_ops.h"

namespace opstest {
namespace {

// One framework record placed before the open: a user, a finger index and the sample texts
// putFeature stores for it.
struct FeatureSpec {
    int uid;
    int index;
    std::vector<std::string> samples;
};

using Key = std::pair<int, int>;  // uid, index

// Fields run in the order the table's braces fill them; resynced defaults to true, so only cases
// that must leave the mark set write false at the end.
struct SyncCase {
    const char* name;
    ConfigOptions config;
    std::vector<std::pair<uint16_t, uint32_t>> templates;  // slot, finger
    std::vector<FeatureSpec> records;
    // When set, installed in the emulated module before the open and cleared straight after it.
    std::optional<fpemu::FaultSwitches> faults;
    std::set<uint16_t> slotsAfter;
    std::set<Key> recordsAfter;
    bool resynced = true;  // the device's mark is cleared
};

// indexSample(n, kOther) names slot n under this serial; with serial binding on (the default) such
// a record is stale and goes, with withBinding(0) it protects slot n.
const auto kOther = serialOf("ANOTHER-MODULE-SERIAL");

// Each with… helper starts from default options and changes one field, so a case states only what
// differs.
ConfigOptions withSync(int sync) {
    ConfigOptions o;
    o.sync = sync;
    return o;
}
ConfigOptions withBinding(int binding) {
    ConfigOptions o;
    o.snBinding = binding;
    return o;
}
ConfigOptions withBios() {
    ConfigOptions o;
    o.biosFingers = "[]";
    return o;
}
// Example: withRange(1, 5) with templates 1, 5 and 20 and a record naming 1 ends with {1, 20}:
// slot 5 lies in the range and nobody names it, so it is deleted; slot 20 lies outside and stays.
ConfigOptions withRange(long long start, long long total) {
    ConfigOptions o;
    o.startId = start;
    o.maxTotal = total;
    return o;
}
// The fault hits only answers to `command`; drop, crc and busy count the answers lost, given a bad
// CRC, or answered busy, and the cases use 1000 to last through the whole open.
fpemu::FaultSwitches commandFault(uint8_t command, unsigned drop, unsigned crc, unsigned busy) {
    fpemu::FaultSwitches f;
    f.onlyCommand = command;
    f.dropAnswers = drop;
    f.corruptCrc = crc;
    f.busyAnswers = busy;
    return f;
}
// Aimed at the index-table command, the module's list of held slots: even listFault(1, 0, 0), one
// lost answer, must delete nothing and leave the mark.
fpemu::FaultSwitches listFault(unsigned drop, unsigned crc, unsigned busy) {
    return commandFault(fpemu::kCmdIndexTable, drop, crc, busy);
}

// Trace of "template without a record": slots 1, 2 and 3 with only (kAlice, 1) naming slot 1 end
// as {1}, and the record stays.
const std::vector<SyncCase> kCases = {
    {"record whose template is gone is removed", {}, {{1, 11}}, {{kAlice, 1, {indexSample(1)}}, {kAlice, 2, {indexSample(2)}}},
     {}, {1}, {{kAlice, 1}}},
    {"template without a record is deleted", {}, {{1, 11}, {2, 12}, {3, 13}}, {{kAlice, 1, {indexSample(1)}}}, {},
     {1}, {{kAlice, 1}}},
    {"every user's records protect their templates", {}, {{1, 11}, {2, 12}, {3, 13}},
     {{kRoot, 0, {indexSample(1)}}, {kAlice, 0, {indexSample(2)}}, {kBob, 4, {indexSample(3)}}}, {}, {1, 2, 3},
     {{kRoot, 0}, {kAlice, 0}, {kBob, 4}}},
    {"directory user keeps template and record", {}, {{1, 11}, {2, 12}},
     {{kAlice, 1, {indexSample(1)}}, {kDirectoryUser, 1, {indexSample(2)}}, {kDirectoryUser, 2, {indexSample(9)}}},
     {}, {1, 2}, {{kAlice, 1}, {kDirectoryUser, 1}, {kDirectoryUser, 2}}},
    {"system uid is neither examined nor unprotected", {}, {{1, 11}, {2, 12}},
     {{kSystemUser, 1, {indexSample(2)}}, {kSystemUser, 2, {indexSample(7)}}}, {}, {2},
     {{kSystemUser, 1}, {kSystemUser, 2}}},
    {"another module's sample is stale with serial binding", {}, {{1, 11}},
     {{kAlice, 1, {indexSample(1, kOther)}}}, {}, {}, {}},
    {"another module's sample counts without serial binding", withBinding(0), {{1, 11}},
     {{kAlice, 1, {indexSample(1, kOther)}}}, {}, {1}, {{kAlice, 1}}},
    {"one of two samples on the module keeps the record", {}, {{1, 11}},
     {{kAlice, 1, {indexSample(9), indexSample(1)}}}, {}, {1}, {{kAlice, 1}}},
    {"unreadable sample: its record stays and no template is reclaimed", {}, {{1, 11}, {2, 12}},
     {{kAlice, 1, {"not base64!"}}, {kBob, 1, {indexSample(1)}}}, {}, {1, 2}, {{kAlice, 1}, {kBob, 1}},
     false},
    {"empty module: the checked users' records go", {}, {}, {{kRoot, 1, {indexSample(1)}}, {kAlice, 1, {indexSample(2)}}},
     {}, {}, {}},
    {"resynchronisation off changes nothing", withSync(0), {{1, 11}, {2, 12}},
     {{kAlice, 1, {indexSample(1)}}, {kAlice, 2, {indexSample(3)}}}, {}, {1, 2}, {{kAlice, 1}, {kAlice, 2}}},
    {"BIOS-finger mode keeps every template", withBios(), {{1, 11}, {2, 12}, {3, 13}}, {}, {}, {1, 2, 3}, {}},
    {"templates outside the driver's range are not reclaimed", withRange(1, 5), {{1, 11}, {5, 15}, {20, 20}},
     {{kAlice, 1, {indexSample(1)}}}, {}, {1, 20}, {{kAlice, 1}}},
    {"lost list answers: nothing deleted", {}, {{1, 11}, {3, 13}},
     {{kAlice, 1, {indexSample(1)}}, {kAlice, 2, {indexSample(2)}}}, listFault(1, 0, 0), {1, 3},
     {{kAlice, 1}, {kAlice, 2}}, false},
    {"corrupt list answers: nothing deleted", {}, {{1, 11}, {3, 13}},
     {{kAlice, 1, {indexSample(1)}}, {kAlice, 2, {indexSample(2)}}}, listFault(0, 1000, 0), {1, 3},
     {{kAlice, 1}, {kAlice, 2}}, false},
    {"busy storm on the list: nothing deleted", {}, {{1, 11}, {3, 13}},
     {{kAlice, 1, {indexSample(1)}}, {kAlice, 2, {indexSample(2)}}}, listFault(0, 0, 1000), {1, 3},
     {{kAlice, 1}, {kAlice, 2}}, false},
    {"corrupt answer to a delete: the module's list shows it done", {}, {{1, 11}, {2, 12}},
     {{kAlice, 1, {indexSample(1)}}}, commandFault(fpemu::kCmdDelete, 0, 1000, 0), {1}, {{kAlice, 1}}},
    {"busy storm on a delete: the template stays, the mark stays", {}, {{1, 11}, {2, 12}},
     {{kAlice, 1, {indexSample(1)}}}, commandFault(fpemu::kCmdDelete, 0, 0, 1000), {1, 2}, {{kAlice, 1}}, false},
};

class SyncTest : public OpsEnv, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncTest, StateAfterTheFirstOpen) {
    const SyncCase& c = GetParam();
    // Written first so the open reads this case's options.
    writeConfig(c.config);
    for (const auto& t : c.templates) module.finger.storeTemplate(t.first, t.second);
    for (const auto& r : c.records) putFeature(r.uid, r.index, "finger", r.samples);
    if (c.faults) {
        const fpemu::FaultSwitches f = *c.faults;
        // f is a copy, so the lambda does not depend on the case outliving the call.
        module.emu.withState([&](fpemu::ModuleState& s) { s.faults = f; });
    }

    // The first open runs the reconciliation under test.
    ASSERT_EQ(open(), 0);

    // Faults go before slots() so that the check's own query of the module is not hit by them.
    module.emu.withState([](fpemu::ModuleState& s) { s.faults = fpemu::FaultSwitches(); });
    const auto after = slots();
    EXPECT_EQ(std::set<uint16_t>(after.begin(), after.end()), c.slotsAfter);
    std::set<Key> keys;
    for (const auto& f : features()) keys.insert({f.uid, f.index});
    EXPECT_EQ(keys, c.recordsAfter);
    auto* device = static_cast<FingerDevice*>(dev->dev_priv);
    ASSERT_NE(device, nullptr);
    // resynced states that the mark is cleared, so it is compared with the mark negated.
    EXPECT_EQ(!device->m_needSync.load(), c.resynced);
}

INSTANTIATE_TEST_SUITE_P(Table, SyncTest, ::testing::ValuesIn(kCases),
                         caseName<SyncCase>);

// A database that cannot be read looks empty to the framework's reads: no
// template may be reclaimed on that.
TEST_F(OpsEnv, UnreadableDatabaseReclaimsNothing) {
    SKIP_IF_ABSENT(privateDatabase() ? nullptr : kNoPrivateDatabase);
    module.finger.storeTemplate(1, 11);
    module.finger.storeTemplate(2, 12);
    putFeature(kAlice, 1, "finger", {indexSample(1)});
    {
        // 4096 'x' bytes are no SQLite file, so every framework read fails and looks empty; slot
        // 2, named by no readable record, must still survive and the mark stay set.
        std::ofstream db(kDatabasePath, std::ios::trunc);
        db << std::string(4096, 'x');
    }
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(slots(), (std::vector<uint16_t>{1, 2}));
    EXPECT_TRUE(static_cast<FingerDevice*>(dev->dev_priv)->m_needSync.load());
    std::remove(kDatabasePath);
}

// A second open of a connected device does not resynchronise; the mark set
// by a detach waits for an open that connects the device.
TEST_F(OpsEnv, ReopenDoesNotResynchroniseAndDetachMarksTheDevice) {
    module.finger.storeTemplate(1, 11);
    putFeature(kAlice, 1, "finger", {indexSample(1)});
    ASSERT_EQ(open(), 0);
    auto* device = static_cast<FingerDevice*>(dev->dev_priv);
    EXPECT_FALSE(device->m_needSync.load());

    // Stored after the reconciliation, so no record names slot 2; only a resynchronisation would
    // delete it.
    module.finger.storeTemplate(2, 12);  // nobody names it
    // The close alone leaves the device connected; the detach is what sets the mark checked next.
    ops_close(dev);
    ops_detach(dev);
    EXPECT_TRUE(device->m_needSync.load());
    ASSERT_EQ(open(), 0);
    // The open reuses the same device object, so the mark read below is the one the detach set; it
    // stays set and slot 2 is still held.
    EXPECT_EQ(dev->dev_priv, device);
    EXPECT_TRUE(device->m_needSync.load());
    EXPECT_EQ(slots(), (std::vector<uint16_t>{1, 2}));
}

}  // namespace
}  // namespace opstest
