// Feature samples byte by byte, their decoding checks, and the password-file
// reader of the clean-up.
#include <cstring>
#include <fstream>

#include "COSCommon.h"
#include "FingerDevice.h"
#include "OpsTestEnv.h"
#include "vxbio_db.h"
#include "vxbio_ops.h"

namespace opstest {
namespace {

namespace R = COSRet;

// Each test opens the device first, so dev_priv holds the FingerDevice whose COS version bytes
// every expected sample embeds.
class DbRecordTest : public OpsEnv {
protected:
    void SetUp() override {
        OpsEnv::SetUp();
        ASSERT_EQ(open(), 0);
        ASSERT_NE(dev->dev_priv, nullptr);
        // Only four version bytes are kept; packSample takes them as an array, so expected samples
        // match what the opened module reports.
        std::memcpy(version.data(), device()->getDevInfo()->pbCOSVersion, 4);
    }
    FingerDevice* device() { return static_cast<FingerDevice*>(dev->dev_priv); }
    // Converts the record with vxbio_record_2_storage and returns every byte of the storage
    // struct, unused data area included, so comparisons also catch stray bytes; the return code
    // comes back through rc.
    Bytes storageBytes(const _COSAPI_FPRecord& r, uint32_t* rc) {
        // Heap allocation, since the struct holds a data area of at least 30720 bytes.
        std::unique_ptr<_vxbio_finger_storage> s(new _vxbio_finger_storage);
        *rc = vxbio_record_2_storage(dev, &r, s.get());
        const uint8_t* p = reinterpret_cast<const uint8_t*>(s.get());
        return Bytes(p, p + sizeof(*s));
    }
    std::array<uint8_t, 4> version{};
};

// Index 0x102 should be stored as the four bytes 00 00 01 02 under record kind 1.
TEST_F(DbRecordTest, IndexRecordIsPackedBigEndianWithLengthFour) {
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord(&r);
    COSAPI_InitFPRecord_Index(&r, 0x102);
    uint32_t rc = 1;
    Bytes got = storageBytes(r, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(got, packSample(1, {0x00, 0x00, 0x01, 0x02}, kSerial, version));
    // Byte 41 is the low byte of the length field, so 4 here is the index length.
    EXPECT_EQ(got[41], 4);
}

// 30720 bytes exactly fill the data area under record kind 2; at 30721 both conversions fail with
// DATA_LEN_ERROR.
TEST_F(DbRecordTest, TemplateDataFillsTheWholeDataAreaAndOneByteMoreIsRefused) {
    Bytes tmpl(30720);
    // Byte i holds (i*7+3) mod 256, for example 3, 10, 17, so any shifted or dropped byte changes
    // the comparison.
    for (size_t i = 0; i < tmpl.size(); ++i) tmpl[i] = static_cast<uint8_t>(i * 7 + 3);
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord(&r);
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, tmpl.data(), tmpl.size()), 0u);
    uint32_t rc = 1;
    EXPECT_EQ(storageBytes(r, &rc), packSample(2, tmpl, kSerial, version));
    EXPECT_EQ(rc, 0u);

    Bytes big(30721, 0x5A);
    ASSERT_EQ(COSAPI_InitFPRecord_Data(&r, big.data(), big.size()), 0u);
    storageBytes(r, &rc);
    EXPECT_EQ(rc, static_cast<uint32_t>(R::DATA_LEN_ERROR));
    // Preset to a non-null value so the test shows that the failing call resets the node to
    // nullptr.
    feature_info* node = reinterpret_cast<feature_info*>(1);
    EXPECT_EQ(vxbio_record_2_feature_info(dev, 0, 1, "x", &r, &node), static_cast<uint32_t>(R::DATA_LEN_ERROR));
    EXPECT_EQ(node, nullptr);
    COSAPI_FreeFPRecord(&r);
}

TEST_F(DbRecordTest, FeatureNodeCarriesOneSampleNumberedOneWithTheRecordsBase64) {
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord(&r);
    COSAPI_InitFPRecord_Index(&r, 7);
    feature_info* node = nullptr;
    ASSERT_EQ(vxbio_record_2_feature_info(dev, 5000, 3, "finger one", &r, &node), 0u);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->uid, 5000);
    EXPECT_EQ(node->index, 3);
    EXPECT_STREQ(node->index_name, "finger one");
    EXPECT_STREQ(node->driver, kDriverName);
    ASSERT_NE(node->sample, nullptr);
    EXPECT_EQ(node->sample->no, 1);
    EXPECT_EQ(node->sample->next, nullptr);
    // 41020 characters are 10255 base64 quads, the whole storage struct encoded.
    EXPECT_EQ(std::strlen(node->sample->data), 41020u);
    EXPECT_EQ(std::string(node->sample->data), base64(packSample(1, indexData(7), kSerial, version)));
    bio_sto_free_feature_info_list(node);
}

