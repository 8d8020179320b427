// Disk partitions: block access and partition locks. The five block and lock
// operations are required; the partition table and lock state default to
// NOT_SUPPORTED.
#pragma once

#include "APICommon.h"

// One disk partition, as the disk families report it. Bit n of ulValidMask
// says that the n-th field after it is filled (bit 0 ulValue0 ... bit 4
// ullSectorSize). What the values mean is the disk's business; they are
// passed through.
struct _COSAPI_LunInfo {
    uint32_t ulValidMask;
    uint32_t ulValue0;
    uint32_t ulType;
    uint64_t ullValue1;
    uint64_t ullValue2;
    uint64_t ullSectorSize;
};

class DiskAPI {
public:
    DiskAPI() = default;
    DiskAPI(const DiskAPI&) = delete;
    DiskAPI& operator=(const DiskAPI&) = delete;
    virtual ~DiskAPI() = default;

    virtual uint32_t readBlockData(void* handle, _cosDeviceContext* ctx, size_t lba, uint8_t* buf, size_t len) = 0;
    virtual uint32_t writeBlockData(void* handle, _cosDeviceContext* ctx, size_t lba, const uint8_t* data,
                                    size_t len) = 0;
    virtual uint32_t getSectorSize(void* handle, _cosDeviceContext* ctx, size_t* size) = 0;
    virtual uint32_t lockDisk(void* handle, _cosDeviceContext* ctx, size_t partition) = 0;
    virtual uint32_t unlockDisk(void* handle, _cosDeviceContext* ctx, size_t partition) = 0;
    virtual uint32_t getPartitionInfo(void*, _cosDeviceContext*, _COSAPI_LunInfo* /*out*/, size_t* /*count*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t setPartitionInfo(void*, _cosDeviceContext*, const _COSAPI_LunInfo*, size_t /*count*/) {
        return COSRet::NOT_SUPPORTED;
    }
    virtual uint32_t getLockStatus(void*, _cosDeviceContext*, size_t /*partition*/, uint8_t* /*state*/) {
        return COSRet::NOT_SUPPORTED;
    }
};
