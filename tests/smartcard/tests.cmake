# CCID smart-card readers: the CCID transport against the emulated reader
# behind the umockdev USB harness, and the CCID key binding's T=0 rules.
set(SMARTCARD_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(ccid_key_binding_test
  SOURCES ${SMARTCARD_TEST_DIR}/CcidKeyBindingTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol)
target_include_directories(ccid_key_binding_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)

if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  add_library(ccid_reader_emulator STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/CcidReaderEmulator.cpp)
  target_include_directories(ccid_reader_emulator PUBLIC ${CMAKE_SOURCE_DIR}/tests/emulator)
  target_link_libraries(ccid_reader_emulator PUBLIC usb_emulation)
  cos_add_test(ccid_usb_test
    SOURCES ${SMARTCARD_TEST_DIR}/CcidUsbTest.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol
    LIBS ccid_reader_emulator
    UMOCKDEV)
  # The slot-change poller's tests run on their own, with a short time-out:
  # under umockdev an interrupt read of the poller has been seen to spin
  # inside libusb now and then while another thread exchanges on the same
  # handle, which leaves the disconnect waiting for the poller.
  set_tests_properties(ccid_usb_test PROPERTIES ENVIRONMENT "GTEST_FILTER=-CcidUsbPolled.*")
  add_test(NAME ccid_poller_usb_test COMMAND ${UMOCKDEV_WRAPPER} $<TARGET_FILE:ccid_usb_test>)
  set_tests_properties(ccid_poller_usb_test PROPERTIES ENVIRONMENT "GTEST_FILTER=CcidUsbPolled.*" TIMEOUT 60)
endif()
