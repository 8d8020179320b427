# The driver as a packager builds and installs it, in build trees of its
# own (packaging/ in this build directory, kept between runs): with no
# build type and no SDCP CA certificates as the README says, twice (two
# trees must install the same library, byte for byte; the second is this
# tree when it builds the driver the same way), and with a
# distribution's compiler flags and the CA certificates given (this build's
# test CA stands in for the published files); each builds only the driver,
# installs it stripped into a DESTDIR staging folder and checks it
# (hardening and the CA certificates included); the first is installed
# again over a changed configuration, which must be kept. It does not depend
# on this build's options, so the sanitized builds do not run it again.
if(EXISTS ${CMAKE_SOURCE_DIR}/src/driver.cmake AND NOT COS_SANITIZE AND NOT COS_SANITIZE_THREAD)
  # The system's compilers, as a packager's build uses them; the compiler
  # cache of this build, if any, is used too.
  set(_pkg_args)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER)
      list(APPEND _pkg_args -DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  # This tree is the second README build when it compiles and links the
  # driver as that build does: the README's build type, no flags of the
  # caller's, hardened, no compiler launcher (its own options, warnings as
  # errors and the tests, change nothing in the driver). Otherwise the test
  # makes a second tree of its own.
  set(_pkg_twin)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND "${CMAKE_C_FLAGS}${CMAKE_CXX_FLAGS}" STREQUAL ""
     AND COS_HARDENING AND NOT _pkg_args AND NOT COS_BUILD_FUZZ)
    set(_pkg_twin --twin ${CMAKE_BINARY_DIR})
  endif()
  add_test(NAME packaging_install
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/packager_install.sh ${_pkg_twin} ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/packaging ${SDCP_TEST_CA_DIR} ${_pkg_args})
  # It builds with up to three jobs; a high cost starts it first in a
  # parallel run. Most other tests wait for emulated devices, so it takes
  # one test slot of the run: the others go on beside its compiler. From
  # scratch without a compiler cache, pinned to two processors shared with
  # two busy loops on a loaded machine, two trees took 526 s; a run that
  # rebuilds nothing takes seconds.
  set_tests_properties(packaging_install PROPERTIES TIMEOUT 1500 PROCESSORS 1 COST 10000)
endif()
