// The serial bindings' reads over the scripted transport: the fingerprint
// module's sync hunt through noise (with its repeats and busy answers), the
// lock module's packets, the simple binding's frames and the WDL lines, each
// fed by reads in fuzzer-chosen pieces (short reads, empty reads, time-outs).
//
// Input:
//   byte 0  binding: 0 module exchange with its repeats, 1 module read only,
//           2 lock module, 3 lock module with a module command, 4 simple,
//           5 WDL text line, 6 WDL binary line
//   byte 1  bit0 16-byte key record (module bindings), bit1 low-power prefix
//   then    reads until the end: [length][bytes]; length 0xFF: a time-out,
//           0xFE: an I/O failure
#include <sched.h>

#include <cstdint>
#include <vector>

#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_SerialLockFPModule.h"
#include "BaseAPIEx_SerialSimple.h"
#include "BaseAPIEx_SerialWDL.h"
#include "COSCommon.h"
#include "CmdCryptParam.h"
#include "CmdSet.h"
#include "CommUtil.h"
#include "FuzzCommon.h"
#include "ProtocalParam.h"
#include "RecvParser.h"

using fuzz::Bytes;

namespace {

// Traps when a call reported OK yet the answer holds more stored input than IN_DATA_CAPACITY;
// answers named as lock-module sets are exempt from the check, as is any answer with no input
// buffer.
void checkStored(const CmdSet& answer, uint32_t ret) {
    if (ret == COSRet::OK && answer.m_inData != nullptr && !answer.isNamed(CMDSET_NAME_LOCKMODULE) &&
        answer.m_inLen > CmdSet::IN_DATA_CAPACITY)
        __builtin_trap();
}

// Builds one binding per call, sends a fixed command with a 30 ms time-out context and returns the
// binding's code. Its reads all come from the script the caller filled. Only cases 0 and 1 use the
// key and the low-power prefix.
uint32_t run(uint8_t which, const CmdCryptParam* crypt, bool lowPower) {
    void* dev = fuzz::device();
    _cosDeviceContext ctx{};
    ctx.timeout.hasTimeout = 1;
    ctx.timeout.timeoutMs = 30;
    // The binding byte is taken modulo 7, so every value picks a case; for example 9 gives case 2,
    // the lock packet.
    switch (which % 7) {
        case 0:
        case 1: {
            BaseAPIEx_SerialFPModule b;
            b.setLowPowerPrefix(lowPower);
            ProtocalParam_SerialFPModule param;
            CmdSet_SModule command, answer;
            command.compose(0x3A, nullptr, 0);
            answer.resetInData();
            RecvParser_SModule parser;
            // Case 0 sends command 0x3A and parses the answer, going through the exchange's
            // repeats. Case 1 skips the send and only reads an answer.
            const uint32_t ret = which % 7 == 0
                                     ? b.sendCommand(dev, &ctx, crypt, nullptr, &param, &command, &answer, &parser)
                                     : b.sendInput(dev, &ctx, crypt, nullptr, &param, &answer);
            checkStored(answer, ret);
            return ret;
        }
        case 2:
        case 3: {
            BaseAPIEx_SerialLockFPModule b;
            ProtocalParam_SerialLockFPModule param;
            const uint8_t address[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            // The lock packet's ack is returned without checkStored. Case 3 instead sends module
            // command 0x31 through the lock binding and checks the stored status.
            if (which % 7 == 2) {
                CmdSet_LockModule cmd, ack;
                cmd.compose_package(CmdSet_LockModule::PACKAGE_CMD, address, 0x01, nullptr, 0);
                return b.sendCommand(dev, &ctx, nullptr, nullptr, &param, &cmd, &ack);
            }
            CmdSet_SModule module, status;
            module.compose(0x31, nullptr, 0);
            status.resetInData();
            const uint32_t ret = b.sendCommand(dev, &ctx, nullptr, nullptr, &param, &module, &status);
            checkStored(status, ret);
            return ret;
        }
        case 4: {
            BaseAPIEx_SerialSimple b;
            ProtocalParam_SerialSimple param;
            CmdSet_BinStream command, answer;
            const uint8_t bytes[] = {0x01, 0x02, 0x03};
            command.compose(bytes, sizeof bytes);
            answer.resetInData();
            const uint32_t ret = b.sendCommand(dev, &ctx, nullptr, nullptr, &param, &command, &answer);
            checkStored(answer, ret);
            return ret;
        }
        default: {
            BaseAPIEx_SerialWDL b;
            ProtocalParam_SerialWDL param;
            const uint8_t bytes[] = {0x01, 0x02};
            if (which % 7 == 5) {
                CmdSet_WDLTextCmd text;
                text.compose(bytes, sizeof bytes);
                // The same set serves as command and answer, so its input side is reset after
                // compose and before the send.
                text.resetInData();
                const uint32_t ret = b.sendCommand(dev, &ctx, nullptr, nullptr, &param, &text, &text);
                checkStored(text, ret);
                return ret;
            }
            CmdSet_WDLBinCmd bin;
            bin.compose(bytes, sizeof bytes);
            bin.resetInData();
            const uint32_t ret = b.sendCommand(dev, &ctx, nullptr, nullptr, &param, &bin, &bin);
            checkStored(bin, ret);
            return ret;
        }
    }
}

// Splits a stream into reads of at most piece bytes, each behind its length byte. A 7-byte stream
// in pieces of 3 gives [3][3 bytes][3][3 bytes][1][1 byte]. Pieces stay at 64 or below, so a
// length byte never reaches the 0xFE and 0xFF markers.
void pushReads(Bytes& seed, const Bytes& stream, size_t piece) {
    for (size_t i = 0; i < stream.size(); i += piece) {
        const size_t n = std::min(piece, stream.size() - i);
        seed.push_back(static_cast<uint8_t>(n));
        seed.insert(seed.end(), stream.begin() + static_cast<std::ptrdiff_t>(i),
                    stream.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
}

// Each of the eight cases is cut three ways (1, 3 and 64 bytes per read), giving 24 seeds, all
// with flags 0. In noisy, stray bytes with sync-like 0xEF values come before a valid module frame,
// so the hunt must skip them.
std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    const Bytes module = fuzz::moduleFrame({0x00, 0x12, 0x34}, false);
    Bytes noisy = {0x00, 0xEF, 0x55, 0xEF};
    noisy.insert(noisy.end(), module.begin(), module.end());
    const Bytes ack = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A};
    const Bytes lockStatus = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x05, 0x00, 0xAB, 0xCD, 0x00, 0x00};
    const Bytes line = {'1', '2', '3', '4', '9', '0', '0', '0', '\n'};
    const Bytes simple = {0x02, 0x00, 0x03, 0x11, 0x22, 0x33, 0x03};
    struct S {
        uint8_t which;
        const Bytes& stream;
    } cases[] = {{0, module}, {0, noisy}, {1, noisy}, {2, ack}, {3, lockStatus}, {4, simple}, {5, line}, {6, line}};
    for (const S& c : cases)
        for (size_t piece : {size_t{1}, size_t{3}, size_t{64}}) {
            Bytes s = {c.which, 0x00};
            pushReads(s, c.stream, piece);
            out.push_back(s);
        }
    return out;
}

}  // namespace

FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Installed once per process: the bindings' pauses only yield the thread instead of sleeping.
    static const bool quick = [] {
        CommUtil_SetSleepHook([](int) { sched_yield(); });
        return true;
    }();
    (void)quick;
    fuzz::Reader in(data, size);
    const uint8_t which = in.u8();
    const uint8_t flags = in.u8();
    fuzz::Script& s = fuzz::script();
    s.clear();
    // Every remaining byte is read as a length marker: 0xFF queues a read failing with the
    // time-out code, 0xFE one failing with the I/O code, and any other value queues a read of that
    // many bytes.
    while (in.left() > 0) {
        const uint8_t n = in.u8();
        if (n == 0xFF)
            s.reads.push_back({0x80000013, {}});
        else if (n == 0xFE)
            s.reads.push_back({0x80000003, {}});
        else
            s.reads.push_back({0, in.bytes(n)});
    }
    // The key is always set up but reaches run only when flags bit 0 is set.
    CmdCryptParam key;
    key.setSymmKey(CMDCRYPT_ALG_SM4, CMDCRYPT_MODE_CBC, fuzz::kKey, 16, fuzz::kIv, 16);
    const uint32_t ret = run(which, (flags & 0x01) ? &key : nullptr, (flags & 0x02) != 0);
    fuzz::trace("serial", ret);
    // The module exchange repeats a bounded number of times.
    if (s.writes > 2 * (BaseAPIEx_SerialFPModule::MAX_FAILURE_REPEATS + BaseAPIEx_SerialFPModule::MAX_BUSY_REPEATS) + 2)
        __builtin_trap();
    s.clear();
    return 0;
}
