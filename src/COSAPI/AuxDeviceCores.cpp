/*
 * Builds the constant family descriptions behind the auxiliary device cores. Each builder starts
 * from devOnlyTraits, which carries the device API class and the core's name, then sets the maker
 * pointers for any other API the device offers. Each maker is an ApiShape::plain instance that
 * creates the named concrete class as its base API type. The tax disk instead copies the KPWE
 * disk's whole description and adds a tax maker to it.
 */
#include "AuxDeviceCores.h"

#include "DevAPI_PassThrough.h"
#include "DiskCores.h"
#include "PrinterAPI_BluetoothPrinter.h"
#include "RUvodTFAPI.h"
#include "ReaderAPI_HIDMultiCard.h"
#include "SPIAPI_WBFFPModule.h"
#include "TaxAPI_TaxDisk.h"

namespace {

constexpr FamilyTraits<BaseAPIEx_CCIDKey> ccidCommon() {
    FamilyTraits<BaseAPIEx_CCIDKey> s = devOnlyTraits<BaseAPIEx_CCIDKey, DevAPI_CCIDCommon>("CCIDCommonCore");
    // The card reader core gets a reader API alongside its pass-through device API.
    s.makeReader = &ApiShape<BaseAPIEx_CCIDKey>::plain<ReaderAPI, ReaderAPI_CCIDCommon>;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_RUvod> ruvodTF() {
    FamilyTraits<BaseAPIEx_RUvod> s = devOnlyTraits<BaseAPIEx_RUvod, DevAPI_RUvodTF>("RUvodTFCore");
    // Both makers are bound to the same BaseAPIEx_RUvod type, so the authentication and RTQM
    // objects work over the same binding as the device API.
    s.makeAuth = &ApiShape<BaseAPIEx_RUvod>::plain<AuthAPI, AuthAPI_RUvodTF>;
    s.makeRTQM = &ApiShape<BaseAPIEx_RUvod>::plain<RTQMAPI, RTQMAPI_RUvodTF>;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_RUvodCryptStore> ruvodBlockDisk() {
    FamilyTraits<BaseAPIEx_RUvodCryptStore> s =
        devOnlyTraits<BaseAPIEx_RUvodCryptStore, DevAPI_RUvodBlockDisk>("RUvodBlockDiskCore");
    s.makeDisk = &ApiShape<BaseAPIEx_RUvodCryptStore>::plain<DiskAPI, DiskAPI_RUvodBlockDisk>;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_Bluetooth> bluetoothPrinter() {
    FamilyTraits<BaseAPIEx_Bluetooth> s =
        devOnlyTraits<BaseAPIEx_Bluetooth, DevAPI_BluetoothPrinter>("BluetoothPrinterCore");
    s.makePrinter = &ApiShape<BaseAPIEx_Bluetooth>::plain<PrinterAPI, PrinterAPI_BluetoothPrinter>;
    return s;
}

constexpr FamilyTraits<BaseAPIEx_USBMockSPI> usbMockSPI() {
    FamilyTraits<BaseAPIEx_USBMockSPI> s = devOnlyTraits<BaseAPIEx_USBMockSPI, DevAPI_USBMockSPI>("USBMockSPICore");
    s.makeSPI = &ApiShape<BaseAPIEx_USBMockSPI>::plain<SPIAPI, SPIAPI_WBFFPModule>;
    return s;
}

// The KPWE disk's classes, with the tax operations over the same binding.
// (The KPWE descriptor is a constant, set before any dynamic initialisation.)
FamilyTraits<BaseAPIEx_TarnVX> taxDisk() {
    // The whole KPWE description is copied, so every maker it sets is kept. Only the name and the
    // tax maker differ.
    FamilyTraits<BaseAPIEx_TarnVX> s = kFPDiskKPWETraits;
    s.name = "TaxDiskCore";
    s.makeTax = &ApiShape<BaseAPIEx_TarnVX>::plain<TaxAPI, TaxAPI_TaxDisk>;
    return s;
}

}  // namespace

const FamilyTraits<BaseAPIEx_CCIDKey> kCCIDCommonTraits = ccidCommon();
const FamilyTraits<BaseAPIEx_RUvod> kRUvodTFTraits = ruvodTF();
const FamilyTraits<BaseAPIEx_RUvodCryptStore> kRUvodBlockDiskTraits = ruvodBlockDisk();
// The keyboard, simple serial and NextNB cores set no makers besides the device API, so they need
// no builder.
const FamilyTraits<BaseAPIEx_Bluetooth> kBluetoothKeyboardTraits =
    devOnlyTraits<BaseAPIEx_Bluetooth, DevAPI_BluetoothKeyboard>("BluetoothKeyboardCore");
const FamilyTraits<BaseAPIEx_Bluetooth> kBluetoothPrinterTraits = bluetoothPrinter();
const FamilyTraits<BaseAPIEx_USBMockSPI> kUSBMockSPITraits = usbMockSPI();
const FamilyTraits<BaseAPIEx_SerialSimple> kSerialSimpleFPModuleTraits =
    devOnlyTraits<BaseAPIEx_SerialSimple, DevAPI_SerialSimple>("SerialSimpleFPModuleCore");
const FamilyTraits<BaseAPIEx_WBFKey> kUSBNextNBTraits =
    devOnlyTraits<BaseAPIEx_WBFKey, DevAPI_NextNB>("USBNextNBCore");
// taxDisk is not constexpr, so this constant is set during dynamic initialisation and relies on
// kFPDiskKPWETraits already holding its value.
const FamilyTraits<BaseAPIEx_TarnVX> kTaxDiskTraits = taxDisk();
