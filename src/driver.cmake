# The framework driver: every source under src/*.cpp and src/devices/**/*.cpp
# is compiled once into the object library `vxbio_objects`, which is linked by
#  (a) the shared library the framework loads, exporting only ops_configure,
#  (b) the driver's tests (vxbio_add_test below).
pkg_check_modules(BIOMETRIC REQUIRED IMPORTED_TARGET libbiometric)
# The framework's database is SQLite; libbiometric hands its connections out.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# The system bus client library, for the sleep/shutdown listener only.
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
# The framework's header includes <libfprint-2/fprint.h> but uses nothing of
# it; only the include path is needed, the driver never links libfprint.
pkg_check_modules(FPRINT_HDR REQUIRED libfprint-2)

set(VXBIO_SRC ${CMAKE_CURRENT_LIST_DIR})
set(VXBIO_DRIVER_DIR lib/biometric-authentication/drivers)
set(VXBIO_CONFIG_SUBDIR q614)
set(VXBIO_CONFIG_NAME com.vexorindo.q614.json)
# The framework loads its drivers from /usr/lib/biometric-authentication and
# the driver reads its configuration from a fixed path there: /usr is the
# only prefix under which the installed driver works. It is the default here,
# any other prefix is refused, and a package is staged with DESTDIR.
set(VXBIO_PREFIX /usr)
set(VXBIO_CONFIG_FILE ${VXBIO_PREFIX}/${VXBIO_DRIVER_DIR}/${VXBIO_CONFIG_SUBDIR}/${VXBIO_CONFIG_NAME})
# A build tree configured before /usr became the default holds CMake's own
# default, /usr/local, in its cache: it moves to /usr once.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{VXBIO_PREFIX_CHECKED} AND DEFINED CACHE{CMAKE_CACHE_MAJOR_VERSION}
    AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX ${VXBIO_PREFIX} CACHE PATH "Install prefix (the driver works under ${VXBIO_PREFIX} only)" FORCE)
endif()
set(VXBIO_PREFIX_CHECKED ON CACHE INTERNAL "The install prefix has been checked in this build tree")
if(NOT CMAKE_INSTALL_PREFIX MATCHES "^${VXBIO_PREFIX}/*$")
  message(FATAL_ERROR
    "CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX}, but the driver works only when installed under "
    "${VXBIO_PREFIX}: it reads its configuration from the fixed path ${VXBIO_CONFIG_FILE}. "
    "Configure with -DCMAKE_INSTALL_PREFIX=${VXBIO_PREFIX} (the default) and stage an install elsewhere with "
    "DESTDIR: DESTDIR=<staging dir> cmake --install <build dir>")
endif()

