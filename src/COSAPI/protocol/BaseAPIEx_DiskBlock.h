// Bindings of the secure and fingerprint disks, reached through the SCSI
// generic transport. A command is a vendor WRITE BUFFER whose data is one
// 512-byte control block (CmdProtocal_DiskBlock); its answer is read back with
// a vendor READ BUFFER, again while the disk answers with its busy marker.
//
// - sendOutput writes one frame (the parameter record's direction set to 1).
// - sendInputCore is one read step (direction 0): the length byte and the
//   CDB go out, the read length comes back.
// - sendInput reads and unwraps; while the answer is the busy marker it reads
//   again (a CmdControlParam with m_pollBusy 0 reads once), for at most
//   m_busyPollMs (DEV_TIMEOUT after that). Every attempt is one READ BUFFER.
// - sendCommand is the whole exchange with the static command blocks, on a
//   copy of the caller's parameter record.
//
// The binding keeps no state between calls apart from m_crypt, the
// communication key the API objects pass as the key record when the channel
// is to be encrypted (the binding itself never reads it). Each SCSI command
// holds the transport's per-node lock; no lock covers a write-read pair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BaseAPIEx.h"

class BaseAPIEx_DiskBlock : public BaseAPIEx {
public:
    static constexpr size_t FRAME_CAPACITY = 102400;
    static constexpr size_t CDB_LEN = 16;
    static constexpr uint64_t BLOCK_READ_LEN = 512;
    // WRITE BUFFER mode 02 buffer 05 and READ BUFFER mode 01 buffer 05, with
    // the vendor bytes 01 4F at 13-14.
    static const uint8_t m_thirdPartyWrite[CDB_LEN];
    static const uint8_t m_thirdPartyRead[CDB_LEN];

    ~BaseAPIEx_DiskBlock() override;

    uint32_t sendOutput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                        ProtocalParam_Tarn* param, const CmdSet* command);
    uint32_t sendInput(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                       ProtocalParam_Tarn* param, CmdSet* answer);
    uint32_t sendCommand(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                         ProtocalParam_Tarn* param, const CmdSet* command, CmdSet* answer);
    uint32_t sendInputCore(void* device, void* cosCtx, const CmdCryptParam* crypt, const CmdControlParam* control,
                           ProtocalParam_Tarn* param, CmdSet* answer, uint8_t* out, size_t* ioLen);

    // The read length of one read step for this family.
    uint64_t readLength(const ProtocalParam_Tarn& param) const;

    CmdCryptParam m_crypt;
    // How long busy answers are read again before DEV_TIMEOUT.
    uint64_t m_busyPollMs;
    // Millisecond clock the polling bound is measured with (monotonic by
    // default; tests put a scripted one here).
    uint64_t (*m_clockMs)();

protected:
    // How a family reads: the secure disks read the record's readLen always
    // and force 512 in sendCommand; the Tarn disks read readLen only when
    // hasReadLen is set (else 512) and keep the caller's settings.
    enum class ReadRule { ParamAlways, ParamWhenSet };

    BaseAPIEx_DiskBlock(CmdProtocal* codec, const uint8_t* key, ReadRule rule);
    // Writes a 32-character communication key into m_crypt (AES-256, ECB).
    void setDefaultKey(const uint8_t* key);

private:
    const ReadRule m_readRule;
};
