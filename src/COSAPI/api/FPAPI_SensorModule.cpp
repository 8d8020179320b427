/*
 * Defines the six family rows that decide which optional operations, image type 4 and calibration
 * context each sensor module class gets. It also instantiates the template once for the
 * vendor-class USB link and once for the plain serial link.
 */
#include "FPAPI_SensorModule.h"

#include "BaseAPIEx_SerialFPModule.h"
#include "BaseAPIEx_WBFKey.h"
#include "FPAPI_SensorModuleImpl.h"

//                                  name                       type 4  params frame  calibrate on caller's ctx
const SensorFamilyRow kSensorRowWbfMoh = {"vendor-class USB, MOH", true, true, true, false};
const SensorFamilyRow kSensorRowWbfMos = {"vendor-class USB, MOS", false, false, false, false};
const SensorFamilyRow kSensorRowSerialMoh80 = {"serial line, MOH 80", true, true, false, false};
const SensorFamilyRow kSensorRowSerialMoh = {"serial line, MOH", true, true, true, false};
const SensorFamilyRow kSensorRowSerialMos = {"serial line, MOS", false, false, false, false};
// Only the BIOS row calibrates on the caller's context; the others calibrate on a copy limited to
// 5000 ms.
const SensorFamilyRow kSensorRowSerialBios = {"serial line, BIOS", false, false, false, true};

template class FPAPI_SensorModule<MocWbfLink>;
template class FPAPI_SensorModule<MocSerialPlainLink>;
