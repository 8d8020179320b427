// Notify ids and texts, and the names of return codes in log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "FingerDevice.h"
#include "vxbio_codes.h"
#include "vxbio_messages.h"
#include "vxbio_ops.h"

namespace {

// Pairs a return code with the notify id it must map to.
struct CodeToId {
    uint32_t code;
    int id;
};

// Several distinct codes map to 1006, including values outside the 0x8000xxxx series such as
// 0x00000001 and 0x7FFFFFFF.
const CodeToId kCodeIds[] = {
    {0x00000000, 1005}, {0x80000001, 1006}, {0x80000002, 1007}, {0x80000003, 1008}, {0x80000008, 1013},
    {0x80000009, 6},    {0x8000000A, 1015}, {0x80000019, 1030}, {0x8000001A, 4},    {0x8000001B, 1032},
    {0x8000001E, 1035}, {0x8000001F, 1036}, {0x80000023, 1040}, {0x80000024, 1041}, {0x80000025, 1043},
    {0x80000029, 1047}, {0x8000002C, 1050}, {0x8000002D, 1051}, {0x80000044, 1074}, {0x80000054, 1090},
    {0x80000055, 1092}, {0x80000056, 1006}, {0x8000005D, 1006}, {0x8000005E, 1093}, {0x8000005F, 1042},
    {0x80000060, 1095}, {0x80000061, 1006}, {0xFFFFFFFF, 1006}, {0x00000001, 1006}, {0x7FFFFFFF, 1006},
};

TEST(NotifyId, FromReturnCode)
{
    // The codes are written unsigned and cast to int, so those from 0x80000000 up arrive negative,
    // as the function receives them.
    for (const auto& c : kCodeIds)
        EXPECT_EQ(VXBio_Util_GetNotifyIdFromCOSRet(static_cast<int>(c.code)), c.id) << std::hex << c.code;
}

struct IdText {
    int id;
    const char* text;
};

// Ids whose text is fixed: neither the enrolment flag nor the progress changes it. Some of these
// texts are symbol-like names rather than prose.
const IdText kConstantTexts[] = {
    {1005, "成功"},
    {1006, "未知错误"},
    {1007, "参数错误"},
    {1008, "通信错误"},
    {1009, "权限错误"},
    {1010, "文件未找到"},
    {1011, "加载第三方库失败"},
    {1012, "初始化第三方库失败"},
    {1013, "缓冲区过小"},
    {1014, "内存不足"},
    {1015, "设备连接失败"},
    {1016, "互斥量错误"},
    {1017, "不支持的操作"},
    {1018, "指令无效"},
    {1019, "传入数据无效"},
    {1020, "设备返回数据无效"},
    {1021, "注册失败"},
    {1022, "设备枚举失败"},
    {1023, "设备名称过长"},
    {1024, "设备名称解析失败"},
    {1025, "设备类型无效"},
    {1026, "输入缓冲区不足"},
    {1027, "固件类型不支持"},
    {1028, "磁盘格式化失败"},
    {1029, "函数未实现"},
    {1030, "密码操作错误"},
    {1031, "操作超时"},
    {1033, "设备忙"},
    {1034, "函数无效"},
    {1035, "验证指纹失败"},
    {1043, "存储已满"},
    {1044, "传感器错误"},
    {1045, "存储错误"},
    {1046, "PIN码验证失败"},
    {1047, "操作取消"},
    {1048, "权限错误"},
    {1049, "PIN码已死锁"},
    {1050, "设备状态错误"},
    {1051, "BIO_DEV_RUN_COMMAND_FAIL"},
    {1058, "BIO_DEV_DATA_NOT_FOUND"},
    {1059, "BIO_DATA_LEN_ERROR"},
    {1065, "BIO_DEV_LE_INVALID"},
    {1066, "BIO_SM_OBJ_ERROR"},
    {1074, "BIO_FILE_EXISTS"},
    {1089, "BIO_CON_EXISTS"},
    {1090, "BIO_FILE_SIZE_OVERFLOW"},
    {1091, "正在打开设备"},
    {1094, "按压的指纹与已有的指纹模板重复"},
};

// The touch ids: their plain text, and their text during an enrolment
// after the progress line.
struct TouchText {
    int id;
    const char* plain;
    const char* enrolling;
};

// In each row the two texts are equal; during enrolment the only difference is the progress prefix
// that the test adds.
const TouchText kTouchTexts[] = {
    {1032, "请按压传感器", "请按压传感器"},
    {1036, "按压过短，请稳定放置手指", "按压过短，请稳定放置手指"},
    {1037, "图像不全，请按压传感器中心区域", "图像不全，请按压传感器中心区域"},
    {1038, "按压过短，请再次按压", "按压过短，请再次按压"},
    {1039, "图像不佳，请清洁手指或传感器", "图像不佳，请清洁手指或传感器"},
    {1040, "图像重复过多，请平移手指以更换采集区域", "图像重复过多，请平移手指以更换采集区域"},
    {1042, "图像重复过多，请平移手指以更换采集区域", "图像重复过多，请平移手指以更换采集区域"},
    {1093, "图像不全，请按压传感器中心区域", "图像不全，请按压传感器中心区域"},
    {1095, "检测到多个手指，请只用一根手指按压传感器", "检测到多个手指，请只用一根手指按压传感器"},
};

// The three texts a good touch chooses between while enrolling, indexed by the choice argument.
const char* const kGood[] = {"很好，请继续放下和抬起手指", "很好，每次触摸时移动一下你的手指", "很好，请继续录入"};

TEST(NotifyText, ConstantTextsIgnoreEnrollMode)
{
    // Both modes, with progress 40, must give the bare text with no percentage.
    for (const auto& t : kConstantTexts) {
        for (bool enrolling : {false, true}) {
            const char* text = vxbio_notify_text(t.id, enrolling, 40, 0);
            ASSERT_NE(text, nullptr) << t.id;
            EXPECT_STREQ(text, t.text) << t.id;
        }
    }
}

// Ids 1051 to 1090, in order.
const char* const kBioNames[] = {
    "BIO_DEV_RUN_COMMAND_FAIL", "BIO_DEV_AUTH_FAIL", "BIO_DEV_PIN_CONFIRM_FAIL", "BIO_DEV_CHECKDATA_FAIL",
    "BIO_DEV_DEV_OPERATING", "BIO_DEV_PIN_UNINIT", "BIO_DEV_ALREADY_AVAILABLE", "BIO_DEV_DATA_NOT_FOUND",
    "BIO_DATA_LEN_ERROR", "BIO_BASEAPI_INVALID", "BIO_DEV_TYPE_UNSUPPORT", "BIO_CMD_COMPOSER_INVALID",
    "BIO_DEV_STRUCT_INVALID", "BIO_DEV_P1P2_INVALID", "BIO_DEV_LE_INVALID", "BIO_SM_OBJ_ERROR",
    "BIO_APP_NOT_OPEN", "BIO_APP_EXISTS", "BIO_APP_REOPEN", "BIO_APP_NOT_FOUND", "BIO_SYM_KEY_NOT_FOUND",
    "BIO_APP_MUTLIOPEN_ERROR", "BIO_CONT_NOT_FOUND", "BIO_FILE_EXISTS", "BIO_CONT_KEYPAIR_NOT_FOUND",
    "BIO_CERT_NOT_FOUND", "BIO_DATA_WRITE_ERROR", "BIO_ASYM_VERIFY_ERROR", "BIO_SESSKEY_ALG_INVALID",
    "BIO_ASYM_ENC_ERROR", "BIO_ASYM_DEC_ERROR", "BIO_ASYM_SIG_ERROR", "BIO_HASH_ALG_INVALID",
    "BIO_NEED_MORE_DATA", "BIO_KEY_NOT_FOUND", "BIO_FILE_OFFSET_OVERFLOW", "BIO_KEYAGREE_DATA_GEN_ERROR",
    "BIO_KEYAGREE_ERROR", "BIO_CON_EXISTS", "BIO_FILE_SIZE_OVERFLOW",
};

TEST(NotifyText, CodeNameTexts)
{
    // The 40 names cover ids 1051 to 1090.
    static_assert(sizeof(kBioNames) / sizeof(kBioNames[0]) == 40, "ids 1051..1090");
    for (int i = 0; i < 40; ++i) {
        EXPECT_STREQ(vxbio_notify_text(1051 + i, false, 0, 0), kBioNames[i]) << 1051 + i;
        // The code that maps to this id names it.
        EXPECT_EQ(VXBio_Util_GetNotifyIdFromCOSRet(static_cast<int>(0x8000002Du + i)), 1051 + i);
    }
}

TEST(NotifyText, IdsWithoutText)
{
    // Ids with no text give null in both modes, including 1004 just below 1005, 1096 just above
    // 1095, and a negative id.
    for (int id : {0, 4, 6, 100, 300, 1004, 1096, 2000, -1})
        for (bool enrolling : {false, true}) EXPECT_EQ(vxbio_notify_text(id, enrolling, 10, 0), nullptr) << id;
}

TEST(NotifyText, TouchTextsPlainAndWithProgress)
{
    for (const auto& t : kTouchTexts) {
        // Outside enrolment the plain text; during enrolment "N%\n" comes before it, with N the
        // progress passed, 0 and 100 included.
        EXPECT_STREQ(vxbio_notify_text(t.id, false, 40, 0), t.plain) << t.id;
        EXPECT_EQ(std::string(vxbio_notify_text(t.id, true, 40, 0)), std::string("40%\n") + t.enrolling) << t.id;
    }
    EXPECT_EQ(std::string(vxbio_notify_text(1036, true, 0, 0)), "0%\n按压过短，请稳定放置手指");
    EXPECT_EQ(std::string(vxbio_notify_text(1032, true, 100, 0)), "100%\n请按压传感器");
}

TEST(NotifyText, GoodTouchChoosesOneOfThree)
{
    // Ids 1041 and 1092 fall back to the plain touch text outside enrolment whatever the choice;
    // while enrolling, choice 0 to 2 picks the matching kGood text.
    for (int id : {1041, 1092}) {
        EXPECT_STREQ(vxbio_notify_text(id, false, 40, 2), "请按压传感器");
        for (unsigned choice = 0; choice < 3; ++choice)
            EXPECT_EQ(std::string(vxbio_notify_text(id, true, 40, choice)), std::string("40%\n") + kGood[choice]);
    }
}

// The touch that completes an enrolment is not followed by a request to go on.
TEST(NotifyText, LastGoodTouchAsksForNoFurtherTouch)
{
    for (int id : {1041, 1092}) {
        for (unsigned choice = 0; choice < 3; ++choice) {
            // At progress 100 every choice gives the success text, while at 99 the good-touch text
            // still asks for more.
            EXPECT_EQ(std::string(vxbio_notify_text(id, true, 100, choice)), "100%\n成功") << id << " " << choice;
            EXPECT_EQ(std::string(vxbio_notify_text(id, true, 99, choice)), std::string("99%\n") + kGood[choice]);
        }
    }
}

// Returned texts live in a buffer per thread: another thread's call gets a different address and
// leaves this thread's text intact, which is read only after that thread has finished.
TEST(NotifyText, BufferIsPerThread)
{
    const char* mine = vxbio_notify_text(1036, false, 0, 0);
    const char* theirs = nullptr;
    std::string theirText;
    std::thread t([&] {
        theirs = vxbio_notify_text(1039, true, 55, 0);
        theirText = theirs;
    });
    t.join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "按压过短，请稳定放置手指");
    EXPECT_EQ(theirText, "55%\n图像不佳，请清洁手指或传感器");
}

