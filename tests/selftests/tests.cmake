# The module self-tests of every module family through its real transport:
# vendor-class USB and HID behind the real libusb (umockdev), QFort behind the
# SCSI generic seam, the serial module on a pseudo-terminal; the serial check's
# own time-out on a recording transport.
set(SELFTEST_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

if(UMOCKDEV_FOUND)
  cos_add_test(selftests_transport_test
    SOURCES ${SELFTEST_TEST_DIR}/SelfTestTransportTest.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core
    LIBS fpmodule_emulator_profiles qfort_scsi_personality pty_harness fpmodule_emulator_usb usb_emulation
    UMOCKDEV)
  target_include_directories(selftests_transport_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/mocvariants)
endif()

# The emulated module's per-finger data (HLNV editions).
add_library(fpmodule_emulator_hlnv STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/FpHlnvCommands.cpp)
target_include_directories(fpmodule_emulator_hlnv PUBLIC ${CMAKE_SOURCE_DIR}/tests/emulator)
target_link_libraries(fpmodule_emulator_hlnv PUBLIC fpmodule_emulator)

if(UMOCKDEV_FOUND)
  cos_add_test(hlnv_transport_test
    SOURCES ${SELFTEST_TEST_DIR}/HlnvTransportTest.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core
    LIBS fpmodule_emulator_hlnv fpmodule_emulator_profiles qfort_scsi_personality pty_harness fpmodule_emulator_usb
         usb_emulation
    UMOCKDEV)
  target_include_directories(hlnv_transport_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/mocvariants)
endif()

if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  cos_add_test(spibridge_test
    SOURCES ${SELFTEST_TEST_DIR}/SpiBridgeTest.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core
    LIBS usb_emulation
    UMOCKDEV)
endif()
