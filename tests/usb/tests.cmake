# Vendor-class USB transport and the USB emulation harness.
if(UMOCKDEV_FOUND)
  cos_add_test(usb_harness_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsbEmulationTest.cpp
    LIBS usb_emulation
    UMOCKDEV)
endif()
if(UMOCKDEV_FOUND)
  cos_add_test(usb_wbf_transport_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsbWbfTransportTest.cpp
    MODULES cos_deviceio cos_util
    LIBS usb_emulation
    UMOCKDEV)
endif()
