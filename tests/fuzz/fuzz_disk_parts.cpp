// The disk partition, lock and block answers: DiskAPI objects of every disk
// kind over the disk bindings and the scripted transport, each raw read
// answered with fuzzed bytes (partition pages of 24- and 28-byte entries,
// lock-state pages, block sectors).
//
// Input:
//   byte 0  operation: 0 partitions, 1 Tarn native partitions, 2 Tarn whole
//           table, 3 lock, 4 unlock, 5 lock state, 6 read blocks
//   byte 1  class: 0 base, 1 Type1, 2 Type2, 3 Type3, 4 KPWE, 5 Safe2Disk,
//           6 SafeDisk, 7 Tarn
//   byte 2  argument: capacity / partition / block count
//   byte 3  number of scripted reads (low 2 bits), bit 2: null output
//   then per read: code selector (0: data), BE16 length, that many bytes
#include <cstdint>
#include <memory>
#include <vector>

#include "CommUtil.h"
#include "DiskAPI_Disk.h"
#include "FuzzCommon.h"

using fuzz::Bytes;

namespace {

// Builds a 512-byte page from the given head bytes and zeros after them, e.g. page({0xAA, 0x55})
// is 0xAA 0x55 then 510 zeros.
Bytes page(std::initializer_list<uint8_t> head) {
    Bytes p(head);
    p.resize(512, 0);
    return p;
}

// Encodes one scripted read in the layout the entry point parses: code selector 0 (data), BE16
// length, then the bytes; a 512-byte page becomes 00 02 00 and the page.
Bytes item(const Bytes& bytes) {
    Bytes s = {0x00};
    fuzz::putBe16(s, bytes.size());
    fuzz::append(s, bytes);
    return s;
}

// For each of the eight classes, seeds the three partition operations with one page, the three
// lock operations with a locked then an unlocked page, and the block read with 1024 bytes.
std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // Eight head bytes ending in 3, then three 24-byte entries filled with 0..71 so that every
    // field differs.
    Bytes le24 = page({0, 0, 0, 0, 0, 0, 0, 3});
    for (size_t i = 0; i < 3 * 24; ++i) le24[8 + i] = static_cast<uint8_t>(i);
    // The Tarn class (7) gets a head ending in 4 and four 28-byte entries instead.
    Bytes tarn = page({0, 0, 0, 0, 0, 0, 0, 4});
    for (size_t i = 0; i < 4 * 28; ++i) tarn[8 + i] = static_cast<uint8_t>(0x13 + i);
    const Bytes locked = page({0xAA, 0x55}), unlocked = page({0x55, 0xAA});
    for (uint8_t cls = 0; cls < 8; ++cls) {
        for (uint8_t op : {0, 1, 2}) {
            // Argument 4 is the capacity; flags 1 queues one read and asks for a real output
            // array.
            Bytes s = {op, cls, 4, 1};
            fuzz::append(s, item(cls == 7 ? tarn : le24));
            out.push_back(s);
        }
        for (uint8_t op : {3, 4, 5}) {
            Bytes s = {op, cls, 1, 2};
            fuzz::append(s, item(locked));
            fuzz::append(s, item(unlocked));
            out.push_back(s);
        }
        // Two blocks need 2 * 512 = 1024 bytes, the length of the single read queued here.
        Bytes s = {6, cls, 2, 1};
        fuzz::append(s, item(Bytes(1024, 0x5A)));
        out.push_back(s);
    }
    return out;
}

