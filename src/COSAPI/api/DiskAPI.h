// Disk partitions: block access and partition locks. The five block and lock
// operations are required; the partition table and lock state default to
// NOT_SUPPORTED.
#pragma once

#include "APICommon.h"

// One disk partition, filled by the disk families.
struct _COSAPI_LunInfo;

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
