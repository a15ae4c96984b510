# The power module's tests: the module loaded with dlopen as the platform
# loads it, in a fake cpufreq tree inside a private mount namespace. The
# 32-bit ARM guest runs them too, where CI=1 makes them fail, not skip, if
# the sandbox can't be set up.
add_library(power_test_support STATIC testing/power_test_support.cpp)
target_link_libraries(power_test_support PUBLIC cpufreq_sandbox harness GTest::gtest)
target_compile_definitions(power_test_support PUBLIC
                           POWER_MODULE_PATH="$<TARGET_FILE:power_vantor>")
target_include_directories(power_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                           ${CMAKE_CURRENT_SOURCE_DIR}/testing)
add_dependencies(power_test_support power_vantor)

vantor_bp_srcs(governor_name_test_srcs vantor_power_governor_name_test)
vantor_test(governor_name_test SOURCES ${governor_name_test_srcs}
            LIBS log platform_headers LABELS power unit RUNS host asan qemu)
vantor_test(power_entry_points_test SOURCES power_entry_points_test.cpp LIBS power_test_support
            LABELS power RUNS host asan qemu guest32 guest64 guest64-armhf memcheck GUEST_ENV CI=1)
vantor_test(governor_test SOURCES governor_test.cpp governor.cpp LIBS power_test_support log
            LABELS power RUNS host asan qemu guest32 guest64 guest64-armhf GUEST_ENV CI=1)
# Threads racing on one lock: a deadlock shows as a hang, so its bound is short.
vantor_test(power_stress_test SOURCES power_stress_test.cpp LIBS power_test_support
            LABELS power concurrency IDLE 6 RUNS host asan tsan qemu guest32 guest64 guest64-armhf
            GUEST_ENV CI=1)
# The module loaded once through a million hints: descriptors, memory and
# log flat (its figures printed). Not under a sanitizer, whose allocator
# holds freed memory back.
vantor_test(power_long_run_test SOURCES power_long_run_test.cpp LIBS power_test_support
            LABELS power RUNS host)
# Wraps the C library's allocator, which the sanitizers replace.
vantor_test(power_alloc_test SOURCES power_alloc_test.cpp LIBS power_test_support
            LABELS power RUNS host qemu guest32 guest64 guest64-armhf GUEST_ENV CI=1)

# The real kernel's cpufreq files, for the tests that run on the guests'
# governors.
add_library(kernel_cpufreq STATIC testing/kernel_cpufreq.cpp)
target_link_libraries(kernel_cpufreq PUBLIC cpufreq_sandbox)
target_include_directories(kernel_cpufreq PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing)

# The module on a real kernel's ondemand governor, in the guests only: it
# changes CPU 0's governor.
# Its long run (a minute on the emulated machine) in the 64-bit fault
# stage's boot, for both ABIs, beside the module's faults there.
vantor_test(power_kernel_test SOURCES power_kernel_test.cpp
            LIBS kernel_cpufreq harness platform_headers LABELS power
            RUNS guest32 guest64 guest64-armhf guest64-faults guest64-faults-armhf
            CASES guest32=-*LongRun* guest64=-*LongRun* guest64-armhf=-*LongRun*
                  guest64-faults=*LongRun* guest64-faults-armhf=*LongRun*
            GUEST_ENV CI=1)
if(TARGET power_kernel_test)
  target_include_directories(power_kernel_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  target_compile_definitions(power_kernel_test PRIVATE
                             POWER_MODULE_PATH="$<TARGET_FILE:power_vantor>")
  add_dependencies(power_kernel_test power_vantor)
endif()

# The shipped module exports HMI and nothing else of its own, and takes the
# log function from liblog.so (sanitizers add symbols of their own).
vantor_test(power_exports LABELS power IDLE 6 RUNS host qemu
            COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF}
                    -DMODULE=$<TARGET_FILE:power_vantor>
                    -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)

# Each system call of the entry points failing once under strace, and each
# heap allocation they make (none) with the allocator fail_alloc preloaded
# (make faults): the flow program runs the module, the test injects and
# judges.
add_executable(power_fault_flow testing/power_fault_flow.cpp)
target_link_libraries(power_fault_flow PRIVATE kernel_cpufreq harness)
target_include_directories(power_fault_flow PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(power_fault_flow PRIVATE POWER_MODULE_PATH="$<TARGET_FILE:power_vantor>")
set_target_properties(power_fault_flow PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(power_fault_flow power_vantor)
vantor_test(power_faults_test SOURCES power_faults_test.cpp LIBS fault_stage
            IDLE 24 RUNS host-faults guest32-faults guest64-faults guest64-faults-armhf
            PEERS POWER_FAULT_FLOW=power_fault_flow FAIL_ALLOC
            ENV FAULTS_LOG_DIR=${CMAKE_BINARY_DIR}/logs
            GUEST_ENV POWER_FAULT_FLOW=tests/power_fault_flow POWER_FAULT_FLOWS=kernel
                      FAULTS_LOG_DIR=/tmp/logs)
