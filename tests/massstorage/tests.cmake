# Mass storage: the SCSI generic transport and disk discovery, the Bulk-Only
# transport, the disk block codec and the disk bindings.
set(MASS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(massstorage_scsi_test
  SOURCES ${MASS_TEST_DIR}/ScsiDiscoveryTest.cpp ${MASS_TEST_DIR}/ScsiSendTest.cpp
  MODULES cos_deviceio cos_util
  LIBS scsi_target_emulator)

cos_add_test(disk_codec_test
  SOURCES ${MASS_TEST_DIR}/DiskCodecTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS scsi_target_emulator)

cos_add_test(disk_binding_test
  SOURCES ${MASS_TEST_DIR}/DiskBindingTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS scsi_target_emulator)

# The SCSI target behind the umockdev USB harness as a Bulk-Only device.
if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  add_library(scsi_target_emulator_usb STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/ScsiBotUsbPeer.cpp)
  target_link_libraries(scsi_target_emulator_usb PUBLIC scsi_target_emulator usb_emulation)
  cos_add_test(massstorage_bot_test
    SOURCES ${MASS_TEST_DIR}/BulkOnlyUsbTest.cpp
    MODULES cos_deviceio cos_util
    LIBS scsi_target_emulator_usb
    UMOCKDEV)
endif()
