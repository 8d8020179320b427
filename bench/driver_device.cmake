# CPU cost of the device session's polling while an enrolment waits for a
# touch (against the module emulator; needs the driver's objects and the
# emulator built with the tests).
if(TARGET vxbio_objects AND TARGET fpmodule_emulator_finger)
  add_executable(bench_device_wait ${CMAKE_CURRENT_LIST_DIR}/BenchDeviceWait.cpp)
  target_include_directories(bench_device_wait PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(bench_device_wait PRIVATE vxbio_objects vxbio_fw_images fpmodule_emulator_finger
                        benchmark::benchmark)
endif()
