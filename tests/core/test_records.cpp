// Ownership rules of the C-interface records (run under ASan/LSan: a leak or
// a double free fails the run).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "COSAPI_Records.h"
#include "COSCommon.h"

namespace {

// These are the source bytes for the records. The offset slices used below (kBytes + 1 for 4
// bytes, kBytes + 2 for 3 bytes) all end at the fifth element, so every copy stays inside the
// array.
const uint8_t kBytes[] = {1, 2, 3, 4, 5};

// Each call in the list gets exactly one NULL where a pointer is required, and every one must
// return ARGUMENTBAD instead of crashing. DataBlob_Free is called twice: once with a NULL handle
// pointer, and once with a handle that points at a NULL blob, so both levels are checked.
TEST(Records, NullArgumentsGiveArgumentBad) {
    _COSAPI_FPRecord r{};
    _COSAPI_DATA_BLOB* blob = nullptr;
    const std::vector<uint32_t> results = {
        COSAPI_InitFPRecord(nullptr),
        COSAPI_InitFPRecord_Index(nullptr, 1),
        COSAPI_InitFPRecord_Data(nullptr, kBytes, 1),
        COSAPI_InitFPRecord_Data(&r, nullptr, 1),
        COSAPI_InitFPRecord_Buffer(nullptr, 1),
        COSAPI_FreeFPRecord(nullptr),
        COSAPI_CopyFPRecord(nullptr, &r),
        COSAPI_CopyFPRecord(&r, nullptr),
        COSAPI_NewFPRecord(1, nullptr),
        COSAPI_InitEnrollFPMessage(nullptr),
        COSAPI_FreeEnrollFPMessage(nullptr),
        COSAPI_NewEnrollFPMessage(1, nullptr),
        COSAPI_InitVerifyFPMessage(nullptr),
        COSAPI_FreeVerifyFPMessage(nullptr),
        COSAPI_NewVerifyFPMessage(1, nullptr),
        COSAPI_InitVerifyFPResult(nullptr),
        COSAPI_FreeVerifyFPResult(nullptr),
        COSAPI_NewVerifyFPResult(1, nullptr),
        COSAPI_DataBlob_New(nullptr),
        COSAPI_DataBlob_Set(nullptr, kBytes, 1),
        COSAPI_DataBlob_Clear(nullptr),
        COSAPI_DataBlob_Free(nullptr),
        COSAPI_DataBlob_Free(&blob),
    };
    // The streamed index is the position in the list above, so a failure names the call that broke
    // the rule.
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], COSRet::ARGUMENTBAD) << "call #" << i;
    // The Delete functions accept NULL.
    COSAPI_DeleteFPRecord(nullptr, 3);
    // Deleting a NULL array of count 3 must neither crash nor touch memory; each Delete has no
    // return value to check.
    COSAPI_DeleteEnrollFPMessage(nullptr, 3);
    COSAPI_DeleteVerifyFPMessage(nullptr, 3);
    COSAPI_DeleteVerifyFPResult(nullptr, 3);
}

// Walks one record through every kind. The tests expect kind 0 after Init and Free, 1 for an index
// record and 2 for a data record, and each switch must release any buffer the record owned before.
TEST(Records, RecordKindsAndReplacement) {
    _COSAPI_FPRecord r{};
    ASSERT_EQ(COSAPI_InitFPRecord(&r), 0u);
    EXPECT_EQ(r.kind, 0u);

    // Index, then Data over Index: nothing to release.
    ASSERT_EQ(COSAPI_InitFPRecord_Index(&r, 5), 0u);
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.value.index, 5u);
    // The index record was made from a freshly initialised record, so len is still the 0 left by
    // Init. Compare the Index-over-Data case below, where the old length of 4 survives.
    EXPECT_EQ(r.len, 0u);
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, kBytes, 3), 0u);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(r.len, 3u);
    EXPECT_EQ(memcmp(r.value.data, kBytes, 3), 0);

    // Data over Data releases the old buffer (LSan checks it).
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, kBytes + 1, 4), 0u);
    EXPECT_EQ(r.len, 4u);
    EXPECT_EQ(memcmp(r.value.data, kBytes + 1, 4), 0);

    // A record copied onto itself stays intact.
    ASSERT_EQ(COSAPI_CopyFPRecord(&r, &r), 0u);
    EXPECT_EQ(memcmp(r.value.data, kBytes + 1, 4), 0);

    // Index over Data releases the owned buffer and keeps len.
    ASSERT_EQ(COSAPI_InitFPRecord_Index(&r, 7), 0u);
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.value.index, 7u);
    EXPECT_EQ(r.len, 4u);

    // Buffer of 0 bytes: a data record with an empty buffer.
    ASSERT_EQ(COSAPI_InitFPRecord_Buffer(&r, 0), 0u);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(r.len, 0u);
    // A second Buffer call over the 0-byte data record replaces it with a 16-byte one; only the
    // length is checked here.
    ASSERT_EQ(COSAPI_InitFPRecord_Buffer(&r, 16), 0u);
    EXPECT_EQ(r.len, 16u);

    // Free resets kind, pointer and length together, leaving the record as it was after Init so it
    // can be filled again.
    ASSERT_EQ(COSAPI_FreeFPRecord(&r), 0u);
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.value.data, nullptr);
    EXPECT_EQ(r.len, 0u);
}

