# The USB device emulation harness: emulated devices behind the real libusb,
# on a umockdev testbed. Tests that link it must run under umockdev-wrapper
# (cos_add_test(... UMOCKDEV)).
if(UMOCKDEV_FOUND)
  add_library(usb_emulation STATIC ${CMAKE_CURRENT_LIST_DIR}/UsbEmulation.cpp)
  target_include_directories(usb_emulation PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(usb_emulation PUBLIC PkgConfig::UMOCKDEV PkgConfig::LIBUSB Threads::Threads)
endif()

# The serial-line harness: a pseudo-terminal pair, the slave as the port, a
# thread driving a byte-level peer on the master.
add_library(pty_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/PtyHarness.cpp)
target_include_directories(pty_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(pty_harness PUBLIC Threads::Threads)

# The rigs' own checks: refused connects, missed enumerations and unopened
# lines fail the test that sets the rig up.
if(UMOCKDEV_FOUND)
  cos_add_test(rig_checks_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RigChecksTest.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core
    LIBS usb_emulation pty_harness
    UMOCKDEV)
endif()

# The serial-line harness's own waits and its account of a held thread.
cos_add_test(pty_harness_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PtyHarnessTest.cpp
  LIBS pty_harness)

# The private directories of a program that makes its own mount namespace
# (PrivateDirs.h) stay its own while the machine's directories change.
cos_add_test(private_dirs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PrivateDirsTest.cpp)
