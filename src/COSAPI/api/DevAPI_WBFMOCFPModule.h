// Device management of the match-on-chip fingerprint module on vendor-class
// USB: device information, firmware-loader switch (both guards), clearing the
// user firmware, USB selective suspend and raw pass-through (Pure class),
// plus format, SM2 signature, the secure channel and the connect-time
// initialisation that decodes the module's features and fetches the channel
// IV (full class). The connect-time reads have a 2000 ms time-out of their
// own.
//
// Both classes are the module family implementation (DevAPI_FPModuleFamily.h)
// over BaseAPIEx_WBFKey with this family's descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DevAPI_FPModuleFamily.h"

class BaseAPIEx_WBFKey;
class CmdCryptParam;
class CmdSet_SModule;

// One module exchange through `binding`: compose cmd + data, reset the answer
// buffer (when asked; an answer without a buffer keeps the status only),
// send, and turn the status byte into a COS code. Shared by the module's
// fingerprint and self-test classes.
uint32_t SModule_Exchange(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                          const CmdCryptParam* crypt, uint8_t cmd, const uint8_t* data, size_t len,
                          CmdSet_SModule& answer, bool resetAnswer);

// Raw pass-through in plaintext over the vendor-class binding
// (FPModule_PassThrough).
uint32_t SModule_PassThrough(BaseAPIEx_WBFKey* binding, void* handle, _cosDeviceContext* ctx,
                             _COSAPI_CMDSET_TYPE type, const uint8_t* in, size_t inLen, uint8_t* out,
                             size_t* ioOutLen);

extern const FPModuleFamilyDesc kWBFMOCFPModulePureFamily;
extern const FPModuleFamilyDesc kWBFMOCFPModuleFamily;

class DevAPI_WBFMOCFPModulePure : public DevAPI_FPModuleFamily<BaseAPIEx_WBFKey> {
public:
    static constexpr uint32_t SUPPORTED_DEVINFO = 0x369818;

    // The binding is borrowed. The wait flag says whether toLoader reads the
    // module's answer (1 by default).
    explicit DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding);
    DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding, unsigned char waitToLoaderAnswer);

protected:
    DevAPI_WBFMOCFPModulePure(BaseAPIEx_WBFKey* binding, const FPModuleFamilyDesc& desc, _COSAPI_COSTYPE cosType,
                              unsigned char waitToLoaderAnswer);
};

class DevAPI_WBFMOCFPModule : public DevAPI_WBFMOCFPModulePure {
public:
    DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* binding, _COSAPI_COSTYPE cosType);
    DevAPI_WBFMOCFPModule(BaseAPIEx_WBFKey* binding, _COSAPI_COSTYPE cosType, unsigned char waitToLoaderAnswer);
};
