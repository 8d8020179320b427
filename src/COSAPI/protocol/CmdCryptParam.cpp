/*
 * Keeps the record's key and IV in fixed arrays and sees to it that old bytes never linger. The
 * destructor and clearKey cleanse the arrays with OPENSSL_cleanse, and setSymmKey overwrites each
 * value through store, which wipes the tail past the new bytes.
 */
#include "CmdCryptParam.h"

#include <openssl/crypto.h>

#include <cstring>

#include "COSCommon.h"

CmdCryptParam::CmdCryptParam()
    : m_key{}, m_keyLen(0), m_iv{}, m_ivLen(0), m_algId(CMDCRYPT_ALG_NONE), m_cryptMode(CMDCRYPT_MODE_NONE),
      m_channelId(0) {}

CmdCryptParam::~CmdCryptParam() {
    OPENSSL_cleanse(m_key, sizeof(m_key));
    OPENSSL_cleanse(m_iv, sizeof(m_iv));
    m_keyLen = 0;
    m_ivLen = 0;
}

namespace {

// Stores n bytes (which may lie in the field itself) and wipes the rest of
// the field: nothing of a longer value before stays behind.
void store(uint8_t* field, size_t capacity, const uint8_t* bytes, size_t n) {
    // memmove rather than memcpy, because bytes may point into field itself; a 32-byte key set
    // again to its own first 16 bytes moves 16 and cleanses the other 112.
    std::memmove(field, bytes, n);
    OPENSSL_cleanse(field + n, capacity - n);
}

}  // namespace

uint32_t CmdCryptParam::setSymmKey(_CmdCryptAlgID alg, _CmdCryptMode mode, const uint8_t* key, size_t keyLen,
                                   const uint8_t* iv, size_t ivLen) {
    m_algId = alg;
    m_cryptMode = mode;
    if (key != nullptr && keyLen != 0) {
        if (keyLen > KEY_CAPACITY) return COSRet::DATA_LEN_ERROR;
        store(m_key, KEY_CAPACITY, key, keyLen);
        m_keyLen = keyLen;
    }
    if (iv != nullptr && ivLen != 0) {
        if (ivLen > IV_CAPACITY) return COSRet::DATA_LEN_ERROR;
        store(m_iv, IV_CAPACITY, iv, ivLen);
        m_ivLen = ivLen;
    }
    return COSRet::OK;
}

void CmdCryptParam::clearKey() {
    OPENSSL_cleanse(m_key, sizeof(m_key));
    m_keyLen = 0;
    m_session.wipe();
}
