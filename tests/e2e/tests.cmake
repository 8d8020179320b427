# The framework end to end: the real daemon (biometric-authenticationd) on a
# private system bus inside a private mount namespace, finding the emulated
# module (tools/fpemu-runner) over the real libusb, driven by the real client.
# The tests need root (mount namespace) and skip themselves otherwise (a
# failure in CI: cmake/NoSkips.cmake). Each run stops everything it started
# before CTest's time-out (--deadline).
set(E2E_DIR ${CMAKE_CURRENT_LIST_DIR})

# The demo script's own part, on a clone of its own with stand-ins for its
# set-up, build tools and run: its options (usage before anything is set up
# or built) and a stop signal during the set-up, the configuration and the
# build. It does not depend on this build, so the sanitized builds do not run
# it again.
if(NOT COS_SANITIZE AND NOT COS_SANITIZE_THREAD)
  add_test(NAME e2e_demo_options COMMAND bash ${E2E_DIR}/demo_script.sh options ${CMAKE_SOURCE_DIR}/scripts/demo.sh)
  set_tests_properties(e2e_demo_options PROPERTIES TIMEOUT 120)
  add_test(NAME e2e_demo_interrupt COMMAND bash ${E2E_DIR}/demo_script.sh signals ${CMAKE_SOURCE_DIR}/scripts/demo.sh)
  set_tests_properties(e2e_demo_interrupt PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
pkg_check_modules(E2E_BIOMETRIC IMPORTED_TARGET libbiometric glib-2.0)
cos_require_for_tests("${E2E_BIOMETRIC_FOUND}" "libbiometric and glib-2.0 (libbiometric-dev, libglib2.0-dev)")

# The runner on its own: testbed, control socket, unplug/replug, exit status.
if(UMOCKDEV_FOUND)
  add_test(NAME e2e_runner_selftest COMMAND bash ${E2E_DIR}/runner_selftest.sh $<TARGET_FILE:fpemu-runner>)
  set_tests_properties(e2e_runner_selftest PROPERTIES TIMEOUT 90 SKIP_RETURN_CODE 77)
endif()

if(E2E_BIOMETRIC_FOUND AND UMOCKDEV_FOUND)
  # A probe driver for the daemon (test code only): proves the daemon, the
  # testbed and libusb road without the real driver. It is loaded by a
  # daemon built without sanitizers, so it is built without them too.
  add_library(e2e_probe_driver MODULE ${E2E_DIR}/ProbeDriver.c)
  target_compile_definitions(e2e_probe_driver PRIVATE PROBE_VID=0x3B2E PROBE_PID=0x0F09)
  target_compile_options(e2e_probe_driver PRIVATE -fvisibility=hidden -fno-sanitize=all)
  target_link_options(e2e_probe_driver PRIVATE -fno-sanitize=all -Wl,--no-undefined)
  target_link_libraries(e2e_probe_driver PRIVATE PkgConfig::E2E_BIOMETRIC PkgConfig::LIBUSB)

  add_test(NAME e2e_daemon_probe
           COMMAND bash ${E2E_DIR}/e2e.sh --runner $<TARGET_FILE:fpemu-runner>
                   --probe-driver $<TARGET_FILE:e2e_probe_driver> --deadline 100)
  # The framework tests run one at a time: two daemons starting side by side
  # under a loaded machine stalled in their start-up.
  set_tests_properties(e2e_daemon_probe PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 RESOURCE_LOCK biometric_daemon)

  # The installed driver: `cmake --install` of this build into a private
  # prefix, then the whole road (enroll, list, stop, verify, identify,
  # search, clean, unplug). Not in sanitized builds: the daemon is not
  # instrumented and an instrumented driver needs the sanitizer runtime
  # preloaded into it, under which the daemon can deadlock in its start-up
  # (glibc's gettext lock, before any driver code runs).
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/driver.cmake AND NOT COS_SANITIZE)
    # Narrated, as the demo runs it: every text of the driver's shown must
    # carry its gloss.
    add_test(NAME e2e_framework
             COMMAND bash ${E2E_DIR}/demo_glosses.sh ${E2E_DIR}/e2e.sh --runner $<TARGET_FILE:fpemu-runner>
                     --install-from ${CMAKE_BINARY_DIR} --deadline 420)
    # A step that hangs ends at its own bound (60 s a client call); the
    # deadline only bounds the whole road, which takes 20-30 s on a quiet
    # machine and was seen past 240 s with its processors shared by a dozen
    # busy processes.
    set_tests_properties(e2e_framework PROPERTIES TIMEOUT 480 SKIP_RETURN_CODE 77 RESOURCE_LOCK biometric_daemon)
    # Ctrl-C, SIGINT and SIGTERM stop the run (the demo's last step) within
    # seconds, leaving no process, namespace or work directory behind.
    add_test(NAME e2e_interrupt
             COMMAND bash ${E2E_DIR}/interrupt.sh ${E2E_DIR}/e2e.sh $<TARGET_FILE:fpemu-runner> ${CMAKE_BINARY_DIR})
    set_tests_properties(e2e_interrupt PROPERTIES TIMEOUT 420 SKIP_RETURN_CODE 77 RESOURCE_LOCK biometric_daemon)
  endif()
endif()
