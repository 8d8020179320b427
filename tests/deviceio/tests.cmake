# Device-type dispatch: the built-in table, the dispatch contract through a
# registered test transport, and the Bluetooth stubs.
cos_add_test(deviceio_dispatch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DispatchTest.cpp ${CMAKE_CURRENT_LIST_DIR}/TableTest.cpp
  MODULES cos_deviceio cos_util)
