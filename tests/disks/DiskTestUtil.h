// The emulated disk behind the SCSI generic transport, opened through the
// dispatch, plus the test's own cipher and the sleep recorder.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "CommUtil.h"
#include "DeviceIo.h"
#include "DiskPartitionPersonality.h"
#include "ScsiSgSeam.h"
#include "VendorConstants.h"

namespace disktest {

using scsiemu::Bytes;

// AES-256-ECB without padding, the test's own call.
inline Bytes aes256(const uint8_t* key, const Bytes& in, bool encrypt) {
    Bytes out(in.size() + 16, 0);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Every pause asked of the sleep helper while a recorder lives.
class SleepRecorder {
public:
    SleepRecorder() {
        pauses().clear();
        m_previous = CommUtil_SetSleepHook(&record);
    }
    ~SleepRecorder() { CommUtil_SetSleepHook(m_previous); }
    static std::vector<int>& pauses() {
        static std::vector<int> p;
        return p;
    }

private:
    static void record(int ms) { pauses().push_back(ms); }
    CommUtilSleepHook m_previous;
};

// One emulated disk: `key` its communication key (null: plain blocks).
class EmulatedDisk {
public:
    explicit EmulatedDisk(const uint8_t* key) : disk(key), target(disk) {
        seam.attach(kPath, target);
        _COSAPI_ENUM_ELEMENT e{};
        e.type = 16;
        std::snprintf(e.name, sizeof e.name, "%s", kPath);
        EXPECT_EQ(DeviceIo_Connect_Ex(&e, nullptr, &handle), 0u);
    }
    ~EmulatedDisk() {
        if (handle != nullptr) DeviceIo_DisConnect_Ex(handle, nullptr);
    }
    // Commands that reached the disk since the last clear.
    std::vector<scsiemu::ScsiCommand> commands() const { return target.commands(); }
    void clear() { target.clearCommands(); }

    static constexpr const char* kPath = "/emulated/fpdisk0";
    scsiemu::DiskPartitionPersonality disk;
    scsiemu::ScsiTargetEmulator target;
    scsiemu::ScsiSgSeam seam;
    _deviceIoHandle* handle = nullptr;
};

inline const uint8_t* key1() { return vendorDiskSettings().key1; }
inline const uint8_t* key2() { return vendorDiskSettings().key2; }

inline Bytes cdb(std::initializer_list<uint8_t> head) {
    Bytes c(head);
    c.resize(16, 0);
    return c;
}

}  // namespace disktest
