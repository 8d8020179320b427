// Frame codec of the serial lock modules (BaseAPIEx_SerialLockFPModule).
//
//   lock packet     EF 01 | address(4) | id | BE16 L | content (L-2) | BE16 sum of bytes 6 .. 6+L
//   module command  EF 01 | FF FF 00 00 | 00 | BE16 L | body (L-2) | CRC-16 of the body
// A packet is 9 + L bytes. The module-command packet (CMDSET_SMODULE, for
// the lock module's loader) is never encrypted; its answer body is a status
// byte followed by data.
//
// Accepted sets, in dispatch order: LOCKMODULE, BINSTREAM, LOCKMODULEBIN,
// SMODULE. Answers shorter than their length field, and packets too short
// for the byte their kind needs at offset 9, are refused with
// RECEIVE_DATA_INVALID.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BareFrameRules.h"

class CmdProtocal_SerialLockFPModule : public BareFrame::RoutedCodec {
public:
    static const uint8_t m_sync[2];  // EF 01

    CmdProtocal_SerialLockFPModule();
    ~CmdProtocal_SerialLockFPModule() override;

    uint32_t getSyncByteLen(size_t* n) override;
    // 0 for at least two bytes EF 01; ARGUMENTBAD in every other case.
    uint32_t checkSyncBytes(const uint8_t* bytes, size_t len) override;

    static uint32_t wrapCmd_LockModule(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out,
                                       size_t* ioLen);
    static uint32_t wrapCmd_SModule(const CmdCryptParam* crypt, const CmdSet* command, uint8_t* out, size_t* ioLen);
    static uint32_t unwrapCmd_LockModule(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                         CmdSet* answer);
    static uint32_t unwrapCmd_BinStream(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                        CmdSet* answer);
    static uint32_t unwrapCmd_LockModuleBin(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen,
                                            CmdSet* answer);
    static uint32_t unwrapCmd_SModule(const CmdCryptParam* crypt, const uint8_t* in, size_t inLen, CmdSet* answer);

    // CRC-16 of the module frame (KERMIT, init 0).
    static uint16_t crc16_calc(const uint8_t* data, size_t len);
};
