# Firmware loaders of the vendor-class USB modules: script and binary loader
# against the emulated module's loader personality (DeviceIo test seam), and
# the whole switch-to-loader / update / restart road behind the real libusb
# (umockdev), where the module re-enumerates under the loader's ids.
set(LOADER_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(LOADER_EMU_DIR ${CMAKE_SOURCE_DIR}/tests/emulator)

# (fpmodule_emulator_devmgmt: the device-management commands, declared by
# tests/devmgmt/tests.cmake.)
add_library(fpmodule_emulator_loader STATIC
  ${LOADER_EMU_DIR}/FpLoaderCommands.cpp
  ${LOADER_EMU_DIR}/FpSecureChannelCommands.cpp)
target_include_directories(fpmodule_emulator_loader PUBLIC ${LOADER_EMU_DIR} ${COS_SRC})
target_link_libraries(fpmodule_emulator_loader PUBLIC fpmodule_emulator_devmgmt fpmodule_emulator)

cos_add_test(loader_test
  SOURCES ${LOADER_TEST_DIR}/LoaderTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS fpmodule_emulator_loader)

if(UMOCKDEV_FOUND AND TARGET usb_emulation)
  # (fpmodule_emulator_usb: the USB adapter, declared by tests/wbf/tests.cmake.)
  add_library(fpmodule_emulator_replug STATIC ${LOADER_EMU_DIR}/FpModuleUsbReplug.cpp)
  target_link_libraries(fpmodule_emulator_replug PUBLIC fpmodule_emulator_loader fpmodule_emulator_usb)
  cos_add_test(loader_usb_test
    SOURCES ${LOADER_TEST_DIR}/LoaderUsbTest.cpp
    MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
    LIBS fpmodule_emulator_replug
    UMOCKDEV)
endif()
