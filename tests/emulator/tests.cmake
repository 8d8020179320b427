# Fingerprint-module emulator: test and tool code only, never part of the
# shipped library or driver.
set(FPEMU_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FPEMU_SOURCES
    ${FPEMU_DIR}/FpModuleFrame.cpp
    ${FPEMU_DIR}/FpModuleEmulator.cpp
    ${FPEMU_DIR}/FpModuleCommands.cpp
    ${FPEMU_DIR}/FpModuleDeviceIoAdapter.cpp
    ${FPEMU_DIR}/SerialLinePeers.cpp
    ${FPEMU_DIR}/HidReportEmulator.cpp)
# The USB adapter (FpModuleUsbAdapter.cpp) sits on the umockdev harness of
# tests/harness/ and is built as fpmodule_emulator_usb by tests/wbf/tests.cmake,
# which is read after the harness has declared its target.
add_library(fpmodule_emulator STATIC ${FPEMU_SOURCES})
target_include_directories(fpmodule_emulator PUBLIC ${FPEMU_DIR} ${COS_SRC} ${COS_SRC}/DeviceIo
                           ${COS_SRC}/DeviceIo/CommUtility ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(fpmodule_emulator PUBLIC OpenSSL::Crypto Threads::Threads)

cos_add_test(fpmodule_emulator_test
  SOURCES ${FPEMU_DIR}/FpModuleEmulatorTest.cpp
  LIBS fpmodule_emulator)

# SCSI target emulator: the target with its fault switches, the disk
# personality (block protocol), the SCSI generic node seam and the temporary
# sysfs//dev tree. The Bulk-Only USB adapter sits on the umockdev harness and
# is built by tests/massstorage/tests.cmake.
add_library(scsi_target_emulator STATIC
  ${FPEMU_DIR}/ScsiTargetEmulator.cpp
  ${FPEMU_DIR}/DiskBlockPersonality.cpp
  ${FPEMU_DIR}/ScsiSgSeam.cpp
  ${FPEMU_DIR}/ScsiSysfsTree.cpp)
target_include_directories(scsi_target_emulator PUBLIC ${FPEMU_DIR} ${COS_SRC} ${COS_SRC}/DeviceIo
                           ${COS_SRC}/DeviceIo/CommUtility ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(scsi_target_emulator PUBLIC OpenSSL::Crypto Threads::Threads)

# The fingerprint / secure / Tarn disk on top of the block personality:
# vendor pages, channel, authentication, PINs, ISO sectors, module records.
add_library(disk_vendor_emulator STATIC ${FPEMU_DIR}/DiskVendorPersonality.cpp
  ${FPEMU_DIR}/DiskPartitionPersonality.cpp)
target_link_libraries(disk_vendor_emulator PUBLIC scsi_target_emulator)

# Smart-key emulator: the APDU key model with its transports' adapters, and
# the HID inner peers of the e-wallet, FIDO key and multi-card reader.
add_library(smartkey_emulator STATIC ${FPEMU_DIR}/SmartKeyEmulator.cpp ${FPEMU_DIR}/KeyReportPeers.cpp)
target_link_libraries(smartkey_emulator PUBLIC fpmodule_emulator)
# Per-family command profiles and the identity table (FpProfiles.h): the
# finger, device-management and identity-table groups composed per family.
add_library(fpmodule_emulator_profiles STATIC
  ${FPEMU_DIR}/FpIdentityTable.cpp
  ${FPEMU_DIR}/FpProfiles.cpp
  ${FPEMU_DIR}/FpSdcpCommands.cpp
  ${FPEMU_DIR}/FpSensorCommands.cpp)
target_link_libraries(fpmodule_emulator_profiles PUBLIC fpmodule_emulator_finger fpmodule_emulator_devmgmt)

# The secure TF card (APDUs, SM4 work-key cipher) and the TF block store,
# behind user device types 40 and 41.
add_library(tf_card_emulator STATIC ${FPEMU_DIR}/TfCardEmulator.cpp)
target_include_directories(tf_card_emulator PUBLIC ${FPEMU_DIR} ${COS_SRC} ${COS_SRC}/DeviceIo
                           ${COS_SRC}/DeviceIo/CommUtility)
target_link_libraries(tf_card_emulator PUBLIC OpenSSL::Crypto Threads::Threads)

# SKF soft token: the key-management commands on the smart-key emulator, and
# the Q9D4 module's frames around it.
add_library(skf_soft_token STATIC ${FPEMU_DIR}/SkfSoftToken.cpp
  ${FPEMU_DIR}/SkfTokenEcc.cpp)
target_link_libraries(skf_soft_token PUBLIC smartkey_emulator)
target_sources(skf_soft_token PRIVATE ${FPEMU_DIR}/SkfTokenSym.cpp)
target_sources(skf_soft_token PRIVATE ${FPEMU_DIR}/SkfTokenRsa.cpp)
target_link_libraries(fpmodule_emulator_profiles PUBLIC OpenSSL::Crypto)
