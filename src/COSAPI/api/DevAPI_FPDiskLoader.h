// Firmware loader of the fingerprint disks: the disk controller in its
// loader, reached as a USB mass-storage device (Bulk-Only), takes its vendor
// command blocks through BaseAPIEx_SimpleDisk:
//
//   FC cmd params (zero-filled to 16 bytes) [+ data]
//   C0 in   04 00 'K' 'V' 'Z' 00            4 bytes: the controller's handshake answer
//   C1 out  00 00 00 00                      switch to the user firmware
//   C3 out  00 00 LE32 address 00 00         erase the 4 KiB sector at the address
//   C3 out  00 00 00 00 00 00 02 00          clear the user firmware
//   C4 in   20 00 00 90 07 00                the 32-byte serial-number record at 0x79000
//   C5 out  LE16 length LE32 address + data  write one chunk (at most 0x8000 bytes)
//
// The connection is made only when the handshake answer is the controller's
// (DEV_AUTH_FAIL otherwise). The firmware forms take several images, each
// with its flash address: they are the typed members updateCOSImages (two
// images, mode 2: sector 0x7F000 and sectors 0x00000-0x20000 erased first)
// and downloadCOSImages (three images, no erase); both end with the switch
// to the user firmware. The single-image slots of the device interface
// answer ARGUMENTBAD without sending anything. The progress callback of an
// update is accepted and never called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "DevAPI.h"

class BaseAPIEx_SimpleDisk;

// One image of a multi-image firmware write.
struct FPDiskImage {
    const uint8_t* data;
    size_t len;
    uint32_t address;  // flash address of its first byte
};

class DevAPI_FPDiskLoader final : public DevAPI {
public:
    static constexpr size_t CHUNK = 0x8000;
    static constexpr size_t SERIAL_RECORD_LEN = 32;
    static constexpr uint32_t SECTOR = 0x1000;
    static constexpr uint32_t ERASE_FIRST = 0x7F000;
    static constexpr uint32_t ERASE_LAST = 0x20000;
    static constexpr int UPDATE_MODE = 2;
    static constexpr size_t UPDATE_IMAGES = 2;
    static constexpr size_t DOWNLOAD_IMAGES = 3;

    explicit DevAPI_FPDiskLoader(BaseAPIEx_SimpleDisk* binding) : m_baseAPI(binding) {}

    uint32_t getSupportedDevInfo(uint32_t* mask) override;
    // Serial number (flag 0x8) from the record: length byte n <= 31, then n bytes.
    uint32_t getDeviceInfo(void* handle, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info) override;
    // The binding's initCommunicateMutex, then the handshake.
    uint32_t initdevice(void* handle, _cosDeviceContext* ctx, const uint8_t* name, size_t len) override;
    uint32_t clearCOS(void* handle, _cosDeviceContext* ctx) override;
    // Single-image forms: ARGUMENTBAD, nothing sent.
    uint32_t downloadCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                         void* cbArg) override;
    uint32_t updateCOS(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, ProgressCallback cb,
                       void* cbArg, int mode) override;

    // Two images (a null image, another count or a mode other than 2:
    // ARGUMENTBAD, nothing sent).
    uint32_t updateCOSImages(void* handle, _cosDeviceContext* ctx, const FPDiskImage* images, size_t count,
                             ProgressCallback cb, void* cbArg, int mode);
    // Three images, written without erasing.
    uint32_t downloadCOSImages(void* handle, _cosDeviceContext* ctx, const FPDiskImage* images, size_t count);

    uint32_t handshake(void* handle, _cosDeviceContext* ctx);
    uint32_t eraseFlashData(void* handle, _cosDeviceContext* ctx, uint32_t address);
    uint32_t switchToUserCOS(void* handle, _cosDeviceContext* ctx);
    uint32_t clearUserCOS(void* handle, _cosDeviceContext* ctx);
    // C5 chunks of 0x8000 bytes and one of the rest; an empty image writes nothing.
    uint32_t downloadCOSFile(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                             uint32_t address);
    uint32_t updateCOSFile(void* handle, _cosDeviceContext* ctx, const uint8_t* image, size_t len, uint32_t address,
                           ProgressCallback cb, void* cbArg);
    // A whole open file, two-call rule (null buf: size only; short buf:
    // BUFFER_TOO_SMALL with the size written back; null file or length:
    // ARGUMENTBAD).
    static uint32_t readFileData(FILE* file, uint8_t* buf, size_t* ioLen);

private:
    uint32_t out(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* params, size_t paramsLen,
                 const uint8_t* data, size_t dataLen);
    uint32_t in(void* handle, _cosDeviceContext* ctx, uint8_t cmd, const uint8_t* params, size_t paramsLen,
                size_t readLen, uint8_t* answer, size_t* answerLen);

    BaseAPIEx_SimpleDisk* m_baseAPI;  // borrowed
};
