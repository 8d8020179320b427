# The C interface of the device library: enumeration, connect/disconnect,
# device information, the forwarding rule of every entry point and the SDCP
# records, over a recording transport and recording device objects.
set(CAPI_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CAPI_MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core)

cos_add_test(capi_test
  SOURCES ${CAPI_DIR}/CapiFakes.cpp ${CAPI_DIR}/CapiConnectTest.cpp ${CAPI_DIR}/CapiForwardTest.cpp
          ${CAPI_DIR}/CapiSdcpTest.cpp
  MODULES ${CAPI_MODULES})

# The emulated module driven through the C interface only: behind the fast
# DeviceIo test transport, and behind the real libusb on a umockdev testbed.
# (The emulator libraries are declared by the emulator, fingerprint, harness
# and vendor-class USB fragments, which are read after this one.)
cos_add_test(capi_e2e_test
  SOURCES ${CAPI_DIR}/CapiE2eSeamTest.cpp
  MODULES ${CAPI_MODULES}
  LIBS fpmodule_emulator_finger)

if(UMOCKDEV_FOUND)
  cos_add_test(capi_usb_e2e_test
    SOURCES ${CAPI_DIR}/CapiE2eUsbTest.cpp
    MODULES ${CAPI_MODULES}
    LIBS fpmodule_emulator_finger fpmodule_emulator_usb
    UMOCKDEV)
endif()

# Faults at every step and a hang during connect, against the emulated module
# behind the real libusb.
if(UMOCKDEV_FOUND)
  cos_add_test(capi_fault_matrix_test
    SOURCES ${CAPI_DIR}/CapiFaultMatrixUsbTest.cpp
    MODULES ${CAPI_MODULES}
    LIBS fpmodule_emulator_finger fpmodule_emulator_usb
    UMOCKDEV)
endif()

# Two threads polling and cancelling on one connection (fast test transport).
cos_add_test(capi_two_threads_test
  SOURCES ${CAPI_DIR}/CapiTwoThreadsTest.cpp
  MODULES ${CAPI_MODULES}
  LIBS fpmodule_emulator_finger)

# Fingerprint operations on an encrypted channel, behind the real libusb.
if(UMOCKDEV_FOUND)
  cos_add_test(capi_encrypted_usb_test
    SOURCES ${CAPI_DIR}/CapiEncryptedUsbTest.cpp
    MODULES ${CAPI_MODULES}
    LIBS fpmodule_emulator_finger fpmodule_emulator_usb
    UMOCKDEV)
endif()
