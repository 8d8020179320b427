// The match-on-chip module families on other transports, each the shared
// template (FPAPI_MOCModule.h) with its row (MocLinks.cpp):
//
//   FPAPI_QFortModule        module frames in vendor SCSI blocks: state polls
//                            repeated while busy (11 exchanges in all), 32-byte
//                            index table, image type 3 in chunks read with
//                            3500-byte answers, identification without the
//                            feature flag; no calibration, no BIOS list.
//   FPAPI_HIDMOCFPModule     HID reports: the caller's context throughout; the
//                            report time-out field is 900 ms for the
//                            verification poll and 1000 ms for the cancel
//                            (others: the link's bound), 32-byte index table.
//   FPAPI_SerialMOCFPModule  serial line: every exchange on its own time-out
//                            (300 ms starts and lists, 800 ms polls, 500 ms
//                            cancel, 5000 ms calibration, 60000 ms images),
//                            busy and failed exchanges repeated by the
//                            binding, 32-byte index table, image type 3.
//
// These three compare records by their contents (FPAPI's comparison).
#pragma once

#include "FPAPI_MOCModule.h"
#include "MocLinks.h"

class FPAPI_QFortModule : public FPAPI_MOCModule<MocQFortLink> {
public:
    explicit FPAPI_QFortModule(BaseAPIEx_QFortModule* baseAPI) : FPAPI_MOCModule(baseAPI, kMocRowQFort) {}
};

class FPAPI_HIDMOCFPModule : public FPAPI_MOCModule<MocHidLink> {
public:
    explicit FPAPI_HIDMOCFPModule(BaseAPIEx_HIDKey* baseAPI) : FPAPI_MOCModule(baseAPI, kMocRowHid) {}
};

class FPAPI_SerialMOCFPModule : public FPAPI_MOCModule<MocSerialLink> {
public:
    explicit FPAPI_SerialMOCFPModule(BaseAPIEx_SerialFPModule* baseAPI) : FPAPI_MOCModule(baseAPI, kMocRowSerial) {}
};
