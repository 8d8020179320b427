// The vendor-class USB rows of the device table. Rows differ only in the
// vendor:product pairs their enumerator accepts, in the order checked (a bare
// product id goes with the maker's vendor id); Connect, DisConnect, SendCmd
// and Reset are the transport's shared operations.
#include "DeviceIoTable.h"
#include "USBWBF.h"
#include "VendorConstants.h"

namespace {

// One vendor:product pair of a row's match list. A vendorId equal to kMakerVendor stands for the
// maker's vendor id, which enumPairs fills in on each enumeration.
struct UsbIdPair {
    uint16_t vendorId;
    uint16_t productId;
};

// Marks a pair whose vendor is the maker's; the id itself is looked up at run
// time because a setting may replace it. Vendor id 0 is never assigned.
constexpr uint16_t kMakerVendor = 0;

// Turns a row's pair list into the two parallel arrays the shared enumerator takes. N is deduced
// from the row's array, so the stack arrays below always have exactly one slot per pair and the
// count passed on cannot drift from the list.
template <size_t N>
uint32_t enumPairs(const UsbIdPair (&pairs)[N], const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                   size_t* outCount)
{
    // Index i of vendorIds and index i of productIds together form one pair;
    // USBWBF_Inner_IsEWalletDevice accepts a device only when both match at the same index.
    uint16_t vendorIds[N];
    uint16_t productIds[N];
    for (size_t i = 0; i < N; ++i) {
        // The maker's id is looked up again on every enumeration, so a changed setting takes
        // effect at the next one. Example: {M, 0x0F09} becomes {makerUsbVendorId(), 0x0F09}, while
        // {0x1C7A, 0x1000} keeps its own vendor id.
        vendorIds[i] = pairs[i].vendorId == kMakerVendor ? makerUsbVendorId() : pairs[i].vendorId;
        productIds[i] = pairs[i].productId;
    }
    // Types go in as null: USBWBF_Inner_EnumDevice_Ex ignores both types and context. Buffer
    // sizing and the device count follow UsbCommon_EnumDevices.
    return USBWBF_Inner_EnumDevice_Ex(vendorIds, productIds, nullptr, N, context, buffer, ioLength, outCount);
}

// Short alias so each row can list maker pairs as {M, product}.
constexpr uint16_t M = kMakerVendor;

}  // namespace

