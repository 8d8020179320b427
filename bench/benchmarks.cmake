# Google Benchmark programs (-DCOS_BUILD_BENCH=ON; run by scripts/bench.sh,
# never by CTest).
set(BENCH_DIR ${CMAKE_CURRENT_LIST_DIR})

# cos_add_bench(<name> SOURCES <files...> [MODULES <cos modules...>] [LIBS <targets...>])
function(cos_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;MODULES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES} ${BENCH_DIR}/BenchAlloc.cpp)
  target_include_directories(${name} PRIVATE ${BENCH_DIR} ${CMAKE_SOURCE_DIR}/tests ${COS_SRC}
                             ${COS_SRC}/DeviceIo ${COS_SRC}/DeviceIo/CommUtility ${COS_SRC}/protocol ${COS_SRC}/api)
  target_link_libraries(${name} PRIVATE ${B_MODULES} ${B_LIBS} benchmark::benchmark
                        OpenSSL::Crypto PkgConfig::LIBUSB PkgConfig::CJSON Threads::Threads)
endfunction()

# CRC, SM4-CBC, module frame wrap/unwrap.
cos_add_bench(bench_codec
  SOURCES ${BENCH_DIR}/BenchCodec.cpp
  MODULES cos_util cos_crypto cos_deviceio cos_protocol)

# One log record to a log socket of the benchmark's own: time and heap
# allocations per record.
cos_add_bench(bench_log
  SOURCES ${BENCH_DIR}/BenchLog.cpp
  MODULES cos_util)

# Whole exchanges against the module emulator (declared with the tests).
if(TARGET fpmodule_emulator_finger)
  cos_add_bench(bench_exchange
    SOURCES ${BENCH_DIR}/BenchExchange.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core
    LIBS fpmodule_emulator_finger)
else()
  message(STATUS "bench_exchange needs the module emulator (COS_BUILD_TESTS=ON); not built")
endif()

# The USB benchmarks log every synchronous libusb transfer of the program
# (the library's and the bare baseline's) through one wrapper, so that the
# baseline can make exactly the library's transfers and the logs can be
# compared (UsbTransferLog.h).
function(cos_usb_transfer_log name)
  target_sources(${name} PRIVATE ${BENCH_DIR}/UsbTransferLog.cpp)
  target_link_options(${name} PRIVATE -Wl,--wrap=libusb_bulk_transfer -Wl,--wrap=libusb_interrupt_transfer)
endfunction()

# Firmware transfer over the emulated USB module (umockdev) against a bare
# replay of the library's own transfers; runs under umockdev-wrapper.
if(TARGET fpmodule_emulator_replug)
  cos_add_bench(bench_firmware
    SOURCES ${BENCH_DIR}/BenchFirmware.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core
    LIBS fpmodule_emulator_replug)
  cos_usb_transfer_log(bench_firmware)
else()
  message(STATUS "bench_firmware needs the USB harness and the module emulator (COS_BUILD_TESTS=ON, umockdev); not built")
endif()

# Host cost of a command against its floor (the irreducible framing, CRC
# and channel cipher work on the same bytes), over a replay transport,
# measured side by side.
if(TARGET fpmodule_emulator_finger)
  cos_add_bench(bench_ratio
    SOURCES ${BENCH_DIR}/BenchRatio.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core
    LIBS fpmodule_emulator_finger)
endif()

# The round trip over the emulated USB device: the library's stack against a
# bare replay of its transfers on the same handle (run under umockdev-wrapper).
if(TARGET fpmodule_emulator_usb)
  cos_add_bench(bench_usb
    SOURCES ${BENCH_DIR}/BenchUsb.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core
    LIBS fpmodule_emulator_finger fpmodule_emulator_usb)
  cos_usb_transfer_log(bench_usb)
endif()

# Heap allocations of a steady-state exchange on each module road (vendor-class
# USB, serial line, HID), through the match-on-chip variant tests' rigs (run
# under umockdev-wrapper).
if(TARGET fpmodule_emulator_profiles AND TARGET pty_harness AND TARGET fpmodule_emulator_usb AND TARGET usb_emulation)
  cos_add_bench(bench_roads
    SOURCES ${BENCH_DIR}/BenchRoads.cpp
    MODULES cos_util cos_crypto cos_deviceio cos_protocol cos_core
    LIBS fpmodule_emulator_profiles qfort_scsi_personality pty_harness fpmodule_emulator_usb usb_emulation
         GTest::gtest)
  target_include_directories(bench_roads PRIVATE ${CMAKE_SOURCE_DIR}/tests/mocvariants)
endif()
