// The factory rows: which Core serves each COS type, with the arguments its
// constructor takes after the COS type. A row names its Core whether or not
// the Core's classes are built yet; the factory answers NOT_SUPPORTED for a
// row whose Core has no maker below.
#include <cstring>

#include "COSRegistry.h"
#include "HIDKeyCores.h"
#include "LockAndLoaderCores.h"
#include "FPLoaderCores.h"
#include "FPModuleVariantCores.h"
#include "DiskCores.h"
#include "HLNVModuleCores.h"
#include "WBFFPLoaderCore.h"
#include "WBFMOCFPModuleCore.h"
#include "WBFMOCDataFPModuleCore.h"
#include "SensorModuleCores.h"
#include "WBFMOCAdvFPModuleCore.h"
#include "SerialModuleCores.h"
#include "SKFKeyCores.h"
#include "AuxDeviceCores.h"
#include "SerialMOCAdvFPModuleCores.h"
#include "SKFAdvKeyCores.h"

namespace {

// The #core stringizes the class name, and findMaker matches that text, so a row's spelling must
// equal its MAKER entry. Unused argument slots are padded with 0, and nargs tells makeCore how
// many of them to pass on; e.g. ROW2(172, WBFMOCFPModuleCore, 10, 0) gives nargs 2 and args {10,
// 0, 0}.
#define ROW(cos, core) {cos, #core, 0, {0, 0, 0}}
#define ROW1(cos, core, a) {cos, #core, 1, {a, 0, 0}}
#define ROW2(cos, core, a, b) {cos, #core, 2, {a, b, 0}}
#define ROW3(cos, core, a, b, c) {cos, #core, 3, {a, b, c}}

// Rows are grouped by device kind, not sorted, because lookups go through RowIndex. Every cosType
// must be at most COSAPI_COSTYPE_MAX, since RowIndex writes byCos[cosType] without a check. A
// cosType listed twice keeps only its last row. A row with nargs 0 uses the Core's family
// defaults; the others go through the family's applyPositional, and makeCore yields NULL when the
// count does not fit.
const CosRow kRows[] = {
    // Vendor-class USB match-on-chip modules.
    ROW(56, WBFMOCFPModuleCore), ROW(79, WBFMOCFPModuleCore), ROW(80, WBFMOCFPModuleCore),
    ROW(82, WBFMOCFPModuleCore), ROW(84, WBFMOCFPModuleCore), ROW(85, WBFMOCFPModuleCore),
    ROW(87, WBFMOCFPModuleCore), ROW(89, WBFMOCFPModuleCore), ROW(92, WBFMOCFPModuleCore),
    ROW(104, WBFMOCFPModuleCore), ROW(113, WBFMOCFPModuleCore), ROW(117, WBFMOCFPModuleCore),
    ROW(120, WBFMOCFPModuleCore), ROW(124, WBFMOCFPModuleCore), ROW(127, WBFMOCFPModuleCore),
    ROW(149, WBFMOCFPModuleCore), ROW(150, WBFMOCFPModuleCore), ROW(176, WBFMOCFPModuleCore),
    ROW(190, WBFMOCFPModuleCore), ROW(223, WBFMOCFPModuleCore), ROW2(172, WBFMOCFPModuleCore, 10, 0),
    ROW2(178, WBFMOCFPModuleCore, 0, 1),
    ROW(128, WBFMOCFPModulePureCore), ROW(148, WBFMOCFPModulePureCore), ROW(151, WBFMOCFPModulePureCore),
    ROW3(194, WBFMOCDataFPModuleCore, 10, 0, 0), ROW3(198, WBFMOCDataFPModuleCore, 10, 0, 0),
    ROW3(202, WBFMOCDataFPModuleCore, 10, 0, 0), ROW3(225, WBFMOCDataFPModuleCore, 10, 0, 1),
    ROW(215, WBFMOCAdvFPModuleCore),
    ROW1(209, WBFMOCDataAdvFPModuleCore, 10),
    ROW2(205, WBFMOCSecureFPModuleCore, 10, 0), ROW2(206, WBFMOCSecureFPModuleCore, 10, 0),
    ROW2(226, WBFMOCSecureFPModuleCore, 10, 0),

    // Other vendor-class USB devices.
    ROW(81, WBFMOH160FPModuleCore), ROW(86, WBFMOH160FPModuleCore), ROW(88, WBFMOH160FPModuleCore),
    ROW(93, WBFMOH160FPModuleCore), ROW(95, WBFMOH160FPModuleCore), ROW(118, WBFMOH160FPModuleCore),
    ROW(121, WBFMOH160FPModuleCore), ROW(123, WBFMOH160FPModuleCore), ROW(125, WBFMOH160FPModuleCore),
    ROW(161, WBFMOH160FPModuleCore), ROW(171, WBFMOH160FPModuleCore), ROW(191, WBFMOH160FPModuleCore),
    ROW(201, WBFMOH160FPModuleCore), ROW(208, WBFMOH160FPModuleCore),
    ROW(94, WBFMOH160FPModulePureCore), ROW(96, WBFMOH160FPModulePureCore), ROW(107, WBFMOH160FPModulePureCore),
    ROW(119, WBFMOH160FPModulePureCore), ROW(122, WBFMOH160FPModulePureCore),
    ROW(126, WBFMOH160FPModulePureCore), ROW(137, WBFMOH160FPModulePureCore),
    ROW(170, WBFMOH160FPModulePureCore), ROW(192, WBFMOH160FPModulePureCore),
    ROW(203, WBFMOH160FPModulePureCore),
    ROW1(106, WBFMOH96FPModuleCore, 0), ROW1(109, WBFMOH96FPModuleCore, 0), ROW1(114, WBFMOH96FPModuleCore, 0),
    ROW1(186, WBFMOH96FPModuleCore, 32), ROW1(197, WBFMOH96FPModuleCore, 10),
    ROW1(110, WBFMOH96FPModulePureCore, 0), ROW1(115, WBFMOH96FPModulePureCore, 0),
    ROW1(182, WBFMOH96FPModulePureCore, 0), ROW1(187, WBFMOH96FPModulePureCore, 32),
    ROW1(199, WBFMOH96FPModulePureCore, 10),
    ROW1(25, WBFMOHFPModuleCore, 0), ROW1(37, WBFMOHFPModuleCore, 1), ROW1(54, WBFMOHFPModuleCore, 1),
    ROW1(55, WBFMOHFPModuleCore, 1), ROW1(64, WBFMOHFPModuleCore, 1), ROW1(67, WBFMOHFPModuleCore, 1),
    ROW1(83, WBFMOHFPModuleCore, 1), ROW1(90, WBFMOHFPModuleCore, 1), ROW1(105, WBFMOHFPModuleCore, 1),
    ROW1(129, WBFMOHFPModuleCore, 1), ROW1(138, WBFMOHFPModuleCore, 1), ROW1(166, WBFMOHFPModuleCore, 1),
    ROW(108, WBFMOHFPModulePureCore), ROW(130, WBFMOHFPModulePureCore), ROW(139, WBFMOHFPModulePureCore),
    ROW(164, WBFMOHFPModulePureCore),
    ROW(63, WBFMOSFPModuleCore), ROW(74, WBFMOSFPModuleCore), ROW(75, WBFMOSFPModuleCore),
    ROW(77, WBFMOSFPModuleCore), ROW(97, WBFMOSFPModuleCore), ROW(99, WBFMOSFPModuleCore),
    ROW(101, WBFMOSFPModuleCore), ROW(162, WBFMOSFPModuleCore),
    ROW(62, WBFMOSFPModulePureCore), ROW(76, WBFMOSFPModulePureCore), ROW(78, WBFMOSFPModulePureCore),
    ROW(98, WBFMOSFPModulePureCore), ROW(100, WBFMOSFPModulePureCore),
    ROW(132, WBFHLNVMOCFPModuleCore), ROW(165, WBFHLNVMOCFPModuleCore),
    ROW(133, WBFHLNVMOH160FPModuleCore),
    ROW(134, WBFHLNVMOH160FPModulePureCore),
    ROW(222, USBLockModuleCore),
    ROW(103, WBFFPLoaderCore),
    ROW1(185, WBFFPLoader2Core, 1), ROW1(189, WBFFPLoader2Core, 1), ROW1(200, WBFFPLoader2Core, 1),
    ROW1(204, WBFFPLoader2Core, 1),
    ROW(160, USBEgisBootLoaderCore),
    ROW(207, USBDownloadToolCore),
    ROW(169, SKFUKeyCore), ROW(196, SKFUKeyCore),
    ROW(217, SKFAdvUKeyCore), ROW(220, SKFAdvUKeyCore),
    ROW(193, SKFUartUKeyCore),
    ROW(218, SKFAdvUartUKeyCore),
    ROW(210, SKFSPIKeyCore),
    ROW(221, USBNextNBCore),
    ROW(141, USBMockSPICore),

    // HID, CCID and Bluetooth devices.
    ROW(24, HIDMOCFPModuleCore), ROW(36, HIDMOCFPModuleCore), ROW(48, HIDMOCFPModuleCore),
    ROW(51, HIDMOCFPModuleCore), ROW(53, HIDMOCFPModuleCore), ROW(58, HIDMOCFPModuleCore),
    ROW(61, HIDMOCFPModuleCore), ROW(66, HIDMOCFPModuleCore), ROW(71, HIDMOCFPModuleCore),
    ROW(111, HIDMOCFPModuleCore), ROW(112, HIDMOCFPModuleCore),
    ROW(45, HIDFPModulePureCore), ROW(131, HIDFPModulePureCore),
    ROW(136, HIDHLNVMOCFPModuleCore),
    ROW(183, HIDLockFPModuleCore),
    ROW(60, CCIDFPLoaderCore),
    ROW(31, EWalletLoaderCore), ROW(35, EWalletLoaderCore), ROW(38, EWalletLoaderCore),
    ROW(65, EWalletLoaderCore), ROW(68, EWalletLoaderCore), ROW(72, EWalletLoaderCore),
    ROW(116, EWalletLoaderCore), ROW(135, EWalletLoaderCore), ROW(145, EWalletLoaderCore),
    ROW(163, EWalletLoaderCore),
    ROW(184, HIDLockFPLoaderCore),
    ROW1(9, SKFCore, 0),
    ROW(140, SKFMOSKeyCore),
    ROW(7, ZQHomeCore),
    ROW(40, ZQHomeUKeyCore),
    ROW(16, FPModuleCore),
    ROW(70, HIDLegacyKeyCore),
    ROW(0, HIDEWalletCore), ROW(1, HIDEWalletCore),
    ROW(224, HIDFidoCore),
    ROW(41, HIDKeyboardCore),
    ROW(21, HIDMultiCardCore),
    ROW(27, CCIDCommonCore),
    ROW(42, BluetoothKeyboardCore),
    ROW(69, BluetoothPrinterCore),

    // Serial devices.
    ROW(20, SerialMOCFPModuleCore),
    ROW(47, SerialFPModulePureCore),
    ROW1(214, SerialMOCAdvFPModuleCore, 0), ROW1(216, SerialMOCAdvFPModuleCore, 1),
    ROW(211, SerialMOCDataAdvFPModuleCore),
    ROW1(144, SerialMOH80FPModuleCore, 0),
    ROW1(52, SerialMOHFPModuleCore, 0),
    ROW(91, SerialMOSFPModuleCore),
    ROW(102, SerialBIOSFPModuleCore),
    ROW(142, SerialSimpleFPModuleCore),
    ROW(159, SerialLockFPModuleCore),
    ROW(212, SerialLock2FPModuleCore),
    ROW(32, SerialFPLoaderCore),
    ROW(227, SerialFP2LoaderCore),
    ROW(34, SerialM517LoaderCore),
    ROW(213, SerialFPLock2LoaderCore),
    ROW(195, SKFSerialCore),
    ROW(219, SKFAdvSerialCore),

    // Mass-storage devices.
    ROW(33, MassQFortM314Core),
    ROW(46, MassQFortM314PureCore),
    ROW(23, FPDiskLoaderCore),
    ROW1(22, FPDiskType1Core, 1),
    ROW1(29, FPDiskType2Core, 1),
    ROW1(30, FPDiskType3Core, 1),
    ROW1(177, FPDiskAlcorCore, 0),
    ROW(17, FPDiskKPWECore),
    ROW(26, FPDiskTestCOSCore),
    ROW(13, TarnDiskCore), ROW(14, TarnDiskCore), ROW(15, TarnDiskCore),
    ROW(19, SafeDiskCore), ROW(50, SafeDiskCore),
    ROW(175, Safe2DiskCore),
    ROW(59, TaxDiskCore),
    ROW(44, RUvodBlockDiskCore),
    ROW(188, DravikQ9D4Core),
    ROW(39, RUvodTFCore), ROW(43, RUvodTFCore),
};

#undef ROW
#undef ROW1
#undef ROW2
#undef ROW3

// The Core classes that are built. A family is listed here once its binding
// and every API class it makes exist.
#define MAKER(core) {#core, &makeCore<core>}
// findMaker scans this list in order, so a name listed twice resolves to its first entry. Each
// entry instantiates makeCore for its class, which still returns NULL when the family lacks a
// binding maker or a device-API maker. The range-for in findMaker also visits the terminating
// entry, and its m.core check skips it.
const CoreMaker kMakers[] = {
    MAKER(WBFMOCFPModuleCore),
    MAKER(WBFMOCFPModulePureCore),
    MAKER(WBFFPLoaderCore),
    MAKER(WBFFPLoader2Core),
    MAKER(HIDEWalletCore),
    MAKER(HIDKeyboardCore),
    MAKER(HIDLegacyKeyCore),
    MAKER(HIDFidoCore),
    MAKER(HIDMultiCardCore),
    MAKER(SerialLockFPModuleCore),
    MAKER(SerialLock2FPModuleCore),
    MAKER(USBLockModuleCore),
    MAKER(HIDLockFPModuleCore),
    MAKER(SerialM517LoaderCore),
    MAKER(SerialFPLoaderCore),
    MAKER(SerialFP2LoaderCore),
    MAKER(SerialFPLock2LoaderCore),
    MAKER(FPDiskLoaderCore),
    MAKER(USBEgisBootLoaderCore),
    MAKER(USBDownloadToolCore),
    MAKER(CCIDFPLoaderCore),
    MAKER(EWalletLoaderCore),
    MAKER(HIDLockFPLoaderCore),
    MAKER(WBFMOCDataFPModuleCore),
    MAKER(WBFMOCSecureFPModuleCore),
    MAKER(WBFMOH160FPModuleCore),
    MAKER(WBFMOH96FPModuleCore),
    MAKER(WBFMOHFPModuleCore),
    MAKER(WBFMOSFPModuleCore),
    MAKER(WBFMOH160FPModulePureCore),
    MAKER(WBFMOH96FPModulePureCore),
    MAKER(WBFMOHFPModulePureCore),
    MAKER(WBFMOSFPModulePureCore),
    MAKER(HIDFPModulePureCore),
    MAKER(MassQFortM314PureCore),
    MAKER(FPDiskTestCOSCore),
    MAKER(SafeDiskCore),
    MAKER(Safe2DiskCore),
    MAKER(SerialFPModulePureCore),
    MAKER(HIDMOCFPModuleCore),
    MAKER(MassQFortM314Core),
    MAKER(WBFHLNVMOCFPModuleCore),
    MAKER(WBFHLNVMOH160FPModulePureCore),
    MAKER(HIDHLNVMOCFPModuleCore),
    MAKER(WBFMOCAdvFPModuleCore),
    MAKER(WBFMOCDataAdvFPModuleCore),
    MAKER(SerialMOCFPModuleCore),
    MAKER(SerialMOH80FPModuleCore),
    MAKER(SerialMOHFPModuleCore),
    MAKER(SerialMOSFPModuleCore),
    MAKER(SerialBIOSFPModuleCore),
    MAKER(FPDiskAlcorCore),
    MAKER(FPDiskType1Core),
    MAKER(FPDiskType2Core),
    MAKER(FPDiskType3Core),
    MAKER(FPDiskKPWECore),
    MAKER(ZQHomeCore),
    MAKER(ZQHomeUKeyCore),
    MAKER(FPModuleCore),
    MAKER(SKFCore),
    MAKER(SKFMOSKeyCore),
    MAKER(SKFUKeyCore),
    MAKER(SKFUartUKeyCore),
    MAKER(SKFSPIKeyCore),
    MAKER(SKFSerialCore),
    MAKER(TarnDiskCore),
    MAKER(WBFHLNVMOH160FPModuleCore),
    MAKER(CCIDCommonCore),
    MAKER(RUvodTFCore),
    MAKER(RUvodBlockDiskCore),
    MAKER(BluetoothKeyboardCore),
    MAKER(BluetoothPrinterCore),
    MAKER(USBMockSPICore),
    MAKER(SerialSimpleFPModuleCore),
    MAKER(USBNextNBCore),
    MAKER(TaxDiskCore),
    MAKER(SerialMOCAdvFPModuleCore),
    MAKER(SerialMOCDataAdvFPModuleCore),
    MAKER(SKFAdvUKeyCore),
    MAKER(SKFAdvUartUKeyCore),
    MAKER(SKFAdvSerialCore),
    MAKER(DravikQ9D4Core),
    {nullptr, nullptr},  // end of list
};
#undef MAKER

// Index of the rows by COS type, built on first use.
struct RowIndex {
    // One slot per possible COS type lets findRow answer with a single index; the braces leave
    // every slot without a row NULL.
    const CosRow* byCos[COSAPI_COSTYPE_MAX + 1] = {};
    RowIndex() {
        // Pointers go into the static kRows, so they stay valid for the whole program; a later row
        // with the same cosType overwrites an earlier one.
        for (const CosRow& r : kRows) byCos[r.cosType] = &r;
    }
};

}  // namespace

namespace COSRegistry {

// The count comes from the array size, so adding a row needs no other change; a NULL count is
// allowed and still returns the table.
const CosRow* rows(size_t* count) {
    if (count != nullptr) *count = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}

const CosRow* findRow(_COSAPI_COSTYPE cosType) {
    // A function-local static is built once, on the first call, and C++11 makes that first
    // construction safe when several threads call at once.
    static const RowIndex index;
    // A cosType above COSAPI_COSTYPE_MAX gives NULL instead of reading past byCos; e.g. COS type
    // 227 gives the SerialFP2LoaderCore row, and a type with no row gives NULL.
    return cosType <= COSAPI_COSTYPE_MAX ? index.byCos[cosType] : nullptr;
}

const CoreMaker* findMaker(const char* core) {
    // Names are compared by content with strcmp, so the row's string need not be the same pointer
    // as the maker's.
    if (core == nullptr) return nullptr;
    for (const CoreMaker& m : kMakers)
        if (m.core != nullptr && strcmp(m.core, core) == 0) return &m;
    // A name missing from kMakers gives NULL, which the factory turns into NOT_SUPPORTED for that
    // row.
    return nullptr;
}

}  // namespace COSRegistry
