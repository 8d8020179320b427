# Vendor-class USB transport and the USB emulation harness. These tests drive
# the real libusb against emulated devices and run under umockdev-wrapper.
if(UMOCKDEV_FOUND)
  cos_add_test(usb_harness_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsbEmulationTest.cpp
    LIBS usb_emulation
    UMOCKDEV)
  cos_add_test(usb_harness_uevents_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsbEmulationUeventsTest.cpp
    LIBS usb_emulation
    UMOCKDEV)
  if(COS_SANITIZE)
    set_tests_properties(usb_harness_uevents_test PROPERTIES
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
  endif()
  cos_add_test(usb_wbf_transport_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsbWbfTransportTest.cpp
    MODULES cos_deviceio cos_util
    LIBS usb_emulation
    UMOCKDEV)
  cos_add_test(usb_wbf_idle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsbWbfIdleTest.cpp
    MODULES cos_deviceio cos_util
    LIBS usb_emulation
    UMOCKDEV)
endif()

if(UMOCKDEV_FOUND)
  cos_add_test(usb_maker_vid_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsbMakerVidTest.cpp
    MODULES cos_deviceio cos_util
    LIBS usb_emulation
    UMOCKDEV)
  set_tests_properties(usb_maker_vid_test PROPERTIES ENVIRONMENT "COSAPI_MAKER_USB_VID=1234")
endif()