// Through the operation-table slot, with a host device record.
class NotifySlot : public ::testing::Test {
protected:
    // A zeroed record, so dev_priv is null unless a test sets it.
    void SetUp() override { m_dev = static_cast<bio_dev*>(calloc(1, sizeof(bio_dev))); }
    void TearDown() override { free(m_dev); }
    bio_dev* m_dev = nullptr;
};

TEST_F(NotifySlot, WithoutDeviceObjectGivesPlainTexts)
{
    // Without a device object the slot gives the plain text even for a good-touch id; an id
    // without text, and the status and result slots, give null.
    EXPECT_EQ(ops_get_notify_mid_mesg(nullptr), nullptr);
    bio_set_notify_abs_mid(m_dev, 1041);
    EXPECT_STREQ(ops_get_notify_mid_mesg(m_dev), "请按压传感器");
    bio_set_notify_abs_mid(m_dev, 1093);
    EXPECT_STREQ(ops_get_notify_mid_mesg(m_dev), "图像不全，请按压传感器中心区域");
    bio_set_notify_abs_mid(m_dev, 6);
    EXPECT_EQ(ops_get_notify_mid_mesg(m_dev), nullptr);
    EXPECT_EQ(ops_get_dev_status_mesg(m_dev), nullptr);
    EXPECT_EQ(ops_get_ops_result_mesg(m_dev), nullptr);
    EXPECT_EQ(ops_get_dev_status_mesg(nullptr), nullptr);
    EXPECT_EQ(ops_get_ops_result_mesg(nullptr), nullptr);
}