TEST(Records, CopyIsIndependentAndInvalidSourceLeavesTargetEmpty) {
    _COSAPI_FPRecord src{}, dst{}, idx{};
    COSAPI_InitFPRecord(&src);
    COSAPI_InitFPRecord(&dst);
    COSAPI_InitFPRecord(&idx);
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&src, kBytes, sizeof(kBytes)), 0u);
    // dst starts as an index record, so the first copy also checks that a data source replaces an
    // index target.
    ASSERT_EQ(COSAPI_InitFPRecord_Index(&dst, 9), 0u);

    ASSERT_EQ(COSAPI_CopyFPRecord(&dst, &src), 0u);
    // Distinct pointers show that the copy made its own buffer. Freeing src next would otherwise
    // leave dst pointing at released memory, which ASan reports.
    ASSERT_NE(dst.value.data, src.value.data);
    COSAPI_FreeFPRecord(&src);  // the copy must survive the source
    ASSERT_EQ(dst.kind, 2u);
    ASSERT_EQ(dst.len, sizeof(kBytes));
    EXPECT_EQ(memcmp(dst.value.data, kBytes, sizeof(kBytes)), 0);

    // Index copy over a data record releases the data; len stays 0.
    ASSERT_EQ(COSAPI_InitFPRecord_Index(&idx, 3), 0u);
    // Copying takes len from the source, so dst drops from 5 to 0 here. InitFPRecord_Index in the
    // previous test instead kept the old length of 4.
    ASSERT_EQ(COSAPI_CopyFPRecord(&dst, &idx), 0u);
    EXPECT_EQ(dst.kind, 1u);
    EXPECT_EQ(dst.value.index, 3u);
    EXPECT_EQ(dst.len, 0u);

    // A record copied onto itself keeps its own value.
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&dst, kBytes, sizeof(kBytes)), 0u);
    ASSERT_EQ(COSAPI_CopyFPRecord(&dst, &dst), 0u);
    ASSERT_EQ(dst.kind, 2u);
    ASSERT_EQ(dst.len, sizeof(kBytes));
    EXPECT_EQ(memcmp(dst.value.data, kBytes, sizeof(kBytes)), 0);
    // Self-copy of an index record is checked separately because such a record owns no buffer.
    ASSERT_EQ(COSAPI_CopyFPRecord(&idx, &idx), 0u);
    EXPECT_EQ(idx.kind, 1u);
    EXPECT_EQ(idx.value.index, 3u);

    // Empty or unknown source kinds: ARGUMENTBAD, target released and empty.
    for (uint32_t kind : {0u, 3u, 7u}) {
        ASSERT_EQ(COSAPI_InitFPRecord_Data(&dst, kBytes, 2), 0u);
        // Value-initialised, so apart from the chosen kind the source has a NULL pointer and
        // length 0.
        _COSAPI_FPRecord bad{};
        bad.kind = kind;
        EXPECT_EQ(COSAPI_CopyFPRecord(&dst, &bad), COSRet::ARGUMENTBAD) << kind;
        EXPECT_EQ(dst.kind, 0u) << kind;
        EXPECT_EQ(dst.value.data, nullptr) << kind;
    }
}

TEST(Records, ArraysAndMessages) {
    _COSAPI_VerifyFPResult* results = nullptr;
    // New zero-initialises every element: all 100 results must start with an empty record and a
    // match value of 0.
    ASSERT_EQ(COSAPI_NewVerifyFPResult(100, &results), 0u);
    for (size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(results[i].record.kind, 0u);
        EXPECT_EQ(results[i].matchValue, 0u);
    }
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&results[42].record, kBytes, 5), 0u);
    results[42].matchValue = 9;
    COSAPI_DeleteVerifyFPResult(results, 100);  // releases the data of [42]

    _COSAPI_FPRecord* records = nullptr;
    // Element 0 stays empty, 1 owns data and 2 is an index, so Delete meets all three kinds in one
    // array.
    ASSERT_EQ(COSAPI_NewFPRecord(3, &records), 0u);
    COSAPI_InitFPRecord_Data(&records[1], kBytes, 2);
    COSAPI_InitFPRecord_Index(&records[2], 4);
    COSAPI_DeleteFPRecord(records, 3);

    _COSAPI_EnrollFPMessage* enroll = nullptr;
    ASSERT_EQ(COSAPI_NewEnrollFPMessage(2, &enroll), 0u);
    EXPECT_EQ(enroll[1].count, 0u);
    // The three flags are ORed so that one check shows all of them are zero.
    EXPECT_EQ(enroll[1].flag1 | enroll[1].flag2 | enroll[1].flag3, 0);
    COSAPI_InitFPRecord_Data(&enroll[0].record, kBytes, 5);
    enroll[0].count = 6;
    enroll[0].flag2 = 1;
    // Free clears one element in place (record, count and flags) but leaves it inside the array,
    // so the later Delete of both elements still runs over it.
    ASSERT_EQ(COSAPI_FreeEnrollFPMessage(&enroll[0]), 0u);
    EXPECT_EQ(enroll[0].record.kind, 0u);
    EXPECT_EQ(enroll[0].count, 0u);
    EXPECT_EQ(enroll[0].flag2, 0);
    // Element 1 is filled only now, so the Delete below must release a buffer owned by an element
    // that was never freed.
    COSAPI_InitFPRecord_Data(&enroll[1].record, kBytes, 5);
    COSAPI_DeleteEnrollFPMessage(enroll, 2);

    // Empty arrays are valid arrays.
    ASSERT_EQ(COSAPI_NewFPRecord(0, &records), 0u);
    EXPECT_NE(records, nullptr);
    COSAPI_DeleteFPRecord(records, 0);
}