TEST_F(DbRecordTest, NullArgumentsAreRefused) {
    _COSAPI_FPRecord r{};
    COSAPI_InitFPRecord_Index(&r, 1);
    feature_info* node = nullptr;
    EXPECT_EQ(vxbio_record_2_feature_info(dev, 0, 1, nullptr, &r, &node), static_cast<uint32_t>(R::ARGUMENTBAD));
    EXPECT_EQ(vxbio_record_2_feature_info(dev, 0, 1, "n", nullptr, &node), static_cast<uint32_t>(R::ARGUMENTBAD));
    EXPECT_EQ(vxbio_db_write(dev, 0, 1, nullptr, &r), static_cast<uint32_t>(R::ARGUMENTBAD));
    // A zero-initialised device has no private data, and each call checked with it returns
    // ARGUMENTBAD.
    bio_dev empty{};
    EXPECT_EQ(vxbio_db_write(&empty, 0, 1, "n", &r), static_cast<uint32_t>(R::ARGUMENTBAD));
    size_t n = 0;
    EXPECT_EQ(vxbio_db_read_range(&empty, 0, 0, -1, nullptr, &n), static_cast<uint32_t>(R::ARGUMENTBAD));
    EXPECT_EQ(vxbio_db_read_range(dev, 0, 0, -1, nullptr, nullptr), static_cast<uint32_t>(R::ARGUMENTBAD));
}

// One text for vxbio_sample_2_storage and whether it must decode successfully.
struct DecodeCase {
    const char* what;
    std::string text;
    bool ok;
};

