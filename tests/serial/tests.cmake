# Serial line: the transport and port discovery on pseudo-terminals, the
# serial codecs' tables, and the serial bindings against emulated devices
# on a pseudo-terminal.
set(SERIAL_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

cos_add_test(serial_transport_test
  SOURCES ${SERIAL_TEST_DIR}/SerialTransportTest.cpp
  MODULES cos_deviceio cos_util
  LIBS pty_harness)

cos_add_test(serial_codec_test
  SOURCES ${SERIAL_TEST_DIR}/SerialCodecTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS fpmodule_emulator)

cos_add_test(serial_binding_test
  SOURCES ${SERIAL_TEST_DIR}/SerialBindingTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS fpmodule_emulator pty_harness)

cos_add_test(serial_late_answer_test
  SOURCES ${SERIAL_TEST_DIR}/SerialLateAnswerTest.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol
  LIBS fpmodule_emulator_finger pty_harness)
