// Notify texts the framework shows for the driver's notify ids, and the
// mapping from device-library return codes to notify ids.
#include "vxbio_messages.h"

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>

#include "FingerDevice.h"
#include "vxbio_db_internal.h"
#include "vxbio_ops.h"

namespace {

// Constant texts of ids 1005 to 1050 (index id - 1005); the touch texts
// (1032, 1036 to 1042) are their plain forms.
const char* const kTexts1005[] = {
    "成功",                                     // 1005
    "未知错误",                                 // 1006
    "参数错误",                                 // 1007
    "通信错误",                                 // 1008
    "权限错误",                                 // 1009
    "文件未找到",                               // 1010
    "加载第三方库失败",                         // 1011
    "初始化第三方库失败",                       // 1012
    "缓冲区过小",                               // 1013
    "内存不足",                                 // 1014
    "设备连接失败",                             // 1015
    "互斥量错误",                               // 1016
    "不支持的操作",                             // 1017
    "指令无效",                                 // 1018
    "传入数据无效",                             // 1019
    "设备返回数据无效",                         // 1020
    "注册失败",                                 // 1021
    "设备枚举失败",                             // 1022
    "设备名称过长",                             // 1023
    "设备名称解析失败",                         // 1024
    "设备类型无效",                             // 1025
    "输入缓冲区不足",                           // 1026
    "固件类型不支持",                           // 1027
    "磁盘格式化失败",                           // 1028
    "函数未实现",                               // 1029
    "密码操作错误",                             // 1030
    "操作超时",                                 // 1031
    "请按压传感器",                             // 1032
    "设备忙",                                   // 1033
    "函数无效",                                 // 1034
    "验证指纹失败",                             // 1035
    "按压过短，请稳定放置手指",                 // 1036
    "图像不全，请按压传感器中心区域",           // 1037
    "按压过短，请再次按压",                     // 1038
    "图像不佳，请清洁手指或传感器",             // 1039
    "图像重复过多，请平移手指以更换采集区域",   // 1040
    "请按压传感器",                             // 1041
    "图像重复过多，请平移手指以更换采集区域",   // 1042
    "存储已满",                                 // 1043
    "传感器错误",                               // 1044
    "存储错误",                                 // 1045
    "PIN码验证失败",                            // 1046
    "操作取消",                                 // 1047
    "权限错误",                                 // 1048
    "PIN码已死锁",                              // 1049
    "设备状态错误",                             // 1050
};
static_assert(std::size(kTexts1005) == 1050 - 1005 + 1, "one text per id 1005..1050");

// Ids 1051 to 1090: "BIO_" and the name of codes 0x8000002D to 0x80000054.
const char* const kTexts1051[] = {
    "BIO_DEV_RUN_COMMAND_FAIL", "BIO_DEV_AUTH_FAIL", "BIO_DEV_PIN_CONFIRM_FAIL", "BIO_DEV_CHECKDATA_FAIL",
    "BIO_DEV_DEV_OPERATING", "BIO_DEV_PIN_UNINIT", "BIO_DEV_ALREADY_AVAILABLE", "BIO_DEV_DATA_NOT_FOUND",
    "BIO_DATA_LEN_ERROR", "BIO_BASEAPI_INVALID", "BIO_DEV_TYPE_UNSUPPORT", "BIO_CMD_COMPOSER_INVALID",
    "BIO_DEV_STRUCT_INVALID", "BIO_DEV_P1P2_INVALID", "BIO_DEV_LE_INVALID", "BIO_SM_OBJ_ERROR", "BIO_APP_NOT_OPEN",
    "BIO_APP_EXISTS", "BIO_APP_REOPEN", "BIO_APP_NOT_FOUND", "BIO_SYM_KEY_NOT_FOUND", "BIO_APP_MUTLIOPEN_ERROR",
    "BIO_CONT_NOT_FOUND", "BIO_FILE_EXISTS", "BIO_CONT_KEYPAIR_NOT_FOUND", "BIO_CERT_NOT_FOUND",
    "BIO_DATA_WRITE_ERROR", "BIO_ASYM_VERIFY_ERROR", "BIO_SESSKEY_ALG_INVALID", "BIO_ASYM_ENC_ERROR",
    "BIO_ASYM_DEC_ERROR", "BIO_ASYM_SIG_ERROR", "BIO_HASH_ALG_INVALID", "BIO_NEED_MORE_DATA", "BIO_KEY_NOT_FOUND",
    "BIO_FILE_OFFSET_OVERFLOW", "BIO_KEYAGREE_DATA_GEN_ERROR", "BIO_KEYAGREE_ERROR", "BIO_CON_EXISTS",
    "BIO_FILE_SIZE_OVERFLOW",
};
static_assert(std::size(kTexts1051) == 1090 - 1051 + 1, "one text per id 1051..1090");

const char* const kOpening = "正在打开设备";                            // 1091
const char* const kAlreadyEnrolled = "按压的指纹与已有的指纹模板重复";  // 1094
const char* const kMultiFinger = "检测到多个手指，请只用一根手指按压传感器";  // 1095

// The three texts for an accepted touch during an enrolment.
const char* const kGoodTouch[] = {
    "很好，请继续放下和抬起手指",
    "很好，每次触摸时移动一下你的手指",
    "很好，请继续录入",
};

// The plain text of a touch id, or null when the id is not a touch id.
// Touch ids: 1032, 1036 to 1042, 1092, 1093 and 1095.
const char* touchText(int id)
{
    switch (id) {
    case 1032:
    case 1036:
    case 1037:
    case 1038:
    case 1039:
    case 1040:
    case 1041:
    case 1042:
        return kTexts1005[id - 1005];
    case 1092:
        return kTexts1005[1041 - 1005];
    case 1093:
        return kTexts1005[1037 - 1005];
    case VXBIO_NOTIFY_MULTI_FINGER:
        return kMultiFinger;
    default:
        return nullptr;
    }
}

// Each framework thread gets its own buffer: a text stays valid until the
// same thread asks again, whatever other threads do meanwhile.
thread_local char t_text[512];

// The choice among the "good touch" texts; a generator of the driver's own,
// so the process-wide rand() sequence is left alone.
unsigned pickGoodTouch()
{
    thread_local std::minstd_rand engine{std::random_device{}()};
    return static_cast<unsigned>(engine() % std::size(kGoodTouch));
}

}  // namespace

