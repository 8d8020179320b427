# The SPI-bridge, mock-SPI, QFort, simple-disk, RUvod and Q9D4Dravik codecs
# and bindings.
set(FAMILIES_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(family_codec_test
  SOURCES ${FAMILIES_TEST_DIR}/FamilyCodecTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol)

add_library(qfort_scsi_personality STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/QFortScsiPersonality.cpp)
target_link_libraries(qfort_scsi_personality PUBLIC scsi_target_emulator fpmodule_emulator)

cos_add_test(family_binding_test
  SOURCES ${FAMILIES_TEST_DIR}/FamilyBindingTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS qfort_scsi_personality)

if(UMOCKDEV_FOUND AND TARGET usb_emulation AND TARGET scsi_target_emulator_usb)
  cos_add_test(family_usb_test
    SOURCES ${FAMILIES_TEST_DIR}/FamilyUsbTest.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol
    LIBS scsi_target_emulator_usb
    UMOCKDEV)
endif()
