# Protocol base: command sets, status parsers, codec/binding bases and call
# parameters. Built from its own sources so that the test does not depend on
# the family codecs that share src/COSAPI/protocol.
set(PROTOCOL_BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/COSAPI/protocol)
add_library(protocol_base_objs OBJECT
  ${PROTOCOL_BASE_DIR}/CmdSet.cpp
  ${PROTOCOL_BASE_DIR}/RecvParser.cpp
  ${PROTOCOL_BASE_DIR}/CmdCryptParam.cpp
  ${PROTOCOL_BASE_DIR}/ProtocalParam.cpp
  ${PROTOCOL_BASE_DIR}/CmdProtocal.cpp
  ${PROTOCOL_BASE_DIR}/BaseAPIEx.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/COSAPI/DeviceIo/CommUtility/CommUtil_CRC.cpp)
target_include_directories(protocol_base_objs PUBLIC ${COS_SRC} ${COS_SRC}/DeviceIo ${COS_SRC}/DeviceIo/CommUtility
                           ${COS_SRC}/protocol)

cos_add_test(protocol_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cmdset.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_recvparser.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_params.cpp
  MODULES cos_crypto
  LIBS protocol_base_objs)

# The read time-out table walked road by road over a scripted transport.
cos_add_test(read_waits_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReadWaitsTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol)
