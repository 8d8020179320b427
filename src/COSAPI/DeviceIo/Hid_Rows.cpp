// The HID rows of the device table. Rows differ only in the product ids
// their enumerator accepts (all with the maker's vendor id), in the order
// checked; Connect, DisConnect and Reset are the transport's shared
// operations, and every row's send operation is the one exchange under the
// name its row uses.
#include "DeviceIoTable.h"
#include "Hid.h"
#include "VendorConstants.h"

namespace {

// N is deduced from the row's id array. Each product id is paired with the same maker vendor id,
// since `Hid_Inner_CheckPidVid` matches by index. For example, SKFKey's two ids give vendor list
// {v, v}.
template <size_t N>
uint32_t enumMakerProducts(const uint16_t (&productIds)[N], const _cosDeviceContext* context, char* buffer,
                           size_t* ioLength, size_t* outCount)
{
    // Stack array sized to the row's own id count.
    uint16_t vendorIds[N];
    // Called once per entry; every entry gets the same value.
    for (size_t i = 0; i < N; ++i) vendorIds[i] = makerUsbVendorId();
    // Types are passed as null and the context is forwarded, both unused by
    // `Hid_Inner_EnumDevice_Ex`. Some product ids appear in two rows: 0x00D9 is in D9 and
    // MultiCard_Reader, and 0x0F22 is in Olvane and VX115Loader. A device with such an id is
    // listed by the enumerators of both rows.
    return Hid_Inner_EnumDevice_Ex(vendorIds, productIds, nullptr, N, context, buffer, ioLength, outCount);
}

}  // namespace

extern "C" {

// The send names of the rows: one operation.
#define HID_SEND_ALIAS(Name)                                                                                 \
    uint32_t Hid_SendCmd_##Name##_Ex(void* handle, const _deviceContext* control, const byte* in,           \
                                     size_t inLength, byte* out, size_t* ioOutLength)                       \
    {                                                                                                        \
        return Hid_Inner_SendCmd_Ex(handle, control, in, inLength, out, ioOutLength);                        \
    }
// The send operation of the rows that have no named alias, for example the EWallet rows,
// CommonKey, FPKey and D9.
uint32_t Hid_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                        size_t* ioOutLength)
{
    // The exchange runs under the per-path named mutex inside `Hid_Inner_SendCmd_Ex`.
    return Hid_Inner_SendCmd_Ex(handle, control, in, inLength, out, ioOutLength);
}
// Each alias forwards its arguments unchanged to `Hid_Inner_SendCmd_Ex`, so rows that name
// different send functions behave the same on the wire. Only the enumerator's product list tells
// the rows apart.
HID_SEND_ALIAS(CarvixLoader)
HID_SEND_ALIAS(FPModule)
HID_SEND_ALIAS(FPModuleKey)
HID_SEND_ALIAS(HD_Olvane)
HID_SEND_ALIAS(KWRX91)
HID_SEND_ALIAS(Legacy_GMKey)
HID_SEND_ALIAS(M315)
HID_SEND_ALIAS(M315Loader)
HID_SEND_ALIAS(MOCHLoader)
HID_SEND_ALIAS(MOCH_KRV)
HID_SEND_ALIAS(MOCLoader)
HID_SEND_ALIAS(NR471)
HID_SEND_ALIAS(NR471Loader)
HID_SEND_ALIAS(NovaQ5)
HID_SEND_ALIAS(NovaQ5Loader)
HID_SEND_ALIAS(NovaQ5_KRV)
HID_SEND_ALIAS(NovaQ5_QUARNE)
HID_SEND_ALIAS(Olvane)
HID_SEND_ALIAS(Pelorand)
HID_SEND_ALIAS(SKF)
HID_SEND_ALIAS(Temra)
HID_SEND_ALIAS(VX115)
HID_SEND_ALIAS(VX115Loader)
HID_SEND_ALIAS(VX123Loader)
HID_SEND_ALIAS(VX124Loader)
HID_SEND_ALIAS(Vein_Strova)
HID_SEND_ALIAS(WBFLoader)
HID_SEND_ALIAS(ZQHome)

// One row: its product ids, its enumerator and its function list.
#define HID_ROW(Name, Send, ...)                                                                          \
    static const uint16_t g_Hid_##Name##_Ids[] = {__VA_ARGS__};                                           \
    uint32_t Hid_EnumDevice_##Name##_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength, \
                                        size_t* outCount)                                                 \
    {                                                                                                     \
        return enumMakerProducts(g_Hid_##Name##_Ids, context, buffer, ioLength, outCount);                \
    }                                                                                                     \
    const _deviceFuncList g_Hid_##Name##_FuncList = {Hid_EnumDevice_##Name##_Ex, Hid_Connect_Ex,          \
                                                     Hid_DisConnect_Ex, Send, Hid_Reset_Ex};

