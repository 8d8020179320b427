# The module device-management families (match on chip, match on host, MOS,
# HID and QFort modules): the class table and the families' differences
# against the module emulator behind the DeviceIo seam, and runs over the
# real transports (vendor-class USB and HID over umockdev, QFort behind the
# SCSI generic seam).
set(MODVAR_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

# The MOS module's authentication (B4 signed with a test key pair of the
# secure-channel group).
add_library(fpmodule_emulator_mosauth STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/FpMosAuthCommands.cpp)
target_include_directories(fpmodule_emulator_mosauth PUBLIC ${CMAKE_SOURCE_DIR}/tests/emulator)
target_link_libraries(fpmodule_emulator_mosauth PUBLIC fpmodule_emulator_loader)

cos_add_test(modvariants_test
  SOURCES ${MODVAR_TEST_DIR}/ModuleVariantsTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS fpmodule_emulator_loader fpmodule_emulator_mosauth)

if(UMOCKDEV_FOUND AND TARGET usb_emulation AND TARGET fpmodule_emulator_replug AND TARGET qfort_scsi_personality)
  cos_add_test(modvariants_transport_test
    SOURCES ${MODVAR_TEST_DIR}/ModuleTransportsTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS fpmodule_emulator_replug fpmodule_emulator_mosauth qfort_scsi_personality usb_emulation
    UMOCKDEV)
endif()
