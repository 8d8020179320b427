// The C interface of the device library: enumerate devices, open one as a
// connection, read its device information and reach its device-management,
// PIN, fingerprint, firmware and secure-connection operations.
//
// Conventions of every entry point that takes a connection: the first
// argument is the _COSAPIContext* returned by COSAPI_Connect, the second a
// _cosDeviceContext* transfer-control block that may be NULL and is handed
// on unchanged. A NULL connection gives ARGUMENTBAD; a connection whose
// device kind lacks the object the operation belongs to gives NOT_SUPPORTED;
// otherwise the result is exactly what the device object returns. Every
// entry point returns a COS return code (COSRet in COSCommon.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "COSAPI_DevInfo.h"
#include "COSAPI_Records.h"
#include "COSAPI_SDCP.h"
#include "COSAPI_Types.h"
#include "COSCommon.h"
#include "DeviceIo.h"  // _COSAPI_ENUM_ELEMENT, _cosDeviceContext

// Framing of COSAPI_SendCommandEx (values in DevAPI.h).
enum _COSAPI_CMDSET_TYPE : uint32_t;

// The connection handle; opaque to callers.
struct _COSAPIContext;

extern "C" {

// ---------------------------------------------------------------------------
// Enumeration and connection

// Lists every present device once per COS type it can be driven as: devices
// in transport-table order, and within one device its COS types in registry
// order, each with the device's path. count is required (ARGUMENTBAD when
// NULL): on input the capacity of out in elements, on output the number of
// elements needed (out NULL, or BUFFER_TOO_SMALL) or written. Any other
// failure leaves *count untouched. A device whose device type has no COS
// type is skipped.
uint32_t COSAPI_EnumDevice(_cosDeviceContext* ctx, _COSAPI_ENUM_ELEMENT* out, size_t* count);

// Opens the device named by element as the element's COS type and runs the
// device object's start-up. *out is written only on success; on failure
// nothing stays open. DEV_BUSY (nothing opened) when an earlier connection of
// the same path is still left to its worker (below) after about a second.
uint32_t COSAPI_Connect(const _COSAPI_ENUM_ELEMENT* element, _cosDeviceContext* ctx, _COSAPIContext** out);

// Runs the device object's close-down and frees the connection in every
// case (the handle is invalid afterwards); returns the close-down's result.
// A running threaded fingerprint operation is cancelled and its worker
// waited for about a second; a worker cancelled before (a stop's) is not
// waited for. One that still waits for the answers a silent device owes it
// is left to end on its own: the connection is then closed and freed by a
// thread of its own once the worker has ended, and 0 is returned.
uint32_t COSAPI_DisConnect(_COSAPIContext* conn, _cosDeviceContext* ctx);

// Zeroes info and fills the fields that flags selects. Bit 0x2 (COS type) is
// answered here from the connection; the remaining bits (possibly none) go to
// the device object.
uint32_t COSAPI_GetDeviceInfo(_COSAPIContext* conn, _cosDeviceContext* ctx, uint32_t flags, _COSAPI_DevInfo* info);

// ---------------------------------------------------------------------------
// Device management

uint32_t COSAPI_ImportCommCryptKey(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* data, size_t len);
uint32_t COSAPI_SetCommCryptKey(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* key, size_t len);
// *active: 1 when the connection's frames are encrypted now, 0 in plaintext
// (a module without the secure channel accepts a key and stays in plaintext).
uint32_t COSAPI_GetCommCryptState(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t* active);
uint32_t COSAPI_FormatDevice(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t mode, const uint8_t* data,
                             size_t len);
uint32_t COSAPI_SignWithSM2(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                            uint8_t* sig, size_t* sigLen);
uint32_t COSAPI_SwitchSerialParameter(_COSAPIContext* conn, _cosDeviceContext* ctx, uint32_t baud,
                                      uint8_t flowControl, uint8_t dataBits, uint8_t parity, uint8_t stopBits);
uint32_t COSAPI_SendCommand(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* in, size_t inLen,
                            uint8_t* out, size_t* outLen);
uint32_t COSAPI_SendCommandEx(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_CMDSET_TYPE type,
                              const uint8_t* in, size_t inLen, uint8_t* out, size_t* outLen);
uint32_t COSAPI_Shuffle(_COSAPIContext* conn, _cosDeviceContext* ctx);
uint32_t COSAPI_SetUSBSelectiveSuspend(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t value);

// ---------------------------------------------------------------------------
// PIN management (PIN type first)

uint32_t COSAPI_InitPIN(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, const uint8_t* pin,
                        size_t len);
uint32_t COSAPI_VerifyPIN(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, const uint8_t* pin,
                          size_t len);
uint32_t COSAPI_ChangePIN(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, const uint8_t* oldPin,
                          size_t oldLen, const uint8_t* newPin, size_t newLen);
uint32_t COSAPI_GetRetryCount(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, size_t* count);
uint32_t COSAPI_GetPINInitState(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, uint8_t* state);
uint32_t COSAPI_ClearPINState(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType);
uint32_t COSAPI_GetPINVerifyState(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t pinType, uint8_t* state);

// ---------------------------------------------------------------------------
// Type maps and settings

// *devType is written only on success; NULL devType gives ARGUMENTBAD.
uint32_t COSAPI_DevTypeFromCOSType(uint32_t cosType, uint32_t* devType);
// The COS types of a device type in registry order: *count first, the list
// only when list is not NULL (room for 21 entries, the longest list).
uint32_t COSAPI_COSTypesFromDevType(uint32_t devType, _COSAPI_COSTYPE* list, size_t* count);
// Stores a library-wide setting byte; returns 0.
uint32_t COSAPI_SetLibraryConfigure(uint8_t value);

// ---------------------------------------------------------------------------
// Fingerprint operations. Enrolment and verification are two-phase: the
// start call returns at once and the caller polls the state entry point
// (each poll asks the module once) until 0 or a failure.

uint32_t COSAPI_EnrollFP(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_EnrollFPMessage* message);
uint32_t COSAPI_GetEnrollFPStateEx(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                   const _COSAPI_GetFPStatusParam* param, _COSAPI_FPRecord* out);
uint32_t COSAPI_GetEnrollFPState(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_FPRecord* out);
uint32_t COSAPI_VerifyFP(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_VerifyFPMessage* message);
uint32_t COSAPI_GetVerifyFPStateEx(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                   const _COSAPI_GetFPStatusParam* param, _COSAPI_VerifyFPResult* out,
                                   size_t* count);
uint32_t COSAPI_GetVerifyFPState(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_VerifyFPResult* out,
                                 size_t* count);
uint32_t COSAPI_GetFPList(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_FPRecord* out, size_t* count);
uint32_t COSAPI_GetFPList_BIOS(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_FPRecord* out,
                               size_t* count);
uint32_t COSAPI_AbortFP(_COSAPIContext* conn, _cosDeviceContext* ctx);
uint32_t COSAPI_DeleteFP(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* list,
                         size_t count);
uint32_t COSAPI_CalibrateFP(_COSAPIContext* conn, _cosDeviceContext* ctx);
uint32_t COSAPI_IsFPRecordsEqual(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* a,
                                 const _COSAPI_FPRecord* b);
uint32_t COSAPI_EnrollImage(_COSAPIContext* conn, _cosDeviceContext* ctx);
uint32_t COSAPI_GetSensorImage(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t type, uint8_t* out,
                               size_t* len);
uint32_t COSAPI_GetEnrollFPData(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t* out, size_t* len);
uint32_t COSAPI_GetEnrollFPModule(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t* out, size_t* len);
uint32_t COSAPI_ImportFPData(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* data, size_t len);
uint32_t COSAPI_ImportFPModule(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* data, size_t len);
uint32_t COSAPI_WriteFPName(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                            const char* name);
uint32_t COSAPI_ReadFPName(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                           char* out, size_t* len);
uint32_t COSAPI_GetFPVerifyState(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPRecord* record,
                                 uint8_t* state);
uint32_t COSAPI_SetFPSensorParam(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_FPSensorParam* param);
uint32_t COSAPI_GetFPSensorParam(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_FPSensorParam* param);

// ---------------------------------------------------------------------------
// Firmware of fingerprint modules (device-management object)

// Reaches the device object with image mode 1.
uint32_t COSAPI_FPModule_UpdateCOS(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* image, size_t len,
                                   ProgressCallback cb, void* cbArg);
uint32_t COSAPI_FPModule_DownloadCOS(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* image,
                                     size_t len, ProgressCallback cb, void* cbArg);
// Switch to the boot loader: mode 1, and mode 3 for the _V2 form.
uint32_t COSAPI_FPModule_ToLoader(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t a, size_t b);
uint32_t COSAPI_FPModule_ToLoader_V2(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t a, size_t b);
uint32_t COSAPI_FPModule_ClearCOS(_COSAPIContext* conn, _cosDeviceContext* ctx);
uint32_t COSAPI_FPModule_WriteSN(_COSAPIContext* conn, _cosDeviceContext* ctx, const uint8_t* sn, size_t len);
uint32_t COSAPI_FPModule_GetChallenge(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t* out, size_t* len);

// ---------------------------------------------------------------------------
// Secure connection (fingerprint object)

uint32_t COSAPI_SDCP_GetCertSizes(_COSAPIContext* conn, _cosDeviceContext* ctx, size_t* size1, size_t* size2,
                                  size_t* size3);
uint32_t COSAPI_SDCP_ConnectSecure(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                   const _COSAPI_SDCP_Handshake_Host* host, _COSAPI_SDCP_Handshake_Device** out);
// The exported name is spelled so.
uint32_t COSAPI_SDCP_ReonnectSecure(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                    const _COSAPI_SDCP_Reconnect_Host* host, _COSAPI_SDCP_Reconnect_Device** out);
uint32_t COSAPI_SDCP_EnrollBegin(_COSAPIContext* conn, _cosDeviceContext* ctx, _COSAPI_DATA_BLOB** out);
uint32_t COSAPI_SDCP_EnrollCommit(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_DATA_BLOB* in);
uint32_t COSAPI_SDCP_EnrollDiscard(_COSAPIContext* conn, _cosDeviceContext* ctx);
uint32_t COSAPI_SDCP_IdentifyConfirm(_COSAPIContext* conn, _cosDeviceContext* ctx, const _COSAPI_DATA_BLOB* in,
                                     _COSAPI_DATA_BLOB** out1, _COSAPI_DATA_BLOB** out2);
uint32_t COSAPI_SDCP_GetSecureFPList(_COSAPIContext* conn, _cosDeviceContext* ctx,
                                     _COSAPI_SDCP_SecureFingerType type, _COSAPI_FPRecord* out, size_t* count);
// Any non-zero flag switches the protection on.
uint32_t COSAPI_SDCP_SetCertProtect(_COSAPIContext* conn, _cosDeviceContext* ctx, uint8_t flag);

}  // extern "C"
