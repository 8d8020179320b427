# Soak program of the driver's operations (not a benchmark and not in CTest):
# see bench/DriverSoak.cpp for how to run it.
if(TARGET vxbio_objects AND TARGET fpmodule_emulator_finger)
  add_executable(driver_soak ${CMAKE_CURRENT_LIST_DIR}/DriverSoak.cpp ${CMAKE_SOURCE_DIR}/tests/driver_ops/OpsTestEnv.cpp)
  target_include_directories(driver_soak PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/driver_ops)
  target_link_libraries(driver_soak PRIVATE vxbio_objects vxbio_fw_images fpmodule_emulator_finger GTest::gtest)
endif()
