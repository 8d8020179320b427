# Status codes, logging, hex/byte/time helpers, named mutexes and threads.
cos_add_test(util_codes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CodesTest.cpp ${CMAKE_CURRENT_LIST_DIR}/HexTest.cpp
  MODULES cos_util)
# Reads the records from its own log socket; one test runs a child in a
# private mount namespace whose /dev/log is the child's own socket.
cos_add_test(util_log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogTest.cpp
  MODULES cos_util)
cos_add_test(util_mutex_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MutexTest.cpp
  MODULES cos_util)
