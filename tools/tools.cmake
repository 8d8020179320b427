# Tools the main job uses (never linked into the driver or the library).
# fpemu-runner: the emulated fingerprint module on a umockdev testbed, with
# the framework daemon (or any program) started as its child.
if(TARGET fpmodule_emulator_usb AND TARGET fpmodule_emulator_finger)
  add_executable(fpemu-runner ${CMAKE_CURRENT_LIST_DIR}/FpEmuRunner.cpp)
  target_include_directories(fpemu-runner PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(fpemu-runner PRIVATE fpmodule_emulator_finger fpmodule_emulator_usb Threads::Threads)
endif()
