// Bluetooth transport. Not available on this platform: every operation
// answers 0x8000000A (call not supported), so the dispatch never reports or
// opens a Bluetooth device.
#pragma once

#include "DeviceIo.h"

extern "C" {
uint32_t BtEWallet_Inner_EnumDevice_Ex(const char* nameFilter, uint32_t type, const _cosDeviceContext* context,
                                       char* buffer, size_t* ioLength, size_t* outCount);
uint32_t BtEWallet_EnumDevice_Common_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                        size_t* outCount);
uint32_t BtEWallet_EnumDevice_Keyboard_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                          size_t* outCount);
uint32_t BtEWallet_EnumDevice_Printer_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                         size_t* outCount);
uint32_t BtEWallet_Inner_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle,
                                    const char* service, const char* writeCharacteristic,
                                    const char* notifyCharacteristic);
uint32_t BtEWallet_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle);
uint32_t BtEWallet_Connect_Printer_Ex(const char* path, const _cosDeviceContext* context, void** outHandle);
uint32_t BtEWallet_DisConnect_Ex(void* handle, const _cosDeviceContext* context);
uint32_t BtEWallet_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength,
                              byte* out, size_t* ioOutLength);
uint32_t BtEWallet_Reset_Ex(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLength);

// The e-wallet envelope (protocol/AesEnvelope.h) for the Bluetooth e-wallets,
// defined in protocol/BtEWalletEnvelope.cpp; nothing in the library calls them. Key of 32 bytes, IV of 16 (ivLength is not
// read). A null out asks for the size; a short one gives 0x80000006 with the
// size written back. A bad envelope gives 0x8000000C.
uint32_t BtEWallet_Inner_SendData_Encrypt(const byte* key, size_t keyLength, const byte* iv, size_t ivLength,
                                          const byte* in, size_t inLength, byte* out, size_t* ioOutLength);
uint32_t BtEWallet_Inner_ReceiveData_Decrypt(const byte* key, size_t keyLength, const byte* iv, size_t ivLength,
                                             const byte* in, size_t inLength, byte* out, size_t* ioOutLength);
}
