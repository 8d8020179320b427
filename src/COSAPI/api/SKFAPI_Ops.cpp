// The SKF command rows: CLA, INS, what goes out and how the answer is read.
#include <cstring>

#include "SKFAPI_Family.h"

namespace SkfOp {

using A = Answer;

// clang-format off
const Row kRows[Count] = {
    // name                     CLA   INS   data   le     Le  answer      bound
    {"getChallenge",            0x80, 0x50, false, true,  8,  A::AtLeast, 8},
    {"setLabel",                0x80, 0x02, true,  false, 0,  A::None,    0},
    {"getDevInfo",              0x80, 0x04, false, true,  0,  A::AtLeast, DEVINFO_LEN},
    {"devAuth",                 0x80, 0x10, true,  false, 0,  A::None,    0},
    {"changeDevAuthKey",        0x84, 0x12, true,  false, 0,  A::None,    0},
    {"changeDevAuthKey_Plain",  0x80, 0x12, true,  false, 0,  A::None,    0},
    {"genRandom",               0x80, 0x50, false, true,  0,  A::Data,    0},
    {"verifyPin",               0x80, 0x18, true,  false, 0,  A::None,    0},
    {"changePin",               0x84, 0x16, true,  false, 0,  A::None,    0},
    {"unlockPin",               0x84, 0x1A, true,  false, 0,  A::None,    0},
    {"getPinInfo",              0x80, 0x14, true,  true,  3,  A::Exact,   3},
    {"clearSecureState",        0x80, 0x1C, true,  false, 0,  A::None,    0},
    {"createApplication",       0x80, 0x20, true,  false, 0,  A::None,    0},
    {"enumApplication",         0x80, 0x22, false, true,  0,  A::Data,    0},
    {"deleteApplication",       0x80, 0x24, true,  false, 0,  A::None,    0},
    {"openApplication",         0x80, 0x26, true,  true,  10, A::Exact,   10},
    {"closeApplication",        0x80, 0x28, true,  false, 0,  A::None,    0},
    {"createFile",              0x80, 0x30, true,  false, 0,  A::None,    0},
    {"deleteFile",              0x80, 0x32, true,  false, 0,  A::None,    0},
    {"enumFiles",               0x80, 0x34, false, true,  0,  A::Data,    0},
    {"getFileInfo",             0x80, 0x36, true,  true,  12, A::Exact,   12},
    {"readFile",                0x80, 0x38, true,  true,  0,  A::Data,    0},
    {"writeFile",               0x80, 0x3A, true,  false, 0,  A::None,    0},
    {"createContainer",         0x80, 0x40, true,  true,  2,  A::AtLeast, 2},
    {"openContainer",           0x80, 0x42, true,  true,  2,  A::AtLeast, 2},
    {"closeContainer",          0x80, 0x44, true,  false, 0,  A::None,    0},
    {"enumContainer",           0x80, 0x46, true,  false, 0,  A::Data,    0},
    {"deleteContainer",         0x80, 0x48, true,  false, 0,  A::None,    0},
    {"getContainerInfo",        0x80, 0x4A, true,  true,  11, A::AtLeast, 11},
    {"importCertificate",       0x80, 0x4C, true,  false, 0,  A::None,    0},
    {"exportCertificate",       0x80, 0x4E, true,  true,  0,  A::AtLeast, 4},
    // Symmetric ciphers, digests and MACs: the answer data are the output,
    // at the device's length.
    {"encryptInit",             0x80, 0xA4, true,  false, 0,  A::None,    0},
    {"encrypt",                 0x80, 0xA6, true,  true,  0,  A::Data,    0},
    {"encryptUpdate",           0x80, 0xA8, true,  false, 0,  A::Data,    0},
    {"encryptFinal",            0x80, 0xAA, true,  false, 0,  A::Data,    0},
    {"decryptInit",             0x80, 0xAC, true,  false, 0,  A::None,    0},
    {"decrypt",                 0x80, 0xAE, true,  false, 0,  A::Data,    0},
    {"decryptUpdate",           0x80, 0xB0, true,  false, 0,  A::Data,    0},
    {"decryptFinal",            0x80, 0xB2, true,  false, 0,  A::Data,    0},
    {"digestInit",              0x80, 0xB4, true,  false, 0,  A::None,    0},
    {"digest",                  0x80, 0xB6, true,  false, 0,  A::Data,    0},
    {"digestUpdate",            0x80, 0xB8, true,  false, 0,  A::None,    0},
    {"digestFinal",             0x80, 0xBA, true,  false, 0,  A::Data,    0},
    {"macInit",                 0x80, 0xBC, true,  false, 0,  A::None,    0},
    {"mac",                     0x80, 0xBE, true,  true,  16, A::Data,    0},
    {"macUpdate",               0x80, 0xC0, true,  false, 0,  A::None,    0},
    {"macFinal",                0x80, 0xC2, true,  true,  16, A::Data,    0},
    // ECC and session keys.
    {"genECCKeyPair",           0x80, 0x70, true,  true,  0,  A::Data,    0},
    {"importECCKeyPair",        0x80, 0x72, true,  false, 0,  A::None,    0},
    {"eccSignData",             0x80, 0x74, true,  true,  0,  A::AtLeast, 4},
    {"eccVerify",               0x80, 0x76, true,  false, 0,  A::None,    0},
    {"eccExportSessionKey",     0x80, 0x78, true,  true,  0,  A::AtLeast, 4},
    {"eccExportSessionKeyEx",   0x80, 0x80, true,  true,  0,  A::AtLeast, 4},
    {"extECCEncrypt",           0x80, 0x7A, true,  true,  0,  A::AtLeast, 4},
    {"extECCDecrypt",           0x80, 0x7C, true,  true,  0,  A::AtLeast, 4},
    {"extECCSign",              0x80, 0x7E, true,  true,  0,  A::Data,    0},
    {"generateAgreementDataWithECC",       0x80, 0x82, true, true, 0, A::AtLeast, 4},
    {"generateAgreementDataAndKeyWithECC", 0x80, 0x84, true, true, 0, A::AtLeast, 4},
    {"generateKeyWithECC",      0x80, 0x86, true,  true,  4,  A::AtLeast, 4},
    {"exportPublicKey",         0x80, 0x88, true,  true,  0,  A::AtLeast, 4},
    {"importSessionKey",        0x80, 0xA0, true,  false, 0,  A::AtLeast, 2},
    {"importSymmKey",           0x80, 0xA2, true,  true,  2,  A::AtLeast, 2},
    {"setSymmKey",              0x80, 0x8C, true,  true,  2,  A::AtLeast, 2},
    {"destroySessionKey",       0x80, 0xC4, true,  true,  0,  A::None,    0},
    // RSA (Le of genExtRSAKey and RSAExportSessionKeyEx given per call).
    {"genExtRSAKey",            0x80, 0x52, true,  true,  0,  A::Data,    0},
    {"genRSAKeyPair",           0x80, 0x54, true,  true,  0,  A::Data,    0},
    {"importRSAKeyPair",        0x80, 0x56, true,  false, 0,  A::None,    0},
    {"RSASignData",             0x80, 0x58, true,  false, 0,  A::Data,    0},
    {"RSAVerify",               0x80, 0x5E, true,  false, 0,  A::None,    0},
    {"RSAExportSessionKey",     0x80, 0x5A, true,  false, 0,  A::AtLeast, 2},
    {"RSAExportSessionKeyEx",   0x80, 0x5C, true,  true,  0,  A::Data,    0},
    {"extRSAPubKeyOperation",   0x80, 0x60, true,  false, 0,  A::Data,    0},
    {"extRSAPriKeyOperation",   0x80, 0x62, true,  false, 0,  A::Data,    0},
};
// clang-format on

uint32_t listOut(const uint8_t* answer, size_t n, uint8_t* out, size_t* ioLen, bool emptyAsZero) {
    // One zero byte with static storage, used as the answer body when an empty answer has to be
    // reported as a single zero byte.
    static const uint8_t kZero = 0;
    // An empty answer is either rejected or, with emptyAsZero set, replaced by one 0x00 byte.
    // Example: n = 0 with emptyAsZero true leaves answer pointing at kZero and n = 1, so the
    // caller receives one byte.
    if (n == 0) {
        // Without emptyAsZero, zero answer bytes count as an invalid reply, and neither out nor
        // *ioLen is touched.
        if (!emptyAsZero) return COSRet::RECEIVE_DATA_INVALID;
        answer = &kZero;
        n = 1;
    }
    // A null out is a size query: *ioLen receives the byte count a second call must provide, and
    // nothing is copied. Every path that reaches here reads or writes *ioLen, so callers must pass
    // a valid ioLen.
    if (out == nullptr) {
        *ioLen = n;
        return COSRet::OK;
    }
    // A buffer shorter than the answer fails with *ioLen left as the caller set it, so this path
    // does not report the needed size; a size query with out null does. Example: n = 12 and *ioLen
    // = 8 returns BUFFER_TOO_SMALL with *ioLen still 8.
    if (*ioLen < n) return COSRet::BUFFER_TOO_SMALL;
    // Exactly n bytes are copied; bytes of out past n keep their previous contents, and *ioLen
    // then drops from the offered size to n.
    std::memcpy(out, answer, n);
    *ioLen = n;
    return COSRet::OK;
}

}  // namespace SkfOp
