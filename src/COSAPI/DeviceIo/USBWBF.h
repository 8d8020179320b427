// Vendor-class USB transport over libusb-1.0: devices with a class-0xFF
// interface carrying a bulk IN and a bulk OUT endpoint (and optionally an
// interrupt IN endpoint 0x83). Moves raw bytes; framing and command retries
// belong to the binding above.
//
// Each open device is guarded by a pair of recursive mutexes shared by every
// handle of the same path: one for the OUT direction, one for the IN
// direction. Whenever both are taken, OUT is taken first.
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "DeviceIo.h"

// Size of the receive buffer, and the largest request of one read (an
// answer longer than a request is read in several).
constexpr size_t USBWBF_RX_BUFFER_SIZE = 102400;
constexpr size_t USBWBF_RX_REQUEST_SIZE = 16384;
// Default idle time of the idle monitor when special operation 8 carries no
// parameter, and the monitor's polling period.
constexpr uint64_t USBWBF_DEFAULT_IDLE_MS = 300;
constexpr uint64_t USBWBF_MONITOR_PERIOD_MS = 200;
// No kernel driver was detached on claim.
constexpr uint8_t USBWBF_NO_DETACHED_INTERFACE = 255;

class USB_WBF_LIBUSB_DEVICE {
public:
    USB_WBF_LIBUSB_DEVICE() = default;
    ~USB_WBF_LIBUSB_DEVICE();
    USB_WBF_LIBUSB_DEVICE(const USB_WBF_LIBUSB_DEVICE&) = delete;
    USB_WBF_LIBUSB_DEVICE& operator=(const USB_WBF_LIBUSB_DEVICE&) = delete;

    // Look up (or create) the out/in mutex pair of this object's path and
    // take a reference on it.
    void init_mutex();
    // The idle monitor's thread body.
    void autosuspend_monitor();

    libusb_context* ctx = nullptr;               // own context, one per open device
    libusb_device** deviceList = nullptr;        // kept so the device stays referenced
    libusb_device* device = nullptr;
    // Null while closed (idle or failed reopen). Changed only under both
    // mutexes; read without them to decide whether a reopen is needed.
    std::atomic<libusb_device_handle*> handle{nullptr};
    std::recursive_mutex* outMutex = nullptr;    // owned by the path table
    std::recursive_mutex* inMutex = nullptr;
    char path[1024] = {0};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t interfaceNumber = 0;
    uint8_t detachedInterface = USBWBF_NO_DETACHED_INTERFACE;
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint8_t interruptIn = 0;  // 0x83 or 0
    uint8_t* rx = nullptr;    // USBWBF_RX_BUFFER_SIZE bytes
    size_t rxLength = 0;
    std::thread* monitor = nullptr;
    uint64_t idleMs = 0;
    std::atomic<uint64_t> lastActivityMs{0};  // monotonic milliseconds, at the start and end of each transfer
    // Transfers between their start and end; the idle monitor closes the
    // handle only when none is, deciding under activityMutex so that a
    // transfer that starts meanwhile sees the handle closed and reopens it.
    std::mutex activityMutex;
    unsigned transfersInFlight = 0;
    std::atomic<uint8_t> stop{0};

    // Wakes the monitor early at disconnect.
    std::mutex monitorWaitMutex;
    std::condition_variable monitorWake;

    // Path table: name -> mutex, with the number of objects using each name
    // so that a pair lives until the last object of its path is gone. Built
    // on first use and never destroyed, so a disconnect that runs during
    // process exit still finds it.
    struct NamedMutex {
        std::recursive_mutex* mutex;
        size_t users;
    };
    static std::map<std::string, NamedMutex>& m_mutex_table();
    static std::recursive_mutex& m_static_mutex();

private:
    void release_mutex();
    bool mutexReferenced = false;
};

extern "C" {

// Libusb error code -> DeviceIoRet code.
uint32_t USBWBF_Inner_Ret_Libusb2DeviceIo(int libusbError);

// Shared enumerator of all vendor-class rows: lists the first class-0xFF
// interface of every device whose vendor:product pair is in the lists.
uint32_t USBWBF_Inner_EnumDevice_Ex(const uint16_t* vendorIds, const uint16_t* productIds, const uint32_t* types,
                                    size_t count, const _cosDeviceContext* context, char* buffer, size_t* ioLength,
                                    size_t* outCount);

uint32_t USBWBF_Connect_Ex(const char* path, const _cosDeviceContext* context, void** outHandle);
uint32_t USBWBF_DisConnect_Ex(void* handle, const _cosDeviceContext* context);
uint32_t USBWBF_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength, byte* out,
                           size_t* ioOutLength);
