// Cores of the lock modules, the serial firmware loaders and the
// fingerprint-disk loader. Each offers the device API only, over a binding
// made with its plain constructor.
#pragma once

#include "BaseAPIEx_HIDKey.h"
#include "BaseAPIEx_QFortModule.h"
#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_SerialLockFPModule.h"
#include "BaseAPIEx_SerialWDL.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

// Each object is defined in LockAndLoaderCores.cpp. Its template argument is the binding type,
// which matches the second VX_CORE argument of the Core that uses it below.
extern const FamilyTraits<BaseAPIEx_SerialLockFPModule> kSerialLockFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_SerialLockFPModule> kSerialLock2FPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kUSBLockModuleTraits;
extern const FamilyTraits<BaseAPIEx_HIDKey> kHIDLockFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_SerialWDL> kSerialM517LoaderTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialFPLoaderTraits;
extern const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialFP2LoaderTraits;
extern const FamilyTraits<BaseAPIEx_SerialLockFPModule> kSerialFPLock2LoaderTraits;
extern const FamilyTraits<BaseAPIEx_SimpleDisk> kFPDiskLoaderTraits;

// Each line gives the Core's name, its binding type and its traits object. A new lock or loader
// needs an extern above, a definition in the .cpp and a line here.
VX_CORE(SerialLockFPModuleCore, BaseAPIEx_SerialLockFPModule, kSerialLockFPModuleTraits);
VX_CORE(SerialLock2FPModuleCore, BaseAPIEx_SerialLockFPModule, kSerialLock2FPModuleTraits);
// The USB lock module sits on the vendor-class key binding and the HID lock module on the HID key
// binding.
VX_CORE(USBLockModuleCore, BaseAPIEx_WBFKey, kUSBLockModuleTraits);
VX_CORE(HIDLockFPModuleCore, BaseAPIEx_HIDKey, kHIDLockFPModuleTraits);
VX_CORE(SerialM517LoaderCore, BaseAPIEx_SerialWDL, kSerialM517LoaderTraits);
VX_CORE(SerialFPLoaderCore, BaseAPIEx_SerialFPModule, kSerialFPLoaderTraits);
VX_CORE(SerialFP2LoaderCore, BaseAPIEx_SerialFPModule, kSerialFP2LoaderTraits);
VX_CORE(SerialFPLock2LoaderCore, BaseAPIEx_SerialLockFPModule, kSerialFPLock2LoaderTraits);
// The disk loader is the only Core here over BaseAPIEx_SimpleDisk.
VX_CORE(FPDiskLoaderCore, BaseAPIEx_SimpleDisk, kFPDiskLoaderTraits);
