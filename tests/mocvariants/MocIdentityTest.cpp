// The identity-table class (FPAPI_WBFMOCDataFPModule) against the module
// emulator's identity table, behind the DeviceIo test seam: the entries it
// writes and reads, DATA records in and out, the module without a table,
// and the bounds of the 16-bit table fields.
#include <gtest/gtest.h>

#include "MocRigs.h"

namespace mocrig {

using fpemu::IdentityTable;
using fpemu::TableAccess;
using fpemu::TouchKind;
using fpops::enrollMessage;
using fpops::indexRecord;
using fpops::verifyList;
using fpops::verifyOne;

// Each test gets a fresh DataSeamRig. The emulator's table logs and request history build up
// across calls, so the tests call clearAccesses() right before the step they measure.
class Identity : public ::testing::Test {
protected:
    // Putting the ASSERT in SetUp stops every test before its body runs when connectElement gave
    // no handle.
    void SetUp() override { ASSERT_TRUE(r.ready()); }
    void* dev() { return r.dev(); }
    // This dereferences r.mod.table without a check, so the fixture relies on the UsbMocData
    // family module carrying a table.
    IdentityTable& table() { return *r.mod.table; }
    // Each call takes a new snapshot, so calling reads() again later in a test also sees the
    // accesses made since the last call.
    std::vector<TableAccess> reads() { return table().snapshot().reads; }
    std::vector<TableAccess> writes() { return table().snapshot().writes; }
    // This resets both table logs and the emulator's history and per-command counters, so later
    // writes(), reads() and ran() counts start from zero.
    void clearAccesses() {
        table().with([](fpemu::IdentityTableState& s) {
            s.reads.clear();
            s.writes.clear();
        });
        clearHistory(r.mod.emu);
    }
    // Enrols `slot` to completion; the poll's out record as given.
    uint32_t enrol(size_t slot, _COSAPI_FPRecord* out) {
        // Starts an enrolment of `slot` and expects the module to accept the start (result 0).
        const _COSAPI_EnrollFPMessage m = enrollMessage(slot, 1);
        EXPECT_EQ(r.fp.enrollFP(dev(), nullptr, &m), 0u);
        // The setting is changed before the touch is queued, so it applies to that single good
        // touch.
        r.mod.finger.editSettings([](fpemu::FingerSettings& s) { s.reportFinalGoodTouch = false; });
        r.mod.finger.queueTouch(TouchKind::Good);
        return r.fp.getEnrollFPState(dev(), nullptr, nullptr, out);
    }
    // Builds seed, seed+3, seed+6 and so on, wrapped to a byte. For example, seed 0x10 gives 0x10,
    // 0x13, …, and byte 31 is 0x10+93 = 0x6D.
    static Bytes identity(uint8_t seed) {
        Bytes id(32);
        for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + 3 * i);
        return id;
    }
    // This is the DATA record form the tests expect: the slot as two big-endian bytes, then the
    // identity. Slot 5 gives 00 05, and slot 0x0102 gives 01 02.
    static Bytes dataBytes(uint16_t slot, const Bytes& id) {
        Bytes b = {static_cast<uint8_t>(slot >> 8), static_cast<uint8_t>(slot & 0xFF)};
        b.insert(b.end(), id.begin(), id.end());
        return b;
    }
    DataSeamRig r;
};