// With a FingerDevice in dev_priv in enrolment mode, the slot adds m_enrollProgress and picks
// among the three good texts. The choice must not use rand: the seed is set, the first value
// noted, the seed set again, and after 200 calls rand must still return the noted value. The 200
// calls are expected to reach all three texts.
TEST_F(NotifySlot, EnrollingDeviceGivesProgressAndLeavesRandAlone)
{
    // A zero-initialised element is enough to construct the device, which this test never opens.
    _COSAPI_ENUM_ELEMENT element{};
    FingerDevice device(&element);
    m_dev->dev_priv = &device;
    bio_set_notify_abs_mid(m_dev, 1041);
    EXPECT_STREQ(ops_get_notify_mid_mesg(m_dev), "请按压传感器");

    device.m_opEnroll = true;
    device.m_enrollProgress = 40;
    srand(1234);
    const int expected = rand();
    srand(1234);
    bool seen[3] = {false, false, false};
    for (int i = 0; i < 200; ++i) {
        const std::string text = ops_get_notify_mid_mesg(m_dev);
        int which = -1;
        for (int k = 0; k < 3; ++k)
            if (text == std::string("40%\n") + kGood[k]) which = k;
        ASSERT_GE(which, 0) << text;
        seen[which] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
    EXPECT_EQ(rand(), expected);  // the process-wide sequence is untouched

    bio_set_notify_abs_mid(m_dev, 1039);
    EXPECT_STREQ(ops_get_notify_mid_mesg(m_dev), "40%\n图像不佳，请清洁手指或传感器");
    // Cleared before the local device goes out of scope, so the record never points at a destroyed
    // object.
    m_dev->dev_priv = nullptr;
}

struct CodeName {
    uint32_t code;
    const char* name;
};

// Names logged for return codes; codes without a name give "unknown error type", and this includes
// some that do have notify ids, such as 0x80000044.
const CodeName kNames[] = {
    {0x00000000, "OK"},
    {0x80000001, "UNKOWN"},
    {0x80000002, "ARGUMENTBAD"},
    {0x80000006, "3RD_LIB_LOAD_FAIL"},
    {0x80000009, "HOST_MEMORY"},
    {0x8000000E, "IN_DATA_INVALID"},
    {0x8000001A, "DEV_TIMEOUT"},
    {0x8000001B, "DEV_WAITING"},
    {0x80000024, "DEV_FP_GOOD_FINGER"},
    {0x80000025, "DEV_STORAGE_FULL"},
    {0x80000029, "DEV_OP_CANCEL"},
    {0x80000034, "DEV_DATA_NOT_FOUND"},
    {0x80000035, "DATA_LEN_ERROR"},
    {0x8000003B, "DEV_LE_INVALID"},
    {0x8000003C, "unknown error type"},
    {0x80000044, "unknown error type"},
    {0x80000054, "unknown error type"},
    {0x80000055, "DEV_FP_WAIT_FINGEROFF"},
    {0x80000056, "unknown error type"},
    {0x8000005E, "DEV_FP_NOT_FULL_FINGER_ACCEPT"},
    {0x8000005F, "DEV_FP_SIMILAR"},
    {0x80000060, "DEV_FP_MULTI_FINGER"},
    {0x80000061, "unknown error type"},
    {0x00000001, "unknown error type"},
    {0xFFFFFFFF, "unknown error type"},
};

TEST(CodeNames, Table)
{
    // Cast as above, so codes from 0x80000000 up are passed as negative values.
    for (const auto& c : kNames) EXPECT_STREQ(VXBio_Util_GetCOSAPIRetString(static_cast<int>(c.code)), c.name) << std::hex << c.code;
}

}  // namespace
