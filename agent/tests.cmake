# Tests of the agent. The end-to-end suites run the agent program against a
# private bus and the simulated Bluetooth daemon (sim/bluetooth): on the host;
# in a cross build from the host build's copy against this build's agent
# under the emulator, and the lifecycle's whole flows against the device
# image's agent; and natively in the 32-bit ARM guest.

vantor_bp_srcs(passkey_test_srcs vantor_agent_passkey_test)
vantor_test(agent_passkey_test SOURCES ${passkey_test_srcs} LABELS agent unit
            RUNS host asan qemu)

add_library(agent_test_support STATIC testing/agent_process.cpp testing/agent_fixture.cpp
            testing/bus_end.cpp)
target_link_libraries(agent_test_support PUBLIC bluetooth_sim harness GTest::gtest PkgConfig::DBUS)
target_include_directories(agent_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing)

set(agent_e2e UNDER_TEST AGENT_BIN=agent PEERS BLUETOOTH_SIM_BIN=bluetooth-sim
    LIBS agent_test_support LABELS agent e2e IDLE 60)
vantor_test(agent_cli_test SOURCES agent_cli_test.cpp ${agent_e2e} RUNS host asan qemu guest32 guest64
            CASES qemu=*EndsAtStartUp*:*TellsTheDaemon*)
vantor_test(agent_lifecycle_test SOURCES agent_lifecycle_test.cpp ${agent_e2e}
            RUNS host asan qemu image guest32 guest64 memcheck
            CASES qemu=*WholeFlow* image=*WholeFlow* memcheck=*WholeFlow*)
vantor_test(agent_requests_test SOURCES agent_requests_test.cpp ${agent_e2e} RUNS host asan qemu guest32 guest64
            CASES qemu=*PasskeyConversion*)
vantor_test(agent_output_test SOURCES agent_output_test.cpp ${agent_e2e}
            RUNS host asan qemu guest32 guest64)
# The 10,000-request memory test takes about 45 s in the guest, more than the
# rest of its list; the host runs it.
vantor_test(agent_robustness_test SOURCES agent_robustness_test.cpp ${agent_e2e}
            RUNS host asan guest32 guest64
            CASES guest32=-*TenThousandRequests* guest64=-*TenThousandRequests*)

# Each out-of-memory failure the agent reports, one heap allocation made to
# fail by the preloaded allocator, which the sanitizers' own allocators rule
# out.
vantor_test(agent_memory_test SOURCES agent_memory_test.cpp UNDER_TEST AGENT_BIN=agent
            PEERS BLUETOOTH_SIM_BIN=bluetooth-sim FAIL_ALLOC LIBS agent_test_support fault_stage
            LABELS agent e2e RUNS host)

# A bus with a system bus's policy: root and another user, on the host,
# where the test runs as root.
vantor_test(agent_policy_test SOURCES agent_policy_test.cpp ${agent_e2e} RUNS host)

vantor_test(agent_handler_test SOURCES handler_test.cpp LIBS agent_core agent_test_support
            LABELS agent unit RUNS host asan)
# The agent's waits in-process against a daemon's end the test drives: late
# and missing replies, messages queued ahead of them, stop signals.
vantor_test(agent_bus_wait_test SOURCES bus_wait_test.cpp LIBS agent_core agent_test_support
            LABELS agent unit IDLE 12 RUNS host asan)

# A plain timing program (tools/bench-agent.sh runs it) and its yardstick.
if(benchmark_FOUND)
  add_executable(agent_bench bench/agent_bench.cpp)
  target_link_libraries(agent_bench PRIVATE agent_test_support)
  add_executable(agent_bare_responder bench/bare_responder.cpp)
  target_link_libraries(agent_bare_responder PRIVATE PkgConfig::DBUS)
  vantor_bench(agent_bench agent_bare_responder)
endif()

# Each system call after start-up failing once under strace, each heap
# allocation failing (the allocator fail_alloc preloaded), and stop signals
# at each call (make faults): not under the sanitizers, whose own calls would
# be traced too and whose allocators replace the C library's.
# On the 64-bit guest's kernel (libdbus and the C library of arm64, the
# guest's dbus-daemon) every row of the calls', allocations' and signals'
# matrices, with a tenth of each row's faults: a run there takes about ten
# times as long.
vantor_test(agent_faults_test SOURCES agent_faults_test.cpp LIBS agent_test_support fault_stage
            IDLE 240 RUNS host-faults guest64-faults UNDER_TEST AGENT_BIN=agent FAIL_ALLOC
            ENV FAULTS_LOG_DIR=${CMAKE_BINARY_DIR}/logs
            GUEST_ENV FAULTS_LOG_DIR=/tmp/logs FAULT_SAMPLE=10)

# Each call to the daemon answered late or never, with a request or a
# NameOwnerChanged ahead of it and stop signals while it waits (make
# faults); the waits' own bounds make it long, but its runs mostly sleep.
vantor_test(agent_late_reply_test SOURCES agent_late_reply_test.cpp
            LIBS agent_test_support fault_stage IDLE 240 RUNS host-faults
            UNDER_TEST AGENT_BIN=agent PEERS BLUETOOTH_SIM_BIN=bluetooth-sim
            ENV FAULTS_LOG_DIR=${CMAKE_BINARY_DIR}/logs)

