# Fingerprint operations of the SKF keys, HID keys and fingerprint disks:
# the APDU-level key (behind the SPI bridge, the serial line, HID reports
# and vendor-class USB frames) and the disk's Morvel fingerprint commands,
# both on the module emulator's finger model.
set(KEYFP_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KEYFP_EMU_DIR ${CMAKE_SOURCE_DIR}/tests/emulator)

add_library(fpkey_emulator STATIC
  ${KEYFP_EMU_DIR}/FpDeviceFinger.cpp
  ${KEYFP_EMU_DIR}/FpKeyApduPeer.cpp
  ${KEYFP_EMU_DIR}/FpDiskFingerPersonality.cpp)
target_link_libraries(fpkey_emulator PUBLIC fpmodule_emulator_finger scsi_target_emulator)

set(KEYFP_MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core)

cos_add_test(keyfp_skf_test
  SOURCES ${KEYFP_TEST_DIR}/SkfKeyTest.cpp
  MODULES ${KEYFP_MODULES}
  LIBS fpkey_emulator pty_harness)

cos_add_test(keyfp_disk_test
  SOURCES ${KEYFP_TEST_DIR}/FpDiskTest.cpp
  MODULES ${KEYFP_MODULES}
  LIBS fpkey_emulator)

if(UMOCKDEV_FOUND)
  cos_add_test(keyfp_usb_test
    SOURCES ${KEYFP_TEST_DIR}/KeyFpUsbTest.cpp
    MODULES ${KEYFP_MODULES}
    LIBS fpkey_emulator fpmodule_emulator_usb usb_emulation
    UMOCKDEV)
endif()
