# The two certificate-authority certificates the secure-connection modules
# hand to their callers, embedded at build time from DER files:
#   COS_SDCP_CA_INTERMEDIATE  the intermediate CA (967 bytes as published)
#   COS_SDCP_CA_ROOT          the root CA that issued it (1114 bytes)
# Whoever configures them checks them against the publisher's fingerprints.
# Without them the device library (and the driver that links it) carries no
# CA at all: a secure connect is refused with CERT_NOT_FOUND and an error
# record naming the two settings (src/COSAPI/api/SdcpCa.h). Giving only one
# of them is refused here.
#
# With the tests, a test CA (root and intermediate, P-256, with a device
# certificate issued by the intermediate for the emulated module) is made
# with OpenSSL in the build tree, once. Only the test programs carry it: the
# object library sdcp_test_ca hands it to the library through its test seam
# when a program starts; it is never linked into the driver or the library.
set(COS_SDCP_CA_INTERMEDIATE "" CACHE FILEPATH "DER file of the SDCP intermediate CA certificate")
set(COS_SDCP_CA_ROOT "" CACHE FILEPATH "DER file of the SDCP root CA certificate")

# sdcp_c_array(<file> <name> <out>): a C++ array <name> of the file's bytes.
function(sdcp_c_array file name out)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
  set(${out} "const uint8_t ${name}[] = {\n    ${body}\n};\n" PARENT_SCOPE)
endfunction()

# sdcp_ca_source(<out file> <intermediate file> <root file> <ending>): a
# source that defines the two arrays and ends with <ending>.
function(sdcp_ca_source out inter root ending)
  sdcp_c_array(${inter} kIntermediate inter_src)
  sdcp_c_array(${root} kRoot root_src)
  file(CONFIGURE OUTPUT ${out} CONTENT
"// Generated at configure time (cmake/SdcpCa.cmake): SDCP CA certificates.
#include \"SdcpCa.h\"

namespace {

${inter_src}
${root_src}
}  // namespace

${ending}" @ONLY)
endfunction()

set(SDCP_CA_SOURCE ${CMAKE_BINARY_DIR}/generated/SdcpCaCerts.cpp)
if(COS_SDCP_CA_INTERMEDIATE OR COS_SDCP_CA_ROOT)
  foreach(setting COS_SDCP_CA_INTERMEDIATE COS_SDCP_CA_ROOT)
    if(NOT ${setting} OR NOT EXISTS "${${setting}}" OR IS_DIRECTORY "${${setting}}")
      message(FATAL_ERROR "${setting} must name the DER file of the SDCP CA certificate (it is "
                          "\"${${setting}}\"): give both COS_SDCP_CA_INTERMEDIATE and COS_SDCP_CA_ROOT, or neither")
    endif()
    file(SIZE "${${setting}}" size)
    if(size EQUAL 0)
      message(FATAL_ERROR "${setting}: ${${setting}} is empty")
    endif()
  endforeach()
  message(STATUS "SDCP CA certificates: ${COS_SDCP_CA_INTERMEDIATE}, ${COS_SDCP_CA_ROOT}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${COS_SDCP_CA_INTERMEDIATE} ${COS_SDCP_CA_ROOT})
  sdcp_ca_source(${SDCP_CA_SOURCE} ${COS_SDCP_CA_INTERMEDIATE} ${COS_SDCP_CA_ROOT}
"const SdcpCaCertificates sdcpca::kBuiltIn = {kIntermediate, sizeof kIntermediate, kRoot, sizeof kRoot};
")
else()
  message(STATUS "SDCP CA certificates: none built in (COS_SDCP_CA_INTERMEDIATE and COS_SDCP_CA_ROOT not set): "
                 "secure connects are refused")
  file(CONFIGURE OUTPUT ${SDCP_CA_SOURCE} CONTENT
"// Generated at configure time (cmake/SdcpCa.cmake): no SDCP CA certificates
// were configured (COS_SDCP_CA_INTERMEDIATE, COS_SDCP_CA_ROOT).
#include \"SdcpCa.h\"

const SdcpCaCertificates sdcpca::kBuiltIn = {nullptr, 0, nullptr, 0};
" @ONLY)
endif()
target_sources(cos_core PRIVATE ${SDCP_CA_SOURCE})

if(COS_BUILD_TESTS)
  set(SDCP_TEST_CA_DIR ${CMAKE_BINARY_DIR}/sdcp-test-ca)
  if(NOT EXISTS ${SDCP_TEST_CA_DIR}/device.der)
    find_program(OPENSSL_PROGRAM openssl)
    if(NOT OPENSSL_PROGRAM)
      message(FATAL_ERROR "the openssl program is needed to make the tests' SDCP test CA")
    endif()
    file(MAKE_DIRECTORY ${SDCP_TEST_CA_DIR})
    file(WRITE ${SDCP_TEST_CA_DIR}/ca.ext "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    file(WRITE ${SDCP_TEST_CA_DIR}/leaf.ext "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n")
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
      execute_process(COMMAND ${OPENSSL_PROGRAM} ${args} WORKING_DIRECTORY ${SDCP_TEST_CA_DIR}
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "SDCP test CA: openssl ${step} failed: ${err}")
      endif()
    endforeach()
  endif()
  sdcp_ca_source(${CMAKE_BINARY_DIR}/generated/SdcpTestCa.cpp ${SDCP_TEST_CA_DIR}/inter.der
                 ${SDCP_TEST_CA_DIR}/root.der
"// The test CA is in force in every program this object is linked into,
// from before main() on.
namespace {

const SdcpCaCertificates kTestCa = {kIntermediate, sizeof kIntermediate, kRoot, sizeof kRoot};
const bool g_installed = (sdcpca::setForTesting(&kTestCa), true);

}  // namespace
")
  add_library(sdcp_test_ca OBJECT ${CMAKE_BINARY_DIR}/generated/SdcpTestCa.cpp)
  target_include_directories(sdcp_test_ca PRIVATE ${COS_SRC}/api)
endif()
