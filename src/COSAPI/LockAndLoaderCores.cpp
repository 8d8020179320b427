/*
 * Defines the nine traits objects of the lock-module and loader Cores, each through devOnlyTraits
 * with a binding type, a device class and a name that repeats the Core's name in the header. Three
 * families share BaseAPIEx_SerialLockFPModule and two share BaseAPIEx_SerialFPModule; within each
 * group they differ only in their device class.
 */
#include "LockAndLoaderCores.h"

#include "DevAPI_FPDiskLoader.h"
#include "DevAPI_LockModule.h"
#include "DevAPI_SerialLoader.h"

// These two families use the same binding type and differ only in the device class.
const FamilyTraits<BaseAPIEx_SerialLockFPModule> kSerialLockFPModuleTraits =
    devOnlyTraits<BaseAPIEx_SerialLockFPModule, DevAPI_SerialLockFPModule>("SerialLockFPModuleCore");
const FamilyTraits<BaseAPIEx_SerialLockFPModule> kSerialLock2FPModuleTraits =
    devOnlyTraits<BaseAPIEx_SerialLockFPModule, DevAPI_SerialLock2FPModule>("SerialLock2FPModuleCore");
const FamilyTraits<BaseAPIEx_WBFKey> kUSBLockModuleTraits =
    devOnlyTraits<BaseAPIEx_WBFKey, DevAPI_USBLockModule>("USBLockModuleCore");
const FamilyTraits<BaseAPIEx_HIDKey> kHIDLockFPModuleTraits =
    devOnlyTraits<BaseAPIEx_HIDKey, DevAPI_HIDLockFPModule>("HIDLockFPModuleCore");
const FamilyTraits<BaseAPIEx_SerialWDL> kSerialM517LoaderTraits =
    devOnlyTraits<BaseAPIEx_SerialWDL, DevAPI_SerialM517Loader>("SerialM517LoaderCore");
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialFPLoaderTraits =
    devOnlyTraits<BaseAPIEx_SerialFPModule, DevAPI_SerialFPLoader>("SerialFPLoaderCore");
const FamilyTraits<BaseAPIEx_SerialFPModule> kSerialFP2LoaderTraits =
    devOnlyTraits<BaseAPIEx_SerialFPModule, DevAPI_SerialFP2Loader>("SerialFP2LoaderCore");
// Named as a loader, but built over the lock-module binding type with DevAPI_SerialLock2Loader.
const FamilyTraits<BaseAPIEx_SerialLockFPModule> kSerialFPLock2LoaderTraits =
    devOnlyTraits<BaseAPIEx_SerialLockFPModule, DevAPI_SerialLock2Loader>("SerialFPLock2LoaderCore");
const FamilyTraits<BaseAPIEx_SimpleDisk> kFPDiskLoaderTraits =
    devOnlyTraits<BaseAPIEx_SimpleDisk, DevAPI_FPDiskLoader>("FPDiskLoaderCore");
