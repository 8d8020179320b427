# The two certificate-authority certificates the secure-connection modules
# hand to their callers, embedded at build time from DER files:
#   COS_SDCP_CA_INTERMEDIATE  the intermediate CA (967 bytes as published)
#   COS_SDCP_CA_ROOT          the root CA that issued it (1114 bytes)
# Whoever configures them checks them against the publisher's fingerprints.
# Without them a test CA (root and intermediate, P-256) is generated with
# OpenSSL, with a device certificate issued by the intermediate for the
# emulator; the build says so.
set(COS_SDCP_CA_INTERMEDIATE "" CACHE FILEPATH "DER file of the SDCP intermediate CA certificate")
set(COS_SDCP_CA_ROOT "" CACHE FILEPATH "DER file of the SDCP root CA certificate")

set(SDCP_TEST_CA_DIR ${CMAKE_BINARY_DIR}/sdcp-test-ca)
find_program(OPENSSL_PROGRAM openssl)

function(sdcp_make_test_ca dir)
  if(EXISTS ${dir}/device.der)
    return()
  endif()
  if(NOT OPENSSL_PROGRAM)
    message(FATAL_ERROR "openssl is needed to generate the SDCP test CA")
  endif()
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/ca.ext "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
  file(WRITE ${dir}/leaf.ext "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n")
  set(steps
    "ecparam -name prime256v1 -genkey -noout -out root.key"
    "req -new -x509 -key root.key -sha256 -days 7300 -subj /CN=SDCP-Test-Root -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -outform DER -out root.der"
    "ecparam -name prime256v1 -genkey -noout -out inter.key"
    "req -new -key inter.key -sha256 -subj /CN=SDCP-Test-Intermediate -out inter.csr"
    "x509 -req -in inter.csr -CA root.der -CAform DER -CAkey root.key -CAcreateserial -sha256 -days 7300 -extfile ca.ext -outform DER -out inter.der"
    "ecparam -name prime256v1 -genkey -noout -out device.key"
    "req -new -key device.key -sha256 -subj /CN=SDCP-Test-Device -out device.csr"
    "x509 -req -in device.csr -CA inter.der -CAform DER -CAkey inter.key -CAcreateserial -sha256 -days 7300 -extfile leaf.ext -outform DER -out device.der")
  foreach(step ${steps})
    separate_arguments(args UNIX_COMMAND "${step}")
    execute_process(COMMAND ${OPENSSL_PROGRAM} ${args} WORKING_DIRECTORY ${dir}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "SDCP test CA: openssl ${step} failed: ${err}")
    endif()
  endforeach()
endfunction()

sdcp_make_test_ca(${SDCP_TEST_CA_DIR})

if(COS_SDCP_CA_INTERMEDIATE AND COS_SDCP_CA_ROOT)
  set(SDCP_CA_INTER_FILE ${COS_SDCP_CA_INTERMEDIATE})
  set(SDCP_CA_ROOT_FILE ${COS_SDCP_CA_ROOT})
  set(SDCP_CA_IS_TEST false)
  message(STATUS "SDCP CA certificates: ${COS_SDCP_CA_INTERMEDIATE}, ${COS_SDCP_CA_ROOT}")
else()
  set(SDCP_CA_INTER_FILE ${SDCP_TEST_CA_DIR}/inter.der)
  set(SDCP_CA_ROOT_FILE ${SDCP_TEST_CA_DIR}/root.der)
  set(SDCP_CA_IS_TEST true)
  message(STATUS "SDCP CA certificates: TEST CA generated in ${SDCP_TEST_CA_DIR} "
                 "(set COS_SDCP_CA_INTERMEDIATE and COS_SDCP_CA_ROOT for the published ones)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SDCP_CA_INTER_FILE} ${SDCP_CA_ROOT_FILE})

function(sdcp_c_array file name out)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR bytes "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
  set(${out} "const uint8_t ${name}[] = {\n    ${body}\n};\nconst size_t ${name}Len = ${bytes};\n" PARENT_SCOPE)
endfunction()

sdcp_c_array(${SDCP_CA_INTER_FILE} kSdcpCaIntermediate inter_src)
sdcp_c_array(${SDCP_CA_ROOT_FILE} kSdcpCaRoot root_src)
set(SDCP_CA_SOURCE ${CMAKE_BINARY_DIR}/generated/SdcpCaCerts.cpp)
file(CONFIGURE OUTPUT ${SDCP_CA_SOURCE} CONTENT
"// Generated at configure time: the SDCP certificate-authority certificates.
#include <cstddef>
#include <cstdint>

extern const uint8_t kSdcpCaIntermediate[];
extern const size_t kSdcpCaIntermediateLen;
extern const uint8_t kSdcpCaRoot[];
extern const size_t kSdcpCaRootLen;
extern const bool kSdcpCaIsTestCa;

${inter_src}
${root_src}
const bool kSdcpCaIsTestCa = ${SDCP_CA_IS_TEST};
" @ONLY)
target_sources(cos_core PRIVATE ${SDCP_CA_SOURCE})