file(GLOB VXBIO_SOURCES CONFIGURE_DEPENDS ${VXBIO_SRC}/*.cpp)
file(GLOB_RECURSE VXBIO_DEVICE_SOURCES CONFIGURE_DEPENDS ${VXBIO_SRC}/devices/*.cpp)
list(APPEND VXBIO_SOURCES ${VXBIO_DEVICE_SOURCES})
if(NOT VXBIO_SOURCES)
  set(VXBIO_SOURCES ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
endif()

add_library(vxbio_objects OBJECT ${VXBIO_SOURCES})
set_target_properties(vxbio_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(vxbio_objects PUBLIC ${VXBIO_SRC} ${VXBIO_SRC}/devices ${VXBIO_SRC}/devices/deviceConfig
                                                ${VXBIO_SRC}/devices/firmware
                                                ${FPRINT_HDR_INCLUDE_DIRS})
target_compile_definitions(vxbio_objects PUBLIC
  VXBIO_CONFIG_PATH="${VXBIO_PREFIX}/${VXBIO_DRIVER_DIR}/${VXBIO_CONFIG_SUBDIR}//${VXBIO_CONFIG_NAME}")
target_link_libraries(vxbio_objects PUBLIC cosapi PkgConfig::BIOMETRIC PkgConfig::SQLITE3 PkgConfig::GLIB PkgConfig::DBUS PkgConfig::CJSON
                                           OpenSSL::Crypto PkgConfig::LIBUSB Threads::Threads)

# Firmware images are built into the driver from files named at configure time
# (see src/devices/firmware/). An entry whose file is not given, or missing,
# is compiled in as unavailable.
include(${VXBIO_SRC}/devices/firmware/firmware.cmake)

add_library(vxbio_driver SHARED $<TARGET_OBJECTS:vxbio_objects> $<TARGET_OBJECTS:vxbio_fw_images>)
set_target_properties(vxbio_driver PROPERTIES OUTPUT_NAME vexorindo_q614 CXX_VISIBILITY_PRESET hidden
                                              LINK_DEPENDS ${VXBIO_SRC}/vxbio_driver.map)
target_link_libraries(vxbio_driver PRIVATE vxbio_objects)
# Once loaded, the library stays mapped until the process ends (-z nodelete):
# the framework's dlclose only drops its reference. The framework's calls run
# on the driver's call threads (vxbio_calls.h), which wait in the library for
# their next call, and a stopped threaded operation finishes its exchanges on
# a worker of its own: neither may be left in code that an unload unmaps. A
# later load in the same process finds the library as the last one left it
# (its call threads, the held device, the configuration read), as an open
# after a close does; its clean-up at exit runs when the process ends.
target_link_options(vxbio_driver PRIVATE -Wl,--version-script=${VXBIO_SRC}/vxbio_driver.map -Wl,--no-undefined
                                         -Wl,--exclude-libs,ALL -Wl,-z,nodelete)
# Stack protector, fortified libc calls, RELRO with immediate binding and no
# build paths in the library (cmake/Hardening.cmake).
cos_harden(vxbio_objects vxbio_fw_images vxbio_driver)

include(GNUInstallDirs)
# `cmake --install <build> --prefix <dir>` chooses another prefix after
# configure (the tests install into scratch prefixes): it is allowed, with a
# warning that the driver will not find its configuration there.
install(CODE "if(NOT CMAKE_INSTALL_PREFIX MATCHES \"^${VXBIO_PREFIX}/*$\")
  message(WARNING \"Installing under \${CMAKE_INSTALL_PREFIX}: the driver reads its configuration only \"
                  \"from ${VXBIO_CONFIG_FILE} and works only when installed under ${VXBIO_PREFIX}.\")
endif()")
install(TARGETS vxbio_driver LIBRARY DESTINATION ${VXBIO_DRIVER_DIR})
# The driver rewrites its installed configuration as it runs (operation log,
# serial paths, BIOS fingers): like a package's configuration file, the
# shipped one is installed only where none is there yet, and a reinstall keeps
# the one in place and says so. file(INSTALL) stages under DESTDIR; the
# manifest lists the file (without DESTDIR, as it lists every file) either way.
install(CODE "set(_vxbio_config_dir \"\${CMAKE_INSTALL_PREFIX}/${VXBIO_DRIVER_DIR}/${VXBIO_CONFIG_SUBDIR}\")
set(_vxbio_config \"\$ENV{DESTDIR}\${_vxbio_config_dir}/${VXBIO_CONFIG_NAME}\")
if(EXISTS \"\${_vxbio_config}\" OR IS_SYMLINK \"\${_vxbio_config}\")
  message(STATUS \"Keeping: \${_vxbio_config} (already there)\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_vxbio_config_dir}/${VXBIO_CONFIG_NAME}\")
else()
  file(INSTALL DESTINATION \"\${_vxbio_config_dir}\" TYPE FILE
       FILES \"${CMAKE_SOURCE_DIR}/config/${VXBIO_CONFIG_NAME}\")
endif()")

# vxbio_add_test(<name> SOURCES <files...> [LIBS <targets...>] [PRIVATE_DB] [PRIVATE_CONFIG] [UMOCKDEV]
#                [STANDALONE] [FIRMWARE_IMAGES <object library>])
# Links the driver's objects (never the shared library's export list) with
# GoogleTest; STANDALONE links only the framework's libraries (for tests that
# dlopen the built driver). The driver's embedded firmware images are linked
# too, unless FIRMWARE_IMAGES names another set (made with
# vxbio_firmware_images(), e.g. from generated test images).
# PRIVATE_DB runs the test in its own mount namespace with empty
# tmpfs over the framework's database and configuration directories and the
# running user's ~/.biometric_auth, so that
# the real libbiometric works on its real paths without touching the machine;
# PRIVATE_CONFIG does the same for the driver's configuration directory.
# UMOCKDEV runs it under umockdev-wrapper (inside the namespace when both).
function(vxbio_add_test name)
  cmake_parse_arguments(T "PRIVATE_DB;PRIVATE_CONFIG;UMOCKDEV;STANDALONE" "FIRMWARE_IMAGES" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(T_STANDALONE)
    target_include_directories(${name} PRIVATE ${FPRINT_HDR_INCLUDE_DIRS})
    target_link_libraries(${name} PRIVATE PkgConfig::BIOMETRIC PkgConfig::GLIB PkgConfig::LIBUSB ${CMAKE_DL_LIBS})
  else()
    if(NOT T_FIRMWARE_IMAGES)
      set(T_FIRMWARE_IMAGES vxbio_fw_images)
    endif()
    # Every connection the driver opens in a test gets short exchange
    # time-outs (compiled once, linked into every driver test).
    if(NOT TARGET vxbio_short_exchanges)
      add_library(vxbio_short_exchanges OBJECT ${CMAKE_SOURCE_DIR}/tests/driver_shared/ShortExchanges.cpp)
      target_link_libraries(vxbio_short_exchanges PRIVATE vxbio_objects)
    endif()
    target_link_libraries(${name} PRIVATE vxbio_objects ${T_FIRMWARE_IMAGES} vxbio_short_exchanges cos_test_log_sink)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(cmd)
  if(T_PRIVATE_DB OR T_PRIVATE_CONFIG)
    set(dirs)
    if(T_PRIVATE_DB)
      # The framework also keeps a UUID file under the user's home.
      list(APPEND dirs /var/lib/biometric-auth /etc/biometric-auth "~/.biometric_auth")
    endif()
    if(T_PRIVATE_CONFIG)
      list(APPEND dirs /usr/lib/biometric-authentication/drivers/${VXBIO_CONFIG_SUBDIR})
    endif()
    set(cmd sh ${CMAKE_SOURCE_DIR}/tests/driver_entry/private_dirs.sh ${dirs} --)
  endif()
  if(T_UMOCKDEV)
    target_link_libraries(${name} PRIVATE PkgConfig::UMOCKDEV)
    list(APPEND cmd ${UMOCKDEV_WRAPPER})
  endif()
  add_test(NAME ${name} COMMAND ${cmd} $<TARGET_FILE:${name}>)
  # Skipped in the run's summary when something absent from the machine
  # made tests skip and nothing failed (tests/harness/RigChecks.h).
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
                       SKIP_REGULAR_EXPRESSION "ABSENT from this machine \\(nothing failed\\)")
endfunction()
