// SCSI generic transport: USB disks reached through the Linux SCSI layer.
//
// Discovery reads the SCSI device directory of sysfs (peripheral type and
// vendor string of every SCSI device), keeps direct-access disks (type 0) and
// CD/DVD units (type 5) whose vendor string, trailing spaces removed, is one
// of the row's list exactly, and maps each to its device node in /dev (the
// block node preferred over the SCSI generic one). A command is one SCSI
// command block with optional data, passed with the SG_IO pass-through ioctl
// (interface 'S') on the opened node under the node's named mutex
// "MassStorage_Lock_" + path.
//
// SendCmd input: one length byte n (1..16), n bytes of command block, then in
// write mode (1) the data to write; read mode (2) takes exactly 1 + n bytes
// and reads at most *ioOutLen bytes into out; *ioOutLen becomes the number
// the device sent (the kernel's residual count taken off). A command fails
// on a SCSI status other than GOOD (BUSY and TASK SET FULL: DEV_BUSY), on a
// host adapter or driver error (their time-outs: TIMEOUT), on sense data
// other than "no sense" or "recovered error", and with RECEIVE_DATA_INVALID
// on a residual count outside the data length. A failed read leaves out and
// *ioOutLen as they were.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DeviceIo.h"

// Default time-out of one command when the control record gives none.
constexpr unsigned int MASSSTORAGE_DEFAULT_TIMEOUT_MS = 60000;
// Largest command block the pass-through carries.
constexpr size_t MASSSTORAGE_MAX_CDB = 16;
// Sense buffer handed to the ioctl.
constexpr size_t MASSSTORAGE_SENSE_LEN = 32;
// Work buffer of one device name or node path.
constexpr size_t MASSSTORAGE_NAME_LEN = 512;

extern "C" {

// A vendor validator: checks the SCSI device `name` below the SCSI device
// directory and, on 0, replaces the name in ioName with the node path.
typedef uint32_t (*MassStorage_Validator)(const char* directory, char* ioName, size_t nameSize);

uint32_t MassStorage_Inner_EnumDevice_Ex(MassStorage_Validator validator, const _cosDeviceContext* context,
                                         char* list, size_t* ioSize, size_t* outCount);
uint32_t MassStorage_Inner_IsValidDevice(const char* directory, const char* const* vendorList, size_t vendorCount,
                                         char* ioName, size_t nameSize);
uint32_t MassStorage_Inner_IsValidDevice_Common(const char* directory, char* ioName, size_t nameSize);
uint32_t MassStorage_Inner_IsValidDevice_Tarn(const char* directory, char* ioName, size_t nameSize);
uint32_t MassStorage_Inner_IsValidDevice_QFortM314(const char* directory, char* ioName, size_t nameSize);
uint32_t MassStorage_Inner_IsValidDevice_TaxDisk(const char* directory, char* ioName, size_t nameSize);
uint32_t MassStorage_Inner_IsValidDevice_TFCard(const char* directory, char* ioName, size_t nameSize);
// Reads the first line of directory/fileName (newline removed, at most
// valueSize - 1 characters).
uint32_t MassStorage_Inner_GetFileValue(const char* directory, const char* fileName, char* value,
                                        size_t valueSize);
// The node in /dev whose device number is the one in classDirectory/dev and
// whose kind is `kind` (0 block, 1 character); the newest of several.
uint32_t MassStorage_Inner_get_dev_node(const char* classDirectory, int kind, char* outPath, size_t pathSize);

uint32_t MassStorage_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle);
uint32_t MassStorage_DisConnect_Ex(void* handle, const _cosDeviceContext* context);
uint32_t MassStorage_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLen,
                                byte* out, size_t* ioOutLen);
uint32_t MassStorage_Reset_Ex(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLen);

// The row enumerators.
#define MASSSTORAGE_DECLARE_ENUM(Name)                                                                 \
    uint32_t MassStorage_EnumDevice##Name##_Ex(const _cosDeviceContext* context, char* list, size_t* ioSize, \
                                               size_t* outCount);
MASSSTORAGE_DECLARE_ENUM()
MASSSTORAGE_DECLARE_ENUM(_3639)
MASSSTORAGE_DECLARE_ENUM(_3861)
MASSSTORAGE_DECLARE_ENUM(_261)
MASSSTORAGE_DECLARE_ENUM(_KPWEDisk)
MASSSTORAGE_DECLARE_ENUM(_BlockDisk)
MASSSTORAGE_DECLARE_ENUM(_BeltuDisk1)
MASSSTORAGE_DECLARE_ENUM(_BeltuDisk2)
MASSSTORAGE_DECLARE_ENUM(_BeltuDisk3)
MASSSTORAGE_DECLARE_ENUM(_FPDisk_TestCOS)
MASSSTORAGE_DECLARE_ENUM(_QFortM314)
MASSSTORAGE_DECLARE_ENUM(_TFCard)
MASSSTORAGE_DECLARE_ENUM(_StrovaDisk)
MASSSTORAGE_DECLARE_ENUM(_TaxDisk)
MASSSTORAGE_DECLARE_ENUM(_Block2Disk)
MASSSTORAGE_DECLARE_ENUM(_VXDisk)
#undef MASSSTORAGE_DECLARE_ENUM

}  // extern "C"
