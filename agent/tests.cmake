# Tests of the agent. The end-to-end ones run the agent program against a
# private bus and the simulated Bluetooth daemon (sim/bluetooth). A cross
# build runs a few from the host build against its own agent under qemu-arm,
# and builds the whole suites for the 32-bit ARM guest, which runs them
# natively (tools/arm-vm/tests.list) and not from this build's CTest.

vantor_test(agent_passkey_test SOURCES passkey_test.cpp LIBS agent_core LABELS agent unit)

set(agent_e2e_suites agent_cli_test agent_lifecycle_test agent_requests_test
    agent_robustness_test)

add_library(agent_test_support STATIC agent_process.cpp agent_fixture.cpp)
target_link_libraries(agent_test_support PUBLIC bluetooth_sim GTest::gtest)
set(guest_only "")
if(CMAKE_CROSSCOMPILING)
  set(guest_only NO_CTEST)
endif()
foreach(suite ${agent_e2e_suites})
  vantor_test(${suite} SOURCES ${suite}.cpp LIBS agent_test_support LABELS agent e2e TIMEOUT 120
              ENV "AGENT_BIN=$<TARGET_FILE:agent>" "AGENT_SANITIZED=${SANITIZE}"
              "BLUETOOTH_SIM_BIN=$<TARGET_FILE:bluetooth-sim>" ${guest_only})
  add_dependencies(${suite} agent bluetooth-sim)
endforeach()

if(NOT CMAKE_CROSSCOMPILING)
  vantor_test(agent_handler_test SOURCES handler_test.cpp LIBS agent_core agent_test_support
              LABELS agent unit)
elseif(HOST_BUILD_DIR)
  # The armhf agent under qemu-arm, driven by the host build's tests: one
  # whole flow in each mode and the command line.
  add_test(NAME agent_flow_armhf COMMAND ${HOST_BUILD_DIR}/tests/agent_lifecycle_test
           --gtest_filter=*WholeFlow*)
  add_test(NAME agent_cli_armhf COMMAND ${HOST_BUILD_DIR}/tests/agent_cli_test
           --gtest_filter=*EndsAtStartUp*:*TellsTheDaemon*)
  add_test(NAME agent_requests_armhf COMMAND ${HOST_BUILD_DIR}/tests/agent_requests_test
           --gtest_filter=*PasskeyConversion*)
  set_tests_properties(agent_flow_armhf agent_cli_armhf agent_requests_armhf PROPERTIES
    LABELS "agent;e2e" TIMEOUT 120
    ENVIRONMENT "AGENT_BIN=$<TARGET_FILE:agent>;TARGET_EMULATOR=/usr/bin/qemu-arm")
  # The stripped agent of the device image (see the top CMakeLists.txt).
  add_test(NAME agent_image_flow COMMAND ${HOST_BUILD_DIR}/tests/agent_lifecycle_test
           --gtest_filter=*WholeFlow*)
  set_tests_properties(agent_image_flow PROPERTIES
    LABELS "agent;e2e;image" TIMEOUT 120 FIXTURES_REQUIRED image
    ENVIRONMENT "AGENT_BIN=${IMAGE_DIR}/system/bin/agent;TARGET_EMULATOR=/usr/bin/qemu-arm")
endif()

# A plain timing program (tools/bench-agent.sh runs it) and its yardstick.
if(benchmark_FOUND)
  add_executable(agent_bench agent_bench.cpp)
  target_link_libraries(agent_bench PRIVATE agent_test_support)
  add_executable(agent_bare_responder bare_responder.cpp)
  target_link_libraries(agent_bare_responder PRIVATE PkgConfig::DBUS)
  set_target_properties(agent_bench agent_bare_responder PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
