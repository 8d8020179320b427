# The C interface of the device library: enumeration, connect/disconnect,
# device information, the forwarding rule of every entry point and the SDCP
# records, over a recording transport and recording device objects.
set(CAPI_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CAPI_MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core)

cos_add_test(capi_test
  SOURCES ${CAPI_DIR}/CapiFakes.cpp ${CAPI_DIR}/CapiConnectTest.cpp ${CAPI_DIR}/CapiForwardTest.cpp
          ${CAPI_DIR}/CapiSdcpTest.cpp
  MODULES ${CAPI_MODULES})