// One row: its match list, its enumerator and its function list.
#define USBWBF_ROW(Enumerator, FuncList, ...)                                                                  \
    static const UsbIdPair FuncList##_Ids[] = {__VA_ARGS__};                                                  \
    uint32_t Enumerator(const _cosDeviceContext* context, char* buffer, size_t* ioLength, size_t* outCount)  \
    {                                                                                                         \
        return enumPairs(FuncList##_Ids, context, buffer, ioLength, outCount);                                \
    }                                                                                                         \
    const _deviceFuncList FuncList = {Enumerator, USBWBF_Connect_Ex, USBWBF_DisConnect_Ex, USBWBF_SendCmd_Ex, \
                                      USBWBF_Reset_Ex};
// Builds the enumerator name USBWBF_EnumDevice_<Name>_Ex and the list name
// g_USBWBF_<Name>_FuncList. Each Name must match a USBWBF_DECLARE_ENUM entry in the header, so the
// enumerator defined here is the one declared there. Example: MOH_KRV gives
// USBWBF_EnumDevice_MOH_KRV_Ex, g_USBWBF_MOH_KRV_FuncList and the pair array
// g_USBWBF_MOH_KRV_FuncList_Ids.
#define USBWBF_NAMED_ROW(Name, ...) \
    USBWBF_ROW(USBWBF_EnumDevice_##Name##_Ex, g_USBWBF_##Name##_FuncList, __VA_ARGS__)

extern "C" {

// The unnamed row uses the plain header names USBWBF_EnumDevice_Ex and g_USBWBF_FuncList. It
// accepts only the maker's product 0x0201.
USBWBF_ROW(USBWBF_EnumDevice_Ex, g_USBWBF_FuncList, {M, 0x0201})
USBWBF_NAMED_ROW(MOH_KRV, {M, 0x0F08}, {M, 0x0F3A}, {M, 0x0F3B}, {M, 0x0F3C}, {M, 0x0F3D}, {M, 0x0F3E}, {M, 0x0F3F})
USBWBF_NAMED_ROW(MOCH_KRV, {M, 0x0F09})
USBWBF_NAMED_ROW(MOS_Olvane, {M, 0x0F0B})
USBWBF_NAMED_ROW(MOH_M519, {M, 0x0F0D})
USBWBF_NAMED_ROW(MOH_7VEK, {M, 0x0F0F})
USBWBF_NAMED_ROW(Temra, {M, 0x0F11})
USBWBF_NAMED_ROW(MOS_M518_DY264, {M, 0x0F12})
USBWBF_NAMED_ROW(MOS_M518_Y7, {M, 0x0F13})
USBWBF_NAMED_ROW(VOLM, {M, 0x0F14})
USBWBF_NAMED_ROW(MOCH_5TAR, {M, 0x1000})
USBWBF_NAMED_ROW(MOCH_X91_7VEK, {M, 0x1010})
USBWBF_NAMED_ROW(MOCH_X91_VX, {M, 0x1001})
USBWBF_NAMED_ROW(MOCH_OLDRIX, {M, 0x1002})
USBWBF_NAMED_ROW(MOCH_KRV_8K47, {M, 0x1011})
USBWBF_NAMED_ROW(MOCH_M426, {M, 0x1003})
USBWBF_NAMED_ROW(MOS_KWTRE_RMV51, {M, 0x1004})
USBWBF_NAMED_ROW(MOS_KWTRE_Y7, {M, 0x1006})
USBWBF_NAMED_ROW(VOLM_Loader, {M, 0x0105})
USBWBF_NAMED_ROW(MOCH_QZ47, {M, 0x1012})
USBWBF_NAMED_ROW(VOLM96, {M, 0x0F15})
USBWBF_NAMED_ROW(Tornvik, {M, 0x1020})
USBWBF_NAMED_ROW(Carvix, {M, 0x1021})
USBWBF_NAMED_ROW(Belmora, {M, 0x1005})
USBWBF_NAMED_ROW(MOCH_VX114, {M, 0x1007})
USBWBF_NAMED_ROW(MOCH_VX117, {M, 0x1009})
USBWBF_NAMED_ROW(VX118, {M, 0x100A})
USBWBF_NAMED_ROW(MOCH_VX115, {M, 0x1008}, {M, 0x105B})
USBWBF_NAMED_ROW(MOCH_Keyboard, {M, 0x1014})
USBWBF_NAMED_ROW(Mock_SPI, {M, 0x0F16})
USBWBF_NAMED_ROW(VX124, {M, 0x1030})
USBWBF_NAMED_ROW(EgisBootloader, {0x1C7A, 0x1000}, {0x1C7A, 0x1002})
USBWBF_NAMED_ROW(K8RX91W, {M, 0x1052})
USBWBF_NAMED_ROW(VX122, {M, 0x1024})
USBWBF_NAMED_ROW(Vein_Strova, {M, 0x0F17})
USBWBF_NAMED_ROW(VX126, {M, 0x1051})
USBWBF_NAMED_ROW(VX3XX, {M, 0x1053})
USBWBF_NAMED_ROW(MOCH_Fido_7vek, {M, 0x1013})
USBWBF_NAMED_ROW(SKFKey, {M, 0x100B}, {M, 0x100F})
USBWBF_NAMED_ROW(Common80, {M, 0x1055}, {M, 0x1056}, {M, 0x105A}, {M, 0x8001}, {M, 0x8020}, {M, 0x8021}, {M, 0x8022},
                 {M, 0x8023}, {M, 0x8024}, {M, 0x8025}, {M, 0x8026}, {M, 0x8027}, {M, 0x8028}, {M, 0x8029},
                 {M, 0x802A}, {M, 0x802B}, {M, 0x802C}, {M, 0x802D}, {M, 0x802E}, {M, 0x802F}, {M, 0x0F73})
USBWBF_NAMED_ROW(VX124B, {M, 0x1058})
USBWBF_NAMED_ROW(VX123, {M, 0x1023})
USBWBF_NAMED_ROW(R451, {M, 0x1059}, {M, 0x100E})
USBWBF_NAMED_ROW(WirelessKey, {M, 0x100D})
USBWBF_NAMED_ROW(Common96, {M, 0x8050}, {M, 0x8051}, {M, 0x8052}, {M, 0x8053}, {M, 0x8054}, {M, 0x8055}, {M, 0x8056},
                 {M, 0x8057}, {M, 0x8058}, {M, 0x8059}, {M, 0x805A}, {M, 0x805B}, {M, 0x805C}, {M, 0x805D},
                 {M, 0x805E}, {M, 0x805F})
USBWBF_NAMED_ROW(Common160, {0x33A7, 0x2636}, {M, 0x0F72})
USBWBF_NAMED_ROW(DownloadTool, {M, 0x9999})
USBWBF_NAMED_ROW(NextNB, {0x298D, 0x6500})
USBWBF_NAMED_ROW(LockModule, {M, 0x0F19})

}  // extern "C"

#undef USBWBF_NAMED_ROW
#undef USBWBF_ROW
