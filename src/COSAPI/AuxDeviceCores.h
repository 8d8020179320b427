// Cores of the devices whose device API is a raw pass-through (card reader,
// TF card, block disk, Bluetooth keyboard and printer, SPI bridge, simple
// serial module, NextNB) and of the tax disk, which is the KPWE fingerprint
// disk with the tax operations beside.
#pragma once

#include "BaseAPIEx_Bluetooth.h"
#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_RUvod.h"
#include "BaseAPIEx_SPIKey.h"
#include "BaseAPIEx_SerialSimple.h"
#include "BaseAPIEx_TarnVX.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSRegistry.h"

extern const FamilyTraits<BaseAPIEx_CCIDKey> kCCIDCommonTraits;
extern const FamilyTraits<BaseAPIEx_RUvod> kRUvodTFTraits;
extern const FamilyTraits<BaseAPIEx_RUvodCryptStore> kRUvodBlockDiskTraits;
extern const FamilyTraits<BaseAPIEx_Bluetooth> kBluetoothKeyboardTraits;
extern const FamilyTraits<BaseAPIEx_Bluetooth> kBluetoothPrinterTraits;
extern const FamilyTraits<BaseAPIEx_USBMockSPI> kUSBMockSPITraits;
extern const FamilyTraits<BaseAPIEx_SerialSimple> kSerialSimpleFPModuleTraits;
extern const FamilyTraits<BaseAPIEx_WBFKey> kUSBNextNBTraits;
extern const FamilyTraits<BaseAPIEx_TarnVX> kTaxDiskTraits;

VX_CORE(CCIDCommonCore, BaseAPIEx_CCIDKey, kCCIDCommonTraits);
VX_CORE(RUvodTFCore, BaseAPIEx_RUvod, kRUvodTFTraits);
VX_CORE(RUvodBlockDiskCore, BaseAPIEx_RUvodCryptStore, kRUvodBlockDiskTraits);
VX_CORE(BluetoothKeyboardCore, BaseAPIEx_Bluetooth, kBluetoothKeyboardTraits);
VX_CORE(BluetoothPrinterCore, BaseAPIEx_Bluetooth, kBluetoothPrinterTraits);
VX_CORE(USBMockSPICore, BaseAPIEx_USBMockSPI, kUSBMockSPITraits);
VX_CORE(SerialSimpleFPModuleCore, BaseAPIEx_SerialSimple, kSerialSimpleFPModuleTraits);
VX_CORE(USBNextNBCore, BaseAPIEx_WBFKey, kUSBNextNBTraits);
VX_CORE(TaxDiskCore, BaseAPIEx_TarnVX, kTaxDiskTraits);
