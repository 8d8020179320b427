# Device management of the match-on-chip module and its self-tests, against
# the module emulator behind the DeviceIo test seam.
set(DEVMGMT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

# The emulator's device-management and self-test command group.
add_library(fpmodule_emulator_devmgmt STATIC ${CMAKE_SOURCE_DIR}/tests/emulator/FpDeviceMgmtCommands.cpp)
target_include_directories(fpmodule_emulator_devmgmt PUBLIC ${CMAKE_SOURCE_DIR}/tests/emulator ${COS_SRC})
target_link_libraries(fpmodule_emulator_devmgmt PUBLIC fpmodule_emulator)

# The classes under test are compiled in directly, so the test does not
# depend on the rest of the core module.
cos_add_test(devmgmt_test
  SOURCES ${DEVMGMT_TEST_DIR}/DevMgmtTest.cpp
          ${DEVMGMT_TEST_DIR}/SelfTestTest.cpp
          ${COS_SRC}/api/DevAPI.cpp
          ${COS_SRC}/api/DevAPI_WBFMOCFPModule.cpp
          ${COS_SRC}/api/DevAPI_FPModuleFamily.cpp
          ${COS_SRC}/api/TestAPI_FPModule.cpp
          ${COS_SRC}/api/MocLinks.cpp
          ${COS_SRC}/COSFeature_FPModule.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS fpmodule_emulator_devmgmt)

# The match-on-chip rows of the registry, with the whole core module.
cos_add_test(devmgmt_registry_test
  SOURCES ${DEVMGMT_TEST_DIR}/MocRegistryTest.cpp
  MODULES cos_core cos_protocol cos_deviceio cos_util cos_crypto
  LIBS fpmodule_emulator_devmgmt)
target_compile_definitions(devmgmt_registry_test PRIVATE COS_GOLDEN_DIR="${CMAKE_SOURCE_DIR}/tests/core")