TEST_F(DbRecordTest, StoredSamplesAreCheckedBeforeUse) {
    Bytes longLength = packSample(1, indexData(3), kSerial);
    // The length field reads low byte first, so 0x01 then 0x78 gives 0x7801 = 30721, one byte past
    // the data area.
    longLength[41] = 0x01;  // 30721
    longLength[42] = 0x78;
    // Index samples need four bytes; this one has three.
    Bytes shortIndex = packSample(1, {0, 0, 3}, kSerial);
    // Kinds 1 and 2 are the ones these tests use; 7 must be refused.
    Bytes otherKind = packSample(7, indexData(3), kSerial);
    Bytes oversize = packSample(1, indexData(3), kSerial);
    // Three extra zero bytes make the decoded text longer than one storage struct.
    oversize.resize(oversize.size() + 3, 0);
    const DecodeCase cases[] = {
        {"valid index sample", indexSample(3), true},
        {"empty text", "", false},
        {"not whole quads", indexSample(3).substr(1), false},
        {"outside the alphabet", std::string(40, '!'), false},
        {"padding inside", "QQ==QUFB", false},
        {"decodes beyond one record", base64(oversize), false},
        {"length field beyond the data area", base64(longLength), false},
        {"index sample shorter than four bytes", base64(shortIndex), false},
        {"unknown record kind", base64(otherKind), false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<_vxbio_finger_storage> s(new _vxbio_finger_storage);
        const uint32_t rc = vxbio_sample_2_storage(c.text.c_str(), s.get());
        EXPECT_EQ(rc == 0, c.ok) << c.what << " rc=0x" << std::hex << rc;
        if (c.ok) {
            EXPECT_EQ(s->dataType, 1);
            const uint32_t length = s->dataLength;  // packed field: copied before binding
            EXPECT_EQ(length, 4u);
            EXPECT_EQ(std::memcmp(s->data, indexData(3).data(), 4), 0);
        }
    }
}

// --- the password file

class PossibleUidsTest : public ::testing::Test {
protected:
    // Points the reader at the test's own file; TearDown passes nullptr so later tests do not read
    // this path.
    void SetUp() override { vxbio_db_set_passwd_path(path.c_str()); }
    void TearDown() override { vxbio_db_set_passwd_path(nullptr); }
    // Writes text to the file and uses the two-call pattern: a null buffer returns the count, then
    // a buffer one slot larger, filled with -7, is filled; that last slot shows whether the call
    // wrote past the count.
    std::vector<int> read(const std::string& text, uint32_t* rc) {
        std::ofstream(path, std::ios::binary) << text;
        size_t n = 0;
        *rc = vxbio_get_possible_uids(nullptr, &n);
        if (*rc != 0) return {};
        std::vector<int> uids(n + 1, -7);
        size_t room = n;
        *rc = vxbio_get_possible_uids(uids.data(), &room);
        EXPECT_EQ(room, n);
        EXPECT_EQ(uids[n], -7) << "wrote past the count";
        uids.resize(n);
        return uids;
    }
    TempDir tmp{"vxbio-pw"};
    std::string dir = tmp.path;
    std::string path = dir + "/passwd";
};

// Kept: uid 0 and uids of 1000 and above, except 65534; uids 1 and 999 are dropped, and 70000
// shows there is no upper limit below it.
TEST_F(PossibleUidsTest, TakesRootAndUidsFromOneThousandButNobody) {
    uint32_t rc = 1;
    const std::string text =
        "root:x:0:0::/root:/bin/sh\n"
        "daemon:x:1:1::/:/bin/false\n"
        "svc:x:999:999::/:/bin/false\n"
        "u1:x:1000:1000::/home/u1:/bin/sh\n"
        "nobody:x:65534:65534::/:/bin/false\n"
        "u2:x:70000:70000::/home/u2:/bin/sh\n";
    EXPECT_EQ(read(text, &rc), (std::vector<int>{0, 1000, 70000}));
    EXPECT_EQ(rc, 0u);
}

// Only u3 and last survive: the 300-character name and the 3000-character field drop lines whose
// uids are valid, and the final line without a newline is still read.
TEST_F(PossibleUidsTest, MalformedAndOverlongLinesAreSkipped) {
    uint32_t rc = 1;
    const std::string text = "nocolons\n" + std::string(300, 'n') + ":x:1001:1::/:/bin/sh\n" +
                             "longuid:x:" + std::string(70, '1') + ":1::/:/bin/sh\n" +
                             "letters:x:10a1:1::/:/bin/sh\n"
                             "empty:x::1::/:/bin/sh\n"
                             "negative:x:-5:1::/:/bin/sh\n"
                             "huge:x:99999999999999:1::/:/bin/sh\n"
                             "wide:" + std::string(3000, 'w') + ":1002:1::/:/bin/sh\n"
                             "u3:x:1003:1003::/home/u3:/bin/sh\n"
                             "last:x:1004:1004::/:/bin/sh";
    EXPECT_EQ(read(text, &rc), (std::vector<int>{1003, 1004}));
    EXPECT_EQ(rc, 0u);
}

// A line with a NUL byte in it is malformed; the line behind it is read as a
// line of its own.
TEST_F(PossibleUidsTest, ANulByteSkipsItsOwnLineOnly) {
    uint32_t rc = 1;
    // Lengths are given explicitly (28 and 24) so the embedded NUL bytes stay inside the strings.
    const std::string text = std::string("u1:x:1001:1::/:/bin/sh\0junk\n", 28) +
                             "u2:x:1002:1002::/home/u2:/bin/sh\n" +
                             std::string("u3:x:10\0" "03:1::/:/bin/sh\n", 24) +
                             "u4:x:1004:1004::/home/u4:/bin/sh\n";
    EXPECT_EQ(read(text, &rc), (std::vector<int>{1002, 1004}));
    EXPECT_EQ(rc, 0u);
}

// Room for 1 of 2 uids gives BUFFER_TOO_SMALL and sets n to the 2 needed; a null count gives
// ARGUMENTBAD; a missing file gives FILE_NOT_FOUND.
TEST_F(PossibleUidsTest, TwoCallPatternAndErrors) {
    std::ofstream(path) << "root:x:0:0::/:/bin/sh\nu:x:1000:1::/:/bin/sh\n";
    size_t n = 1;
    int uids[2] = {-1, -1};
    EXPECT_EQ(vxbio_get_possible_uids(uids, &n), static_cast<uint32_t>(R::BUFFER_TOO_SMALL));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(vxbio_get_possible_uids(uids, nullptr), static_cast<uint32_t>(R::ARGUMENTBAD));
    vxbio_db_set_passwd_path((dir + "/missing").c_str());
    EXPECT_EQ(vxbio_get_possible_uids(nullptr, &n), static_cast<uint32_t>(R::FILE_NOT_FOUND));
}

}  // namespace
}  // namespace opstest