// Classes 0-4 go over the TarnVX binding (class 0 without the flag, 1-3 with it), 5 and 6 over the
// SafeDisk binding, and the rest over the Tarn binding.
std::unique_ptr<DiskAPI_DiskPartition> make(uint8_t cls, BaseAPIEx_TarnVX* vx, BaseAPIEx_Tarn* tarn,
                                            BaseAPIEx_SafeDisk* safe) {
    switch (cls % 8) {
        case 0: return std::make_unique<DiskAPI_FPDiskBase>(vx, false);
        case 1: return std::make_unique<DiskAPI_FPDiskType1>(vx, true);
        case 2: return std::make_unique<DiskAPI_FPDiskType2>(vx, true);
        case 3: return std::make_unique<DiskAPI_FPDiskType3>(vx, true);
        case 4: return std::make_unique<DiskAPI_FPDiskKPWE>(vx);
        case 5: return std::make_unique<DiskAPI_Safe2Disk>(safe);
        case 6: return std::make_unique<DiskAPI_SafeDisk>(safe);
        default: return std::make_unique<DiskAPI_TarnDisk>(tarn);
    }
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static runs once per process and installs a sleep hook that does nothing, so waits
    // inside the disk code cost no time.
    static const CommUtilSleepHook noPause = CommUtil_SetSleepHook([](int) {});
    (void)noPause;
    fuzz::Reader in(data, size);
    const uint8_t op = in.u8();
    const uint8_t cls = in.u8();
    const uint8_t arg = in.u8();
    const uint8_t flags = in.u8();
    fuzz::Script& s = fuzz::script();
    // The script is shared, so reads left over from the last input are dropped before this input's
    // are queued.
    s.clear();
    // Up to three reads; a code byte of 0 gives data, any other becomes a DeviceIo failure code.
    for (int i = 0; i < (flags & 3); ++i) {
        fuzz::ReadItem r;
        const uint8_t code = in.u8();
        r.code = code == 0 ? 0 : fuzz::deviceIoCode(code);
        r.bytes = in.bytes(in.be16());
        s.reads.push_back(std::move(r));
    }
    const bool nullOut = (flags & 4) != 0;

    BaseAPIEx_TarnVX vx;
    BaseAPIEx_Tarn tarn;
    BaseAPIEx_SafeDisk safe;
    vx.m_busyPollMs = 0;
    tarn.m_busyPollMs = 0;
    safe.m_busyPollMs = 0;
    std::unique_ptr<DiskAPI_DiskPartition> api = make(cls, &vx, &tarn, &safe);
    void* h = fuzz::device();
    uint32_t ret = 0;
    switch (op % 7) {
        case 0: {
            // The array has one entry more than the count passed in, so a count above arg after
            // success is an overrun.
            std::vector<_COSAPI_LunInfo> e(arg + 1u);
            size_t count = arg;
            ret = api->getPartitionInfo(h, nullptr, nullOut ? nullptr : e.data(), &count);
            if (ret == COSRet::OK && !nullOut && count > arg) __builtin_trap();
            break;
        }
        case 1: {
            std::vector<_TarnUSBDevLunInfo> e(arg + 1u);
            size_t count = arg;
            ret = api->getPartitionInfo(h, nullptr, nullOut ? nullptr : e.data(), &count);
            if (ret == COSRet::OK && !nullOut && count > arg) __builtin_trap();
            break;
        }
        case 2: {
            _TarnUSBDevLunInfoAll all{};
            ret = api->getAllPartitionInfo(h, nullptr, &all);
            // The whole Tarn table holds at most four partitions.
            if (ret == COSRet::OK && all.ullCount > 4) __builtin_trap();
            break;
        }
        case 3: ret = api->lockDisk(h, nullptr, arg); break;
        case 4: ret = api->unlockDisk(h, nullptr, arg); break;
        case 5: {
            // 0xEE stands for no write; success must leave 0 or 1.
            uint8_t state = 0xEE;
            ret = api->getLockStatus(h, nullptr, arg, &state);
            if (ret == COSRet::OK && state > 1) __builtin_trap();
            break;
        }
        default: {
            // arg blocks of 512 bytes each; an arg of 0 gives an empty buffer.
            std::vector<uint8_t> buf(static_cast<size_t>(arg) * 512);
            ret = api->readBlockData(h, nullptr, arg, nullOut ? nullptr : buf.data(), arg);
            break;
        }
    }
    fuzz::trace("disk parts", ret);
    return 0;
}
