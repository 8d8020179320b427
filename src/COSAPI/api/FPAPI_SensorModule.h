// Sensor-only fingerprint modules: match on host (MOH), MOS and the serial
// BIOS module, on vendor-class USB or a serial line. Templates are neither
// kept nor matched in the module, so only calibration (0x40), cancel
// (0xF2), image capture (0x43-0x45; type 4: 0x22 with data 00), frame
// capture (0x22 + mode) and, on the MOH families, three sensor parameters
// (0x47 write: low bytes of param1-3 then 13 zeros; 0x46 read: 3 bytes) are
// offered. Here 0x46/0x47 are the sensor parameters, not the chunked image
// of the match-on-chip modules. Every other FPAPI slot keeps its default.
//
// Each operation is one exchange (the serial classes: one write, one read,
// no busy repetition). Checks in order: binding, status parser, null
// arguments (a null length before an unlisted image type), unlisted image
// type (NOT_SUPPORTED, nothing sent). Image/frame: buffer null gives the
// length only; a buffer shorter than the answer gives BUFFER_TOO_SMALL with
// the length unchanged and nothing copied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FPAPI.h"
#include "MocLinks.h"

// What the classes of one family differ in.
struct SensorFamilyRow {
    const char* name;
    bool imageType4;          // image type 4 (frame 0x22 with data 00)
    bool sensorParams;        // slots 24/25 offered
    bool captureFrame;        // captureFrame offered
    bool calibrateCallerCtx;  // calibration on the caller's context (else a copy with 5000 ms)
};

template <class Link>
class FPAPI_SensorModule : public FPAPI {
public:
    using Binding = typename Link::Binding;

    static constexpr uint8_t CMD_FRAME = 0x22;
    static constexpr uint8_t CMD_CALIBRATE = 0x40;
    static constexpr uint8_t CMD_IMAGE = 0x43;  // + image type 0-2
    static constexpr uint8_t CMD_PARAM_READ = 0x46;
    static constexpr uint8_t CMD_PARAM_WRITE = 0x47;
    static constexpr uint8_t CMD_CANCEL = 0xF2;
    static constexpr size_t PARAM_BLOCK = 16;
    static constexpr uint32_t CALIBRATE_MS = 5000;
    static constexpr uint32_t IMAGE_MS = 60000;
    static constexpr uint32_t FRAME_MS = 4000;

    FPAPI_SensorModule(Binding* baseAPI, const SensorFamilyRow& row);
    ~FPAPI_SensorModule() override;

    uint32_t abortFP(void* handle, _cosDeviceContext* ctx) override;
    uint32_t calibrateFP(void* handle, _cosDeviceContext* ctx) override;
    uint32_t getSensorImage(void* handle, _cosDeviceContext* ctx, uint8_t type, uint8_t* out,
                            size_t* len) override;
    uint32_t setFPSensorParam(void* handle, _cosDeviceContext* ctx, const _COSAPI_FPSensorParam* p) override;
    uint32_t getFPSensorParam(void* handle, _cosDeviceContext* ctx, _COSAPI_FPSensorParam* p) override;
    // One frame in `mode` (0x22). NOT_SUPPORTED on the families without it.
    uint32_t captureFrame(void* handle, _cosDeviceContext* ctx, uint8_t mode, uint8_t* out, size_t* len);

    const SensorFamilyRow& row() const { return m_row; }
    // Test seam: drop the status parser (every operation then answers
    // RECVPARSER_INVALID).
    void dropParserForTest();

private:
    uint32_t checkObjects() const;
    // One exchange; timeoutMs 0: the caller's context as it came.
    uint32_t exchange(void* handle, _cosDeviceContext* ctx, uint32_t timeoutMs, uint8_t cmd, const uint8_t* data,
                      size_t len, CmdSet_SModule& answer);
    uint32_t capture(void* handle, _cosDeviceContext* ctx, uint32_t timeoutMs, uint8_t cmd, const uint8_t* data,
                     size_t dataLen, uint8_t* out, size_t* len);

    Binding* m_baseAPI;                // borrowed
    RecvParser_SModule* m_recvParser;  // owned
    const SensorFamilyRow& m_row;
};

extern const SensorFamilyRow kSensorRowWbfMoh;
extern const SensorFamilyRow kSensorRowWbfMos;
extern const SensorFamilyRow kSensorRowSerialMoh80;
extern const SensorFamilyRow kSensorRowSerialMoh;
extern const SensorFamilyRow kSensorRowSerialMos;
extern const SensorFamilyRow kSensorRowSerialBios;

// The constructors' unsigned char of the MOH classes is not used.
class FPAPI_WBFMOHFPModule : public FPAPI_SensorModule<MocWbfLink> {
public:
    explicit FPAPI_WBFMOHFPModule(BaseAPIEx_WBFKey* b, uint8_t /*unused*/ = 0)
        : FPAPI_SensorModule(b, kSensorRowWbfMoh) {}
};
class FPAPI_WBFMOH160FPModule : public FPAPI_SensorModule<MocWbfLink> {
public:
    explicit FPAPI_WBFMOH160FPModule(BaseAPIEx_WBFKey* b) : FPAPI_SensorModule(b, kSensorRowWbfMoh) {}
};
class FPAPI_WBFMOH96FPModule : public FPAPI_SensorModule<MocWbfLink> {
public:
    explicit FPAPI_WBFMOH96FPModule(BaseAPIEx_WBFKey* b) : FPAPI_SensorModule(b, kSensorRowWbfMoh) {}
};
class FPAPI_WBFMOSFPModule : public FPAPI_SensorModule<MocWbfLink> {
public:
    explicit FPAPI_WBFMOSFPModule(BaseAPIEx_WBFKey* b) : FPAPI_SensorModule(b, kSensorRowWbfMos) {}
};
class FPAPI_SerialMOH80FPModule : public FPAPI_SensorModule<MocSerialPlainLink> {
public:
    explicit FPAPI_SerialMOH80FPModule(BaseAPIEx_SerialFPModule* b) : FPAPI_SensorModule(b, kSensorRowSerialMoh80) {}
};
class FPAPI_SerialMOHFPModule : public FPAPI_SensorModule<MocSerialPlainLink> {
public:
    explicit FPAPI_SerialMOHFPModule(BaseAPIEx_SerialFPModule* b, uint8_t /*unused*/ = 0)
        : FPAPI_SensorModule(b, kSensorRowSerialMoh) {}
};
class FPAPI_SerialMOSFPModule : public FPAPI_SensorModule<MocSerialPlainLink> {
public:
    explicit FPAPI_SerialMOSFPModule(BaseAPIEx_SerialFPModule* b) : FPAPI_SensorModule(b, kSensorRowSerialMos) {}
};
class FPAPI_SerialBIOSFPModule : public FPAPI_SensorModule<MocSerialPlainLink> {
public:
    explicit FPAPI_SerialBIOSFPModule(BaseAPIEx_SerialFPModule* b) : FPAPI_SensorModule(b, kSensorRowSerialBios) {}
};