HID_ROW(EWallet_Enterprise, Hid_SendCmd_Ex, 0x0102)
HID_ROW(EWallet_Solo, Hid_SendCmd_Ex, 0x0101)
HID_ROW(EWallet_Admin, Hid_SendCmd_Ex, 0x0006)
HID_ROW(EWallet_Bio, Hid_SendCmd_Ex, 0x0401)
HID_ROW(CommonKey, Hid_SendCmd_Ex, 0x0701)
HID_ROW(FPKey, Hid_SendCmd_Ex, 0x0901)
HID_ROW(ZQHome, Hid_SendCmd_ZQHome_Ex, 0x0B01)
HID_ROW(D9, Hid_SendCmd_Ex, 0x00D9)
HID_ROW(SKFKey, Hid_SendCmd_SKF_Ex, 0x0009, 0x100C)
HID_ROW(FPModuleKey, Hid_SendCmd_FPModuleKey_Ex, 0x0C01)
HID_ROW(EWallet_Zelqo, Hid_SendCmd_Ex, 0x0103)
HID_ROW(MultiCard_Reader, Hid_SendCmd_Ex, 0x00D9)
HID_ROW(FPModule, Hid_SendCmd_FPModule_Ex, 0x0F01)
HID_ROW(NovaQ5, Hid_SendCmd_NovaQ5_Ex, 0x0F04)
HID_ROW(NovaQ5Loader, Hid_SendCmd_NovaQ5Loader_Ex, 0x0F03)
HID_ROW(WBFLoader, Hid_SendCmd_WBFLoader_Ex, 0x0202)
HID_ROW(NovaQ5_KRV, Hid_SendCmd_NovaQ5_KRV_Ex, 0x0F05, 0x0F31, 0x0F32, 0x0F33, 0x0F34, 0x0F35, 0x0F36, 0x0F37, 0x0F38, 0x0F39)
HID_ROW(NovaQ5_QUARNE, Hid_SendCmd_NovaQ5_QUARNE_Ex, 0x0F06)
HID_ROW(Legacy_GMKey, Hid_SendCmd_Legacy_GMKey_Ex, 0x0803)
HID_ROW(Olvane, Hid_SendCmd_Olvane_Ex, 0x0F0A, 0x0F22, 0x0F25, 0x0F26, 0x0F27, 0x0F28, 0x0F29, 0x0F2A, 0x0F2B, 0x0F2C, 0x0F2D, 0x0F2E, 0x0F2F)
HID_ROW(MOCH_KRV, Hid_SendCmd_MOCH_KRV_Ex, 0x0F09)
HID_ROW(HD_Olvane, Hid_SendCmd_HD_Olvane_Ex, 0x0F0C)
HID_ROW(MOCHLoader, Hid_SendCmd_MOCHLoader_Ex, 0x0F07)
HID_ROW(Vein_Strova, Hid_SendCmd_Vein_Strova_Ex, 0x0F0E)
HID_ROW(MOCLoader, Hid_SendCmd_MOCLoader_Ex, 0x0F20)
HID_ROW(M315, Hid_SendCmd_M315_Ex, 0x0F41)
HID_ROW(M315Loader, Hid_SendCmd_M315Loader_Ex, 0x0F40)
HID_ROW(Temra, Hid_SendCmd_Temra_Ex, 0x0F50)
HID_ROW(Pelorand, Hid_SendCmd_Pelorand_Ex, 0x0F51)
HID_ROW(KWRX91, Hid_SendCmd_KWRX91_Ex, 0x0F52)
HID_ROW(CarvixLoader, Hid_SendCmd_CarvixLoader_Ex, 0x0F21)
HID_ROW(VX115Loader, Hid_SendCmd_VX115Loader_Ex, 0x0F22)
HID_ROW(VX115, Hid_SendCmd_VX115_Ex, 0x0F23, 0x0F70, 0x0F71, 0x0F72, 0x0F73, 0x0F74, 0x0F75, 0x0F76, 0x0F77, 0x0F78, 0x0F79, 0x0F7A, 0x0F7B, 0x0F7C, 0x0F7D, 0x0F7E, 0x0F7F)
HID_ROW(VX123Loader, Hid_SendCmd_VX123Loader_Ex, 0x0106)
HID_ROW(VX124Loader, Hid_SendCmd_VX124Loader_Ex, 0x0F24)
HID_ROW(NR471, Hid_SendCmd_NR471_Ex, 0x0F61, 0x0F62)
HID_ROW(NR471Loader, Hid_SendCmd_NR471Loader_Ex, 0x0F60)

}  // extern "C"
