// Template bodies of the SKF key-management commands (slots 10-39): device,
// PINs, applications, files, containers, certificates. Each command is its
// argument checks, the data field it builds and what it reads of the checked
// answer; the exchange itself is SkfCall's.
#pragma once

#include "SKFAPI_Skeleton.inl"

namespace SkfBytes {
// P2 of devAuth and changeDevAuthKey from the algorithm's family bits; false
// for none of them.
inline bool authP2(uint32_t alg, uint8_t* p2) {
    if (alg & 0x100)
        *p2 = 2;
    else if (alg & 0x400)
        *p2 = 0;
    else if (alg & 0x200)
        *p2 = 1;
    else
        return false;
    return true;
}
}  // namespace SkfBytes

// ---------------------------------------------------------------------------
// 10-15: device.

template <class F>
uint32_t SKFAPI_Family<F>::setLabel(void* h, _cosDeviceContext* ctx, const uint8_t* label, size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (label == nullptr) return COSRet::ARGUMENTBAD;
    if (len > SkfOp::MAX_LABEL) return COSRet::DATA_LEN_ERROR;
    return call.exchange(h, ctx, SkfOp::SetLabel, 0x00, 0x00, label, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::getDevInfo(void* h, _cosDeviceContext* ctx, _COSAPI_SKF_DevInfo* info) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    rv = call.exchange(h, ctx, SkfOp::GetDevInfo, 0x00, 0x00, nullptr, 0);
    if (rv != COSRet::OK) return rv;
    // The record's fields lie at the answer's offsets, bytes as sent.
    std::memcpy(info, call.answer(), SkfOp::DEVINFO_LEN);
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::devAuth(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* data, size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    uint8_t p2 = 0;
    if (data == nullptr || !SkfBytes::authP2(alg, &p2)) return COSRet::ARGUMENTBAD;
    return call.exchange(h, ctx, SkfOp::DevAuth, 0x00, p2, data, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::changeDevAuthKey(void* h, _cosDeviceContext* ctx, uint32_t alg, const uint8_t* cur,
                                            size_t curLen, const uint8_t* next, size_t nextLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    uint8_t p2 = 0;
    if (cur == nullptr || next == nullptr || !SkfBytes::authP2(alg, &p2)) return COSRet::ARGUMENTBAD;
    return sendSecured(call, h, ctx, SkfOp::ChangeDevAuthKey, p2, nullptr, 0, alg, alg, cur, curLen, next, nextLen,
                       true);
}

template <class F>
uint32_t SKFAPI_Family<F>::changeDevAuthKey_Plain(void* h, _cosDeviceContext* ctx, const uint8_t* key, size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (key == nullptr) return COSRet::ARGUMENTBAD;
    return call.exchange(h, ctx, SkfOp::ChangeDevAuthKeyPlain, 0x00, 0x00, key, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::genRandom(void* h, _cosDeviceContext* ctx, uint8_t* out, size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (out == nullptr) return COSRet::ARGUMENTBAD;
    rv = call.exchange(h, ctx, SkfOp::GenRandom, 0x00, 0x00, nullptr, 0, len);
    if (rv != COSRet::OK) return rv;
    if (call.answerLen() < len) return COSRet::RECEIVE_DATA_INVALID;
    if (len != 0) std::memcpy(out, call.answer(), len);
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// 16-20: PINs.

template <class F>
uint32_t SKFAPI_Family<F>::verifyPin(void* h, _cosDeviceContext* ctx, uint8_t pinType, uint16_t app,
                                     const uint8_t* pin, size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (pin == nullptr) return COSRet::ARGUMENTBAD;
    rv = checkPinType(pinType);
    if (rv != COSRet::OK) return rv;
    if (len > SkfOp::MAX_PIN) return COSRet::DATA_LEN_ERROR;
    SkfBytes::Secret key(16);
    rv = pinKey(pin, len, key.data());
    if (rv != COSRet::OK) return rv;
    uint8_t challenge[8] = {};
    rv = genRandom(h, ctx, challenge, sizeof challenge);
    if (rv != COSRet::OK) return rv;
    size_t n = 0;
    rv = encryptCmd(h, ctx, SkfOp::ALG_SM4_ECB, key.data(), 16, nullptr, 0, challenge, 8, nullptr, &n, false);
    if (rv != COSRet::OK) return rv;
    SkfBytes::Secret field(2 + n);
    SkfBytes::putBE16(field.data(), app);
    rv = encryptCmd(h, ctx, SkfOp::ALG_SM4_ECB, key.data(), 16, nullptr, 0, challenge, 8, field.data() + 2, &n, false);
    if (rv != COSRet::OK) return rv;
    return call.exchange(h, ctx, SkfOp::VerifyPin, 0x00, pinType, field.data(), 2 + n);
}

template <class F>
uint32_t SKFAPI_Family<F>::changePinWith(void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p2, uint16_t app,
                                         const uint8_t* oldPin, size_t oldLen, const uint8_t* newPin, size_t newLen) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (oldPin == nullptr || newPin == nullptr) return COSRet::ARGUMENTBAD;
    if (op == SkfOp::ChangePin) {
        rv = checkPinType(p2);
        if (rv != COSRet::OK) return rv;
    }
    if (oldLen > SkfOp::MAX_PIN || newLen > SkfOp::MAX_PIN) return COSRet::DATA_LEN_ERROR;
    SkfBytes::Secret key(16);
    rv = pinKey(oldPin, oldLen, key.data());
    if (rv != COSRet::OK) return rv;
    SkfBytes::Secret block(16);
    if (newLen != 0) std::memcpy(block.data(), newPin, newLen);
    uint8_t appId[2];
    SkfBytes::putBE16(appId, app);
    return sendSecured(call, h, ctx, op, p2, appId, 2, SkfOp::ALG_SM4_ECB, SkfOp::ALG_SM4_CBC, key.data(), 16,
                       block.data(), 16, false);
}

template <class F>
uint32_t SKFAPI_Family<F>::changePin(void* h, _cosDeviceContext* ctx, uint8_t pinType, uint16_t app,
                                     const uint8_t* oldPin, size_t oldLen, const uint8_t* newPin, size_t newLen) {
    return changePinWith(h, ctx, SkfOp::ChangePin, pinType, app, oldPin, oldLen, newPin, newLen);
}

template <class F>
uint32_t SKFAPI_Family<F>::unlockPin(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* adminPin,
                                     size_t adminLen, const uint8_t* newPin, size_t newLen) {
    return changePinWith(h, ctx, SkfOp::UnlockPin, 0x00, app, adminPin, adminLen, newPin, newLen);
}

template <class F>
uint32_t SKFAPI_Family<F>::getPinInfo(void* h, _cosDeviceContext* ctx, uint8_t pinType, uint16_t app,
                                      _COSAPI_SKF_PinInfo* info) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    rv = checkPinType(pinType);
    if (rv != COSRet::OK) return rv;
    uint8_t appId[2];
    SkfBytes::putBE16(appId, app);
    rv = call.exchange(h, ctx, SkfOp::GetPinInfo, 0x00, pinType, appId, 2);
    if (rv != COSRet::OK) return rv;
    std::memcpy(&info->PinInfoWord, call.answer(), 2);
    info->PinInfoByte = call.answer()[2];
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::clearSecureState(void* h, _cosDeviceContext* ctx, uint16_t app) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    uint8_t appId[2];
    SkfBytes::putBE16(appId, app);
    return call.exchange(h, ctx, SkfOp::ClearSecureState, 0x00, 0x00, appId, 2);
}

// ---------------------------------------------------------------------------
// 21-25: applications.

template <class F>
uint32_t SKFAPI_Family<F>::createApplication(void* h, _cosDeviceContext* ctx, const Struct_cosAPPLICATIONINFO* info) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (info == nullptr) return COSRet::ARGUMENTBAD;
    // The PINs travel in plain in this command (no secure messaging).
    SkfBytes::Secret block(80);
    uint8_t* b = block.data();
    std::memcpy(b, info->AppName, 32);
    std::memcpy(b + 32, info->AdminPin, 16);
    SkfBytes::putBE32(b + 48, info->AdminPinRetryCount);
    std::memcpy(b + 52, info->UserPin, 16);
    SkfBytes::putBE32(b + 68, info->UserPinRetryCount);
    SkfBytes::putBE32(b + 72, info->CreateFileRights);
    b[76] = info->ExtraByte1;
    b[77] = info->ExtraByte2;
    SkfBytes::putBE16(b + 78, info->ExtraWord);
    return call.exchange(h, ctx, SkfOp::CreateApplication, 0x00, 0x00, b, block.size());
}

template <class F>
uint32_t SKFAPI_Family<F>::enumList(void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint8_t p1, uint8_t p2,
                                    const uint8_t* data, size_t dataLen, uint8_t* out, size_t* len, bool emptyAsZero) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    rv = call.exchange(h, ctx, op, p1, p2, data, dataLen);
    if (rv != COSRet::OK) return rv;
    return SkfOp::listOut(call.answer(), call.answerLen(), out, len, emptyAsZero);
}

template <class F>
uint32_t SKFAPI_Family<F>::enumApplication(void* h, _cosDeviceContext* ctx, uint8_t* out, size_t* len) {
    return enumList(h, ctx, SkfOp::EnumApplication, 0x00, 0x00, nullptr, 0, out, len, true);
}

template <class F>
uint32_t SKFAPI_Family<F>::deleteApplication(void* h, _cosDeviceContext* ctx, const uint8_t* name, size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (name == nullptr || len == 0) return COSRet::ARGUMENTBAD;
    return call.exchange(h, ctx, SkfOp::DeleteApplication, 0x00, 0x00, name, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::openApplication(void* h, _cosDeviceContext* ctx, const uint8_t* name, size_t len,
                                           _COSAPI_SKF_AppOpenInfo* info) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    // The record is never written through a null pointer: refused before sending.
    if (info == nullptr || (name == nullptr && len != 0)) return COSRet::ARGUMENTBAD;
    rv = call.exchange(h, ctx, SkfOp::OpenApplication, 0x00, 0x00, name, len);
    if (rv != COSRet::OK) return rv;
    const uint8_t* a = call.answer();
    info->OpenValue = SkfBytes::getBE32(a);
    info->OpenByte1 = a[4];
    info->OpenByte2 = a[5];
    info->OpenWord1 = SkfBytes::getBE16(a + 6);
    info->OpenWord2 = SkfBytes::getBE16(a + 8);
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::closeApplication(void* h, _cosDeviceContext* ctx, uint16_t app) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    uint8_t appId[2];
    SkfBytes::putBE16(appId, app);
    return call.exchange(h, ctx, SkfOp::CloseApplication, 0x00, 0x00, appId, 2);
}

// ---------------------------------------------------------------------------
// 26-31: files.

template <class F>
uint32_t SKFAPI_Family<F>::createFile(void* h, _cosDeviceContext* ctx, uint16_t app, const _COSAPI_SKF_FileAttr* attr) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (attr == nullptr) return COSRet::ARGUMENTBAD;
    uint8_t block[44];
    std::memcpy(block, attr->FileName, 32);
    SkfBytes::putBE32(block + 32, attr->FileSize);
    SkfBytes::putBE32(block + 36, attr->ReadRights);
    SkfBytes::putBE32(block + 40, attr->WriteRights);
    return call.exchange(h, ctx, SkfOp::CreateFile, uint8_t(app >> 8), uint8_t(app), block, sizeof block);
}

template <class F>
uint32_t SKFAPI_Family<F>::deleteFile(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name, size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (name == nullptr || len == 0) return COSRet::ARGUMENTBAD;
    return call.exchange(h, ctx, SkfOp::DeleteFile, uint8_t(app >> 8), uint8_t(app), name, len);
}

template <class F>
uint32_t SKFAPI_Family<F>::enumFiles(void* h, _cosDeviceContext* ctx, uint16_t app, uint8_t* out, size_t* len) {
    return enumList(h, ctx, SkfOp::EnumFiles, uint8_t(app >> 8), uint8_t(app), nullptr, 0, out, len, true);
}

template <class F>
uint32_t SKFAPI_Family<F>::getFileInfo(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name, size_t len,
                                       _COSAPI_SKF_FileInfo* info) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (name == nullptr || len == 0 || info == nullptr) return COSRet::ARGUMENTBAD;
    rv = call.exchange(h, ctx, SkfOp::GetFileInfo, uint8_t(app >> 8), uint8_t(app), name, len);
    if (rv != COSRet::OK) return rv;
    info->FileSize = SkfBytes::getBE32(call.answer());
    info->ReadRights = SkfBytes::getBE32(call.answer() + 4);
    info->WriteRights = SkfBytes::getBE32(call.answer() + 8);
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::readFile(void* h, _cosDeviceContext* ctx, uint16_t app, size_t offset, size_t size,
                                    const uint8_t* name, size_t nameLen, uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (name == nullptr || nameLen == 0 || len == nullptr) return COSRet::ARGUMENTBAD;
    if (nameLen > SkfOp::MAX_DATA - 8) return COSRet::DATA_LEN_ERROR;
    if (size > *len) return COSRet::BUFFER_TOO_SMALL;
    // Offsets travel in 16 bits: a transfer past the 64 KiB a file can be
    // addressed in would wrap onto its start.
    if (offset > SkfOp::FILE_SPACE || size > SkfOp::FILE_SPACE - offset) return COSRet::FILE_OFFSET_OVERFLOW;
    if (out == nullptr) {
        *len = size;
        return COSRet::OK;
    }
    if (size == 0) return COSRet::OK;
    WipedBuffer field(8 + nameLen);
    uint8_t appId[2];
    SkfBytes::putBE16(appId, app);
    std::memcpy(field.data(), appId, 2);
    SkfBytes::putBE16(field.data() + 6, nameLen);
    std::memcpy(field.data() + 8, name, nameLen);
    for (size_t pos = 0; pos < size; pos += SkfOp::READ_CHUNK) {
        const size_t chunk = size - pos < SkfOp::READ_CHUNK ? size - pos : SkfOp::READ_CHUNK;
        SkfBytes::putBE16(field.data() + 2, offset + pos);
        SkfBytes::putBE16(field.data() + 4, chunk);
        rv = call.exchange(h, ctx, SkfOp::ReadFile, 0x00, 0x00, field.data(), field.size(), size);
        if (rv != COSRet::OK) return rv;
        // Another length than asked would leave stale bytes as data, or run
        // into the next chunk's place.
        if (call.answerLen() != chunk) return COSRet::RECEIVE_DATA_INVALID;
        std::memcpy(out + pos, call.answer(), chunk);
    }
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::writeFile(void* h, _cosDeviceContext* ctx, uint16_t app, size_t offset,
                                     const uint8_t* name, size_t nameLen, const uint8_t* data, size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (data == nullptr || len == 0 || name == nullptr || (nameLen & 0xFFFF) == 0) return COSRet::ARGUMENTBAD;
    // A name that leaves no room for file bytes in a chunk.
    if (nameLen >= SkfOp::WRITE_CHUNK_ROOM) return COSRet::ARGUMENTBAD;
    if (offset > SkfOp::FILE_SPACE || len > SkfOp::FILE_SPACE - offset) return COSRet::FILE_OFFSET_OVERFLOW;
    const size_t room = SkfOp::WRITE_CHUNK_ROOM - nameLen;
    WipedBuffer field(8 + nameLen + room);
    SkfBytes::putBE16(field.data(), app);
    SkfBytes::putBE16(field.data() + 4, nameLen);
    std::memcpy(field.data() + 6, name, nameLen);
    for (size_t pos = 0; pos < len; pos += room) {
        const size_t chunk = len - pos < room ? len - pos : room;
        SkfBytes::putBE16(field.data() + 2, offset + pos);
        SkfBytes::putBE16(field.data() + 6 + nameLen, chunk);
        std::memcpy(field.data() + 8 + nameLen, data + pos, chunk);
        rv = call.exchange(h, ctx, SkfOp::WriteFile, 0x00, 0x00, field.data(), 8 + nameLen + chunk);
        if (rv != COSRet::OK) return rv;
    }
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// 32-37: containers.

namespace SkfBytes {
// Application id then a container name of 1 to 64 bytes.
inline bool appAndName(uint16_t app, const uint8_t* name, size_t len, WipedBuffer& field) {
    if (name == nullptr || len == 0 || len > SkfOp::MAX_CONTAINER_NAME) return false;
    field.resize(2 + len);
    putBE16(field.data(), app);
    std::memcpy(field.data() + 2, name, len);
    return true;
}
}  // namespace SkfBytes

template <class F>
uint32_t SKFAPI_Family<F>::containerByName(void* h, _cosDeviceContext* ctx, SkfOp::Id op, uint16_t app,
                                           const uint8_t* name, size_t len, uint16_t* container) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    WipedBuffer field;
    if (!SkfBytes::appAndName(app, name, len, field) || container == nullptr) return COSRet::ARGUMENTBAD;
    rv = call.exchange(h, ctx, op, 0x00, 0x00, field.data(), field.size());
    if (rv != COSRet::OK) return rv;
    *container = SkfBytes::getBE16(call.answer());
    return COSRet::OK;
}

template <class F>
uint32_t SKFAPI_Family<F>::createContainer(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name,
                                           size_t len, uint16_t* container) {
    return containerByName(h, ctx, SkfOp::CreateContainer, app, name, len, container);
}

template <class F>
uint32_t SKFAPI_Family<F>::openContainer(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name,
                                         size_t len, uint16_t* container) {
    return containerByName(h, ctx, SkfOp::OpenContainer, app, name, len, container);
}

template <class F>
uint32_t SKFAPI_Family<F>::closeContainer(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    uint8_t field[4];
    SkfBytes::putBE16(field, app);
    SkfBytes::putBE16(field + 2, container);
    return call.exchange(h, ctx, SkfOp::CloseContainer, 0x00, 0x00, field, sizeof field);
}

template <class F>
uint32_t SKFAPI_Family<F>::enumContainer(void* h, _cosDeviceContext* ctx, uint16_t app, uint8_t* out, size_t* len) {
    uint8_t appId[2];
    SkfBytes::putBE16(appId, app);
    return enumList(h, ctx, SkfOp::EnumContainer, 0x00, 0x00, appId, 2, out, len, false);
}

template <class F>
uint32_t SKFAPI_Family<F>::deleteContainer(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name,
                                           size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    WipedBuffer field;
    if (!SkfBytes::appAndName(app, name, len, field)) return COSRet::ARGUMENTBAD;
    return call.exchange(h, ctx, SkfOp::DeleteContainer, 0x00, 0x00, field.data(), field.size());
}

template <class F>
uint32_t SKFAPI_Family<F>::getContainerInfo(void* h, _cosDeviceContext* ctx, uint16_t app, const uint8_t* name,
                                            size_t len, _COSAPI_SKF_ContainerInfo* info) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    WipedBuffer field;
    if (!SkfBytes::appAndName(app, name, len, field) || info == nullptr) return COSRet::ARGUMENTBAD;
    rv = call.exchange(h, ctx, SkfOp::GetContainerInfo, 0x00, 0x00, field.data(), field.size());
    if (rv != COSRet::OK) return rv;
    const uint8_t* a = call.answer();
    info->firstByte = a[0];
    info->firstWord = SkfBytes::getBE32(a + 1);
    info->secondWord = SkfBytes::getBE32(a + 5);
    info->secondByte = a[9];
    info->thirdByte = a[10];
    return COSRet::OK;
}

// ---------------------------------------------------------------------------
// 38-39: certificates.

template <class F>
uint32_t SKFAPI_Family<F>::importCertificate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                             uint8_t type, const uint8_t* cert, size_t len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (cert == nullptr || len == 0) return COSRet::ARGUMENTBAD;
    if (len > SkfOp::MAX_DATA - 9) return COSRet::DATA_LEN_ERROR;  // one APDU carries it
    WipedBuffer field(9 + len);
    SkfBytes::putBE16(field.data(), app);
    SkfBytes::putBE16(field.data() + 2, container);
    field[4] = type;
    SkfBytes::putBE32(field.data() + 5, static_cast<uint32_t>(len));
    std::memcpy(field.data() + 9, cert, len);
    return call.exchange(h, ctx, SkfOp::ImportCertificate, 0x00, 0x00, field.data(), field.size());
}

template <class F>
uint32_t SKFAPI_Family<F>::exportCertificate(void* h, _cosDeviceContext* ctx, uint16_t app, uint16_t container,
                                             uint8_t type, uint8_t* out, size_t* len) {
    SkfCall<F> call(*this);
    uint32_t rv = call.ready();
    if (rv != COSRet::OK) return rv;
    if (len == nullptr) return COSRet::ARGUMENTBAD;
    uint8_t field[4];
    SkfBytes::putBE16(field, app);
    SkfBytes::putBE16(field + 2, container);
    rv = call.exchange(h, ctx, SkfOp::ExportCertificate, type, 0x00, field, sizeof field);
    if (rv != COSRet::OK) return rv;
    // The announced length must lie within the answer received.
    const size_t certLen = SkfBytes::getBE32(call.answer());
    if (certLen > call.answerLen() - 4) return COSRet::RECEIVE_DATA_INVALID;
    if (out == nullptr) {
        *len = certLen;
        return COSRet::OK;
    }
    if (*len < certLen) return COSRet::BUFFER_TOO_SMALL;
    if (certLen != 0) std::memcpy(out, call.answer() + 4, certLen);
    *len = certLen;
    return COSRet::OK;
}