uint32_t USBWBF_Inner_SendCmd_Ex(void* handle, const _deviceContext* control, const byte* in, size_t inLength,
                                 byte* out, size_t* ioOutLength, uint32_t unused);
uint32_t USBWBF_Reset_Ex(void* handle, const _deviceContext* control, byte* out, size_t* ioOutLength);

// The row enumerators (one per vendor-class row of the device table).
uint32_t USBWBF_EnumDevice_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength, size_t* outCount);
#define USBWBF_DECLARE_ENUM(Name)                                                                          \
    uint32_t USBWBF_EnumDevice_##Name##_Ex(const _cosDeviceContext* context, char* buffer, size_t* ioLength, \
                                           size_t* outCount);
USBWBF_DECLARE_ENUM(MOH_KRV)
USBWBF_DECLARE_ENUM(MOCH_KRV)
USBWBF_DECLARE_ENUM(MOS_Olvane)
USBWBF_DECLARE_ENUM(MOH_M519)
USBWBF_DECLARE_ENUM(MOH_7VEK)
USBWBF_DECLARE_ENUM(Temra)
USBWBF_DECLARE_ENUM(MOS_M518_DY264)
USBWBF_DECLARE_ENUM(MOS_M518_Y7)
USBWBF_DECLARE_ENUM(VOLM)
USBWBF_DECLARE_ENUM(MOCH_5TAR)
USBWBF_DECLARE_ENUM(MOCH_X91_7VEK)
USBWBF_DECLARE_ENUM(MOCH_X91_VX)
USBWBF_DECLARE_ENUM(MOCH_OLDRIX)
USBWBF_DECLARE_ENUM(MOCH_KRV_8K47)
USBWBF_DECLARE_ENUM(MOCH_M426)
USBWBF_DECLARE_ENUM(MOS_KWTRE_RMV51)
USBWBF_DECLARE_ENUM(MOS_KWTRE_Y7)
USBWBF_DECLARE_ENUM(VOLM_Loader)
USBWBF_DECLARE_ENUM(MOCH_QZ47)
USBWBF_DECLARE_ENUM(VOLM96)
USBWBF_DECLARE_ENUM(Tornvik)
USBWBF_DECLARE_ENUM(Carvix)
USBWBF_DECLARE_ENUM(Belmora)
USBWBF_DECLARE_ENUM(MOCH_VX114)
USBWBF_DECLARE_ENUM(MOCH_VX117)
USBWBF_DECLARE_ENUM(VX118)
USBWBF_DECLARE_ENUM(MOCH_VX115)
USBWBF_DECLARE_ENUM(MOCH_Keyboard)
USBWBF_DECLARE_ENUM(Mock_SPI)
USBWBF_DECLARE_ENUM(VX124)
USBWBF_DECLARE_ENUM(EgisBootloader)
USBWBF_DECLARE_ENUM(K8RX91W)
USBWBF_DECLARE_ENUM(VX122)
USBWBF_DECLARE_ENUM(Vein_Strova)
USBWBF_DECLARE_ENUM(VX126)
USBWBF_DECLARE_ENUM(VX3XX)
USBWBF_DECLARE_ENUM(MOCH_Fido_7vek)
USBWBF_DECLARE_ENUM(SKFKey)
USBWBF_DECLARE_ENUM(Common80)
USBWBF_DECLARE_ENUM(VX124B)
USBWBF_DECLARE_ENUM(VX123)
USBWBF_DECLARE_ENUM(R451)
USBWBF_DECLARE_ENUM(WirelessKey)
USBWBF_DECLARE_ENUM(Common96)
USBWBF_DECLARE_ENUM(Common160)
USBWBF_DECLARE_ENUM(DownloadTool)
USBWBF_DECLARE_ENUM(NextNB)
USBWBF_DECLARE_ENUM(LockModule)
#undef USBWBF_DECLARE_ENUM

}  // extern "C"
