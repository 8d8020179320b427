# Vendor-class USB frame codec and binding.
set(WBF_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(wbf_codec_test
  SOURCES ${WBF_TEST_DIR}/CodecTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS fpmodule_emulator)

cos_add_test(wbf_binding_test
  SOURCES ${WBF_TEST_DIR}/BindingTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS fpmodule_emulator)

# The same emulator behind the umockdev USB harness and the real libusb.
if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  add_library(fpmodule_emulator_usb STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/FpModuleUsbAdapter.cpp)
  target_link_libraries(fpmodule_emulator_usb PUBLIC fpmodule_emulator usb_emulation)
  cos_add_test(wbf_usb_e2e_test
    SOURCES ${WBF_TEST_DIR}/UsbEndToEndTest.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol
    LIBS fpmodule_emulator_usb
    UMOCKDEV)
endif()
