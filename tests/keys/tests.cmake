# Key devices: the SKF keys' device management over their five transports,
# the HID keys, the e-wallet and its channel, the FIDO key and the card
# readers, each against the smart-key emulator or its peers behind the real
# transport (umockdev for USB, a pseudo-terminal for the serial key, a test
# device type for the SPI bridge).
set(KEYS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  cos_add_test(keys_devmgmt_test
    SOURCES ${KEYS_TEST_DIR}/SkfKeyDevMgmtTest.cpp ${KEYS_TEST_DIR}/HidKeyDevMgmtTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS smartkey_emulator pty_harness usb_emulation ccid_reader_emulator
    UMOCKDEV)
  target_include_directories(keys_devmgmt_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/emulator)
endif()

cos_add_test(smartkey_emulator_test
  SOURCES ${KEYS_TEST_DIR}/SmartKeyEmulatorTest.cpp
  LIBS smartkey_emulator)