TEST_F(Identity, CompletedEnrolmentWritesTheSlotsEntryOnEveryCompletingPoll) {
    clearAccesses();
    _COSAPI_FPRecord out{};
    COSAPI_InitFPRecord(&out);
    out.kind = COSAPI_FPDATA_DATA;  // the caller asks for a DATA record
    ASSERT_EQ(enrol(5, &out), 0u);
    const auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    // Entries are 64 bytes each, so slot 5 sits at 5 × 0x40 = 0x0140.
    EXPECT_EQ(w[0].offset, 0x0140);
    EXPECT_EQ(w[0].length, 0x0040);
    ASSERT_EQ(w[0].data.size(), 64u);
    // The entry header is the slot (00 05) followed by the identity length (00 20, which is 32).
    EXPECT_EQ(Bytes(w[0].data.begin(), w[0].data.begin() + 4), (Bytes{0x00, 0x05, 0x00, 0x20}));
    const Bytes id(w[0].data.begin() + 4, w[0].data.begin() + 36);
    // 4 header bytes + 32 identity bytes + 28 zero bytes fill the 64-byte entry.
    EXPECT_EQ(Bytes(w[0].data.begin() + 36, w[0].data.end()), Bytes(28, 0x00));
    EXPECT_NE(id, Bytes(32, 0x00));
    // The entry's block is read once, at the same offset and length, before the write.
    ASSERT_EQ(reads().size(), 1u);  // the block is read before it is written
    EXPECT_EQ(reads()[0].offset, 0x0140);
    EXPECT_EQ(reads()[0].length, 0x0040);
    // The caller's DATA record holds only the slot and the identity, not the whole 64-byte table
    // entry.
    EXPECT_EQ(bytesOf(out), dataBytes(5, id));

    // The next poll that reports completion writes the same entry again.
    _COSAPI_FPRecord idx = indexRecord(0);
    EXPECT_EQ(r.fp.getEnrollFPState(dev(), nullptr, nullptr, &idx), 0u);
    EXPECT_EQ(idx.kind, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(idx.value.index, 5u);
    ASSERT_EQ(writes().size(), 2u);
    // The repeated write carries the same bytes, so the identity is not made afresh on each
    // completing poll.
    EXPECT_EQ(writes()[1].data, w[0].data);

    // A new enrolment of the slot gets another identity.
    _COSAPI_FPRecord again{};
    COSAPI_InitFPRecord(&again);
    again.kind = COSAPI_FPDATA_DATA;
    ASSERT_EQ(enrol(5, &again), 0u);
    EXPECT_NE(bytesOf(again), bytesOf(out));
    COSAPI_FreeFPRecord(&out);
    COSAPI_FreeFPRecord(&again);
}

// Entry 0 is preset, and a one-shot completion answer to the state poll is scripted with no
// enrolment started beforehand.
TEST_F(Identity, CompletionBeforeAnyAcceptedStartWritesNothing) {
    table().setEntry(0, IdentityTable::makeEntry(0, identity(0x44)));
    script(r.mod.emu, 0xF1, 0xE1);
    clearAccesses();
    // The sentinel 0xDEAD shows the poll overwrites the index, here with 0.
    _COSAPI_FPRecord out = indexRecord(0xDEAD);
    EXPECT_EQ(r.fp.getEnrollFPState(dev(), nullptr, nullptr, &out), 0u);
    EXPECT_EQ(out.value.index, 0u);
    EXPECT_TRUE(writes().empty());
    // The preset entry survives unchanged.
    EXPECT_EQ(table().entry(0), IdentityTable::makeEntry(0, identity(0x44)));
}

TEST_F(Identity, ModuleWithoutATableReportsTheMadeUpIdentity) {
    // With no table present, the identity reported is 32 bytes of 0x33. Command 0xA5, the table
    // write on this family as the Profiles test shows, never runs.
    table().with([](fpemu::IdentityTableState& s) { s.present = false; });
    _COSAPI_FPRecord out{};
    COSAPI_InitFPRecord(&out);
    out.kind = COSAPI_FPDATA_DATA;
    ASSERT_EQ(enrol(5, &out), 0u);
    EXPECT_EQ(bytesOf(out), dataBytes(5, Bytes(32, 0x33)));
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(ran(r.mod.emu, 0xA5), 0u);

    // Listing, verification results and comparisons go on with it.
    _COSAPI_FPRecord recs[4]{};
    for (auto& x : recs) COSAPI_InitFPRecord(&x);
    recs[0].kind = COSAPI_FPDATA_DATA;
    // Setting recs[0].kind to DATA selects the DATA form for the whole list. n goes in as the
    // capacity and comes out as the count.
    size_t n = 4;
    ASSERT_EQ(r.fp.getFPList(dev(), nullptr, recs, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(bytesOf(recs[0]), dataBytes(5, Bytes(32, 0x33)));
    const _COSAPI_FPRecord five = indexRecord(5);
    // An INDEX record and a DATA record of the same slot compare equal (0).
    EXPECT_EQ(r.fp.isFPRecordsEqual(dev(), nullptr, &five, &recs[0]), 0u);
    COSAPI_FreeFPRecord(&out);
    COSAPI_FreeFPRecord(&recs[0]);
}

TEST_F(Identity, ListOfDataRecordsReadsOneBlockAndRepairsForeignEntries) {
    const Bytes id1 = identity(0x10);
    table().setEntry(1, IdentityTable::makeEntry(1, id1));
    // Entry 3 names slot 7, so it belongs to another slot. Templates exist only in slots 1 and 3.
    table().setEntry(3, IdentityTable::makeEntry(7, identity(0x70)));  // names slot 7
    r.mod.finger.storeTemplate(1, 21);
    r.mod.finger.storeTemplate(3, 23);
    clearAccesses();

    _COSAPI_FPRecord recs[4]{};
    for (auto& x : recs) COSAPI_InitFPRecord(&x);
    recs[0].kind = COSAPI_FPDATA_DATA;
    size_t n = 4;
    ASSERT_EQ(r.fp.getFPList(dev(), nullptr, recs, &n), 0u);
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(reads().size(), 1u);
    // Offset 0x40 is slot 1. Length 0xC0 is three 64-byte entries covering slots 1 to 3, empty
    // slot 2 included.
    EXPECT_EQ(reads()[0].offset, 0x0040);
    EXPECT_EQ(reads()[0].length, 0x00C0);
    EXPECT_EQ(bytesOf(recs[0]), dataBytes(1, id1));
    // The foreign entry is reported with the 0x33 identity instead of entry 3's contents.
    EXPECT_EQ(bytesOf(recs[1]), dataBytes(3, Bytes(32, 0x33)));
    EXPECT_EQ(table().entry(3), IdentityTable::makeEntry(7, identity(0x70)));  // the module's table is not corrected
    for (auto& x : recs) COSAPI_FreeFPRecord(&x);

    // Kind 1 asked for: INDEX records, no table read.
    clearAccesses();
    _COSAPI_FPRecord idx[4]{};
    for (auto& x : idx) COSAPI_InitFPRecord(&x);
    idx[0].kind = COSAPI_FPDATA_INDEX;
    n = 4;
    ASSERT_EQ(r.fp.getFPList(dev(), nullptr, idx, &n), 0u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(idx[1].kind, static_cast<uint32_t>(COSAPI_FPDATA_INDEX));
    EXPECT_EQ(idx[1].value.index, 3u);
    // 0xA6 is the table read (see ShortTableAnswersAreRefused). An INDEX list never runs it.
    EXPECT_EQ(ran(r.mod.emu, 0xA6), 0u);
}

TEST_F(Identity, ReadOfSlotsNineTwoFiveIsOneSortedBlock) {
    for (uint16_t s : {2, 5, 9}) table().setEntry(s, IdentityTable::makeEntry(s, identity(static_cast<uint8_t>(s))));
    clearAccesses();
    std::vector<size_t> slots = {9, 2, 5};
    std::vector<_UUIDRecord> entries;
    ASSERT_EQ(r.fp.readUUIDRecords(dev(), nullptr, slots, entries), 0u);
    EXPECT_EQ(slots, (std::vector<size_t>{2, 5, 9}));
    ASSERT_EQ(reads().size(), 1u);
    // The block starts at slot 2 (2 × 0x40 = 0x80) and spans slots 2 to 9: 8 × 64 = 512 = 0x200.
    EXPECT_EQ(reads()[0].offset, 0x0080);
    EXPECT_EQ(reads()[0].length, 0x0200);
    ASSERT_EQ(entries.size(), 3u);
    const size_t want[] = {2, 5, 9};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(FPAPI_WBFMOCDataFPModule::entrySlot(entries[k]), want[k]);
        EXPECT_EQ(Bytes(entries[k].id, entries[k].id + 32), identity(static_cast<uint8_t>(want[k])));
    }
}

TEST_F(Identity, VerifyDeleteAndCompareTakeDataRecords) {
    const Bytes id2 = identity(0x22);
    table().setEntry(2, IdentityTable::makeEntry(2, id2));
    r.mod.finger.storeTemplate(2, 42);
    r.mod.finger.storeTemplate(9, 49);
    _COSAPI_FPRecord d2 = dataRecord(dataBytes(2, id2));

    // Mode 1 sends the slot of the record's first two bytes.
    clearAccesses();
    // Mode 1 sends command 0x32 with the record's slot (00 02) followed by 0x0102, the value given
    // to verifyOne, as big-endian bytes.
    _COSAPI_VerifyFPMessage one = verifyOne(0, 0x0102);
    one.u.record = d2;
    ASSERT_EQ(r.fp.verifyFP(dev(), nullptr, &one), 0u);
    ASSERT_EQ(history(r.mod.emu).size(), 1u);
    EXPECT_EQ(history(r.mod.emu)[0].cmd, 0x32);
    EXPECT_EQ(history(r.mod.emu)[0].data, (Bytes{0x00, 0x02, 0x01, 0x02}));
    // The result comes back as the DATA record of the matched slot.
    r.mod.finger.queueTouch(TouchKind::Good, 42);
    _COSAPI_VerifyFPResult res{};
    COSAPI_InitFPRecord(&res.record);
    res.record.kind = COSAPI_FPDATA_DATA;
    // n goes in as 0 and comes out as the number of results, here 1.
    size_t n = 0;
    ASSERT_EQ(r.fp.getVerifyFPState(dev(), nullptr, nullptr, &res, &n), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(bytesOf(res.record), dataBytes(2, id2));
    COSAPI_FreeFPRecord(&res.record);

    // Mode 2 sends the low byte of each slot; a slot over 255 is refused.
    clearAccesses();
    _COSAPI_FPRecord cands[1] = {d2};
    const _COSAPI_VerifyFPMessage list = verifyList(cands, 1);
    ASSERT_EQ(r.fp.verifyFP(dev(), nullptr, &list), 0u);
    EXPECT_EQ(history(r.mod.emu).back().data, Bytes{0x02});
    // Slot 0x0102 is 258, which does not fit the single byte mode 2 sends per candidate. It is
    // refused before anything is sent.
    _COSAPI_FPRecord big = dataRecord(dataBytes(0x0102, id2));
    _COSAPI_FPRecord bigs[1] = {big};
    const _COSAPI_VerifyFPMessage bigList = verifyList(bigs, 1);
    clearAccesses();
    EXPECT_EQ(r.fp.verifyFP(dev(), nullptr, &bigList), R::ARGUMENTBAD);
    EXPECT_TRUE(history(r.mod.emu).empty());

    // Delete by DATA record: slot 9, the table untouched.
    _COSAPI_FPRecord d9 = dataRecord(dataBytes(9, identity(9)));
    clearAccesses();
    ASSERT_EQ(r.fp.deleteFP(dev(), nullptr, &d9, 1), 0u);
    ASSERT_EQ(history(r.mod.emu).size(), 1u);
    EXPECT_EQ(history(r.mod.emu)[0].cmd, 0x0C);
    // The data is slot 9 followed by 0x0001, both big-endian.
    EXPECT_EQ(history(r.mod.emu)[0].data, (Bytes{0x00, 0x09, 0x00, 0x01}));
    EXPECT_FALSE(r.mod.finger.fingerAt(9).has_value());

    // Comparison of the DATA forms.
    const _COSAPI_FPRecord i2 = indexRecord(2);
    EXPECT_EQ(r.fp.isFPRecordsEqual(dev(), nullptr, &i2, &d2), 0u);
    _COSAPI_FPRecord same = dataRecord(dataBytes(2, id2));
    EXPECT_EQ(r.fp.isFPRecordsEqual(dev(), nullptr, &d2, &same), 0u);
    Bytes other = dataBytes(2, id2);
    // Flipping one bit of the last identity byte makes the records unequal. Comparison of DATA
    // records therefore covers every byte.
    other.back() ^= 1;
    _COSAPI_FPRecord differs = dataRecord(other);
    EXPECT_EQ(r.fp.isFPRecordsEqual(dev(), nullptr, &d2, &differs), R::IN_DATA_INVALID);
    other.pop_back();
    _COSAPI_FPRecord shorter = dataRecord(other);
    // A record one byte shorter is also unequal, so the lengths must match as well.
    EXPECT_EQ(r.fp.isFPRecordsEqual(dev(), nullptr, &d2, &shorter), R::IN_DATA_INVALID);
    // i2 is an INDEX record with nothing to free. The rest were built by dataRecord.
    for (auto* x : {&d2, &big, &d9, &same, &differs, &shorter}) COSAPI_FreeFPRecord(x);
}

TEST_F(Identity, RecordsAndSpansThatDoNotFitAreRefusedUnsent) {
    clearAccesses();
    // A 1-byte record cannot even hold the two slot bytes, and a 63-byte record is also refused.
    // Every call using them fails with ARGUMENTBAD.
    for (size_t len : {size_t(1), size_t(63)}) {
        SCOPED_TRACE(len);
        _COSAPI_FPRecord bad = dataRecord(Bytes(len, 0x01));
        _COSAPI_VerifyFPMessage one = verifyOne(0);
        one.u.record = bad;
        EXPECT_EQ(r.fp.verifyFP(dev(), nullptr, &one), R::ARGUMENTBAD);
        EXPECT_EQ(r.fp.deleteFP(dev(), nullptr, &bad, 1), R::ARGUMENTBAD);
        _UUIDRecord e;
        EXPECT_EQ(FPAPI_WBFMOCDataFPModule::fpRecord2UUID(&bad, e), R::ARGUMENTBAD);
        COSAPI_FreeFPRecord(&bad);
    }
    std::vector<_UUIDRecord> entries;
    // Slot 1024 lies at offset 1024 × 64 = 65536, beyond a 16-bit offset.
    std::vector<size_t> over = {1024};
    EXPECT_EQ(r.fp.readUUIDRecords(dev(), nullptr, over, entries), R::ARGUMENTBAD);
    // Slots 0 to 1023 span 1024 × 64 = 65536 bytes, one more than a 16-bit length holds.
    std::vector<size_t> wide = {0, 1023};  // 65536 bytes
    EXPECT_EQ(r.fp.readUUIDRecords(dev(), nullptr, wide, entries), R::ARGUMENTBAD);
    std::vector<_UUIDRecord> far = {FPAPI_WBFMOCDataFPModule::makeEntry(1024, 32)};
    EXPECT_EQ(r.fp.writeUUIDRecords(dev(), nullptr, far), R::ARGUMENTBAD);
    const _COSAPI_EnrollFPMessage m = enrollMessage(1024, 1);
    EXPECT_EQ(r.fp.enrollFP(dev(), nullptr, &m), R::ARGUMENTBAD);
    // None of the refused calls, the enrolment of slot 1024 included, reached the module.
    EXPECT_TRUE(history(r.mod.emu).empty());

    // An entry with an identity longer than 60 bytes cannot be read.
    Bytes entry = IdentityTable::makeEntry(4, identity(4));
    // Bytes 2 and 3 are the big-endian identity length, so this sets the length to 61.
    entry[3] = 61;
    table().setEntry(4, entry);
    std::vector<size_t> four = {4};
    EXPECT_EQ(r.fp.readUUIDRecords(dev(), nullptr, four, entries), R::RECEIVE_DATA_INVALID);
    // When the read fails, entries is left empty.
    EXPECT_TRUE(entries.empty());
}

TEST_F(Identity, ShortTableAnswersAreRefused) {
    // The table read answers with 63 bytes, one short of a 64-byte entry.
    script(r.mod.emu, 0xA6, 0x00, Bytes(63, 0));
    std::vector<size_t> one = {1};
    std::vector<_UUIDRecord> entries;
    EXPECT_EQ(r.fp.readUUIDRecords(dev(), nullptr, one, entries), R::IN_DATA_INVALID);
    script(r.mod.emu, 0xA6, 0x00, Bytes(63, 0));
    std::vector<_UUIDRecord> w = {FPAPI_WBFMOCDataFPModule::makeEntry(1, 32)};
    // clearHistory leaves s.scripted alone, so the scripted short answer still serves the read the
    // write does first.
    clearHistory(r.mod.emu);
    EXPECT_EQ(r.fp.writeUUIDRecords(dev(), nullptr, w), R::IN_DATA_INVALID);
    // Because the read-before-write failed, the write command was never sent.
    EXPECT_EQ(ran(r.mod.emu, 0xA5), 0u);
}

// ---------------------------------------------------------------------------
// The family profiles: one byte, the family's meaning.

TEST(Profiles, EachFamilyServesTheBytesAsItMeansThem) {
    fpemu::FamilyModule serial(ModuleFamily::SerialMoc), data(ModuleFamily::UsbMocData), usb(ModuleFamily::UsbMoc),
        qfort(ModuleFamily::QFortMoc), hid(ModuleFamily::HidMoc);
    EXPECT_EQ(serial.profile, "serial-moc");
    EXPECT_TRUE(serial.emu.hasCommand(0xA5) && data.emu.hasCommand(0xA5) && usb.emu.hasCommand(0xA5));
    EXPECT_FALSE(qfort.emu.hasCommand(0xA5) || hid.emu.hasCommand(0xA5));
    EXPECT_TRUE(qfort.emu.hasCommand(0x46) && qfort.emu.hasCommand(0x47) && serial.emu.hasCommand(0x47));
    EXPECT_FALSE(usb.emu.hasCommand(0x47) || data.emu.hasCommand(0x47) || hid.emu.hasCommand(0x46));
    EXPECT_TRUE(data.emu.hasCommand(0xA6));
    EXPECT_FALSE(serial.emu.hasCommand(0xA6));

    // A5: line calibration on the serial module, a table write on the data module.
    Bytes pattern(200);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = i % 2 == 0 ? 0x55 : 0xAA;
    // This builds the family's profile over the module's own objects and calls its 0xA5 handler
    // directly with a fresh ModuleState, without any transport. It returns the reply status.
    const auto callA5 = [](fpemu::FamilyModule& m, const Bytes& d) {
        fpemu::GroupObjects o;
        o.finger = &m.finger;
        o.mgmt = m.mgmt;
        o.table = m.table;
        fpemu::CommandProfile p = fpemu::familyProfile(m.family, o);
        fpemu::ModuleState s;
        fpemu::Request q;
        q.cmd = 0xA5;
        q.data = d;
        return p.table.at(0xA5)(s, q).status;
    };
    EXPECT_EQ(callA5(serial, pattern), 0x00);
    EXPECT_EQ(serial.mgmt->snapshot().lineCalibrations, 1u);
    // The table write is offset 0x0040 and length 0x0040 (slot 1's entry), followed by the 64-byte
    // entry.
    Bytes write = {0x00, 0x40, 0x00, 0x40};
    const Bytes entry = IdentityTable::makeEntry(1, Bytes(32, 0x77));
    write.insert(write.end(), entry.begin(), entry.end());
    EXPECT_EQ(callA5(data, write), 0x00);
    EXPECT_EQ(data.table->entry(1), entry);
    // The data module's A5 did not count as a calibration.
    EXPECT_EQ(data.mgmt->snapshot().lineCalibrations, 0u);
    // The same pattern is no table write.
    EXPECT_NE(callA5(data, pattern), 0x00);
}

}  // namespace mocrig