int VXBio_Util_GetNotifyIdFromCOSRet(int code)
{
    const uint32_t c = static_cast<uint32_t>(code);
    if (c == 0) return 1005;
    if (c == 0x80000009u) return 6;  // framework text: out of memory
    if (c == 0x8000001Au) return 4;  // framework text: time-out
    if (c >= 0x80000002u && c <= 0x80000024u) return 1005 + static_cast<int>(c - 0x80000000u);
    if (c >= 0x80000025u && c <= 0x80000054u) return 1006 + static_cast<int>(c - 0x80000000u);
    if (c == 0x80000055u) return 1092;
    if (c == 0x8000005Eu) return 1093;
    if (c == 0x8000005Fu) return 1042;
    if (c == 0x80000060u) return VXBIO_NOTIFY_MULTI_FINGER;
    return 1006;
}

const char* vxbio_notify_text(int id, bool enrollMode, size_t progress, unsigned choice)
{
    if (id < VXBIO_NOTIFY_FIRST || id > VXBIO_NOTIFY_LAST) return nullptr;
    if (const char* plain = touchText(id)) {
        if (!enrollMode) {
            snprintf(t_text, sizeof(t_text), "%s", plain);
        } else {
            // The touch that completes the enrolment asks for no further one.
            const bool goodTouch = id == 1041 || id == 1092;
            const char* text = !goodTouch        ? plain
                               : progress >= 100 ? kTexts1005[0]
                                                 : kGoodTouch[choice % std::size(kGoodTouch)];
            snprintf(t_text, sizeof(t_text), "%zu%%\n%s", progress, text);
        }
        return t_text;
    }
    if (id <= 1050) return kTexts1005[id - 1005];
    if (id <= 1090) return kTexts1051[id - 1051];
    if (id == 1091) return kOpening;
    if (id == 1094) return kAlreadyEnrolled;
    return nullptr;
}

extern "C" const char* ops_get_notify_mid_mesg(bio_dev* dev)
{
    if (dev == nullptr) return nullptr;
    const DeviceRef device = vxbio::deviceOf(dev);
    const int id = bio_get_notify_mid(dev);
    const bool enrollMode = device && device->isOPEnroll();
    const size_t progress = enrollMode ? device->getEnrollProgress() : 0;
    const unsigned choice = (id == 1041 || id == 1092) && enrollMode ? pickGoodTouch() : 0;
    return vxbio_notify_text(id, enrollMode, progress, choice);
}