TEST(Records, VerifyMessageOwnsOnlyItsEmbeddedRecord) {
    // Mode 2: the list belongs to the caller and must survive Free and Delete.
    _COSAPI_FPRecord* list = nullptr;
    ASSERT_EQ(COSAPI_NewFPRecord(2, &list), 0u);
    COSAPI_InitFPRecord_Data(&list[0], kBytes, 5);
    COSAPI_InitFPRecord_Index(&list[1], 8);

    _COSAPI_VerifyFPMessage* messages = nullptr;
    ASSERT_EQ(COSAPI_NewVerifyFPMessage(2, &messages), 0u);
    messages[0].mode = COSAPI_VERIFY_MODE_LIST;
    messages[0].u.list.records = list;
    messages[0].u.list.count = 2;
    messages[0].param = 3;
    // Free zeroes mode, the list pointer and param, yet list[0] must still hold its 5 bytes
    // afterwards.
    ASSERT_EQ(COSAPI_FreeVerifyFPMessage(&messages[0]), 0u);
    EXPECT_EQ(messages[0].mode, 0u);
    EXPECT_EQ(messages[0].u.list.records, nullptr);
    EXPECT_EQ(messages[0].param, 0u);
    ASSERT_EQ(list[0].kind, 2u);
    EXPECT_EQ(memcmp(list[0].value.data, kBytes, 5), 0);

    // The list is attached again so that the Delete below also meets a list-mode message and has
    // to leave the list alone.
    messages[0].mode = COSAPI_VERIFY_MODE_LIST;
    messages[0].u.list.records = list;
    messages[0].u.list.count = 2;
    // Mode 1: the embedded record is owned and released with the message.
    messages[1].mode = COSAPI_VERIFY_MODE_RECORD;
    COSAPI_InitFPRecord_Data(&messages[1].u.record, kBytes, 4);
    COSAPI_DeleteVerifyFPMessage(messages, 2);

    // Reading list[1] after the messages are deleted would be flagged as a use after free if
    // Delete had released the list.
    EXPECT_EQ(list[1].value.index, 8u);
    // The caller releases the list, including the data owned by list[0].
    COSAPI_DeleteFPRecord(list, 2);
}

TEST(Records, DataBlob) {
    _COSAPI_DATA_BLOB* blob = nullptr;
    ASSERT_EQ(COSAPI_DataBlob_New(&blob), 0u);
    ASSERT_NE(blob, nullptr);
    // New returns an empty blob with NULL data and length 0.
    EXPECT_EQ(blob->data, nullptr);
    EXPECT_EQ(blob->len, 0u);

    ASSERT_EQ(COSAPI_DataBlob_Set(blob, kBytes, 3), 0u);
    EXPECT_EQ(COSAPI_DataBlob_Set(blob, kBytes, 0), COSRet::ARGUMENTBAD);
    EXPECT_EQ(COSAPI_DataBlob_Set(blob, nullptr, 2), COSRet::ARGUMENTBAD);
    ASSERT_EQ(blob->len, 3u);  // old contents kept
    EXPECT_EQ(memcmp(blob->data, kBytes, 3), 0);
    ASSERT_EQ(COSAPI_DataBlob_Set(blob, kBytes + 2, 3), 0u);  // replaces (old released)
    EXPECT_EQ(memcmp(blob->data, kBytes + 2, 3), 0);

    // Clear releases the contents but keeps the blob itself, so Set can fill it again.
    ASSERT_EQ(COSAPI_DataBlob_Clear(blob), 0u);
    EXPECT_EQ(blob->data, nullptr);
    EXPECT_EQ(blob->len, 0u);
    // The blob is refilled before Free, so Free must release both the contents and the blob.
    ASSERT_EQ(COSAPI_DataBlob_Set(blob, kBytes, 5), 0u);

    // Free takes the address of the handle and sets it to NULL. That is why the second Free sees a
    // NULL blob and returns ARGUMENTBAD.
    ASSERT_EQ(COSAPI_DataBlob_Free(&blob), 0u);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(COSAPI_DataBlob_Free(&blob), COSRet::ARGUMENTBAD);
}

}  // namespace
