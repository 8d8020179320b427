# The secure-connection (SDCP) module: the connect-answer unscrambler against
# known answers, and the SDCP operations through the C interface against the
# emulated module (usb-moc-secure profile) behind the real libusb. Both carry
# the build tree's test CA (sdcp_test_ca, cmake/SdcpCa.cmake).
set(SDCP_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SDCP_MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto)

cos_add_test(sdcp_test
  SOURCES ${SDCP_TEST_DIR}/SdcpUnscramblerTest.cpp
  MODULES ${SDCP_MODULES}
  LIBS sdcp_test_ca)

if(UMOCKDEV_FOUND)
  cos_add_test(sdcp_usb_test
    SOURCES ${SDCP_TEST_DIR}/SdcpUsbTest.cpp
    MODULES ${SDCP_MODULES}
    LIBS fpmodule_emulator_profiles fpmodule_emulator_usb usb_emulation sdcp_test_ca
    UMOCKDEV)
  target_compile_definitions(sdcp_usb_test PRIVATE SDCP_TEST_CA_DIR="${SDCP_TEST_CA_DIR}")
endif()
