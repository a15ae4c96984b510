# The power module's tests: the module loaded with dlopen as the platform
# loads it, in a fake cpufreq tree inside a private mount namespace.
add_library(power_test_support STATIC power_test_support.cpp)
target_link_libraries(power_test_support PUBLIC cpufreq_sandbox platform_headers
                      GTest::gtest ${CMAKE_DL_LIBS})
target_compile_definitions(power_test_support PUBLIC
                           POWER_MODULE_PATH="$<TARGET_FILE:power_vantor>")
target_include_directories(power_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(power_test_support power_vantor)

vantor_test(governor_name_test SOURCES governor_name_test.cpp governor.cpp
            LIBS log platform_headers LABELS power unit)
vantor_test(power_test SOURCES power_test.cpp LIBS power_test_support LABELS power)
vantor_test(governor_test SOURCES governor_test.cpp governor.cpp LIBS power_test_support log
            LABELS power)
# Threads racing on one lock: a deadlock shows as a hang, so its bound is short.
vantor_test(power_stress_test SOURCES power_stress_test.cpp LIBS power_test_support
            LABELS power concurrency TIMEOUT 30)
if(NOT SANITIZE)
  # Wraps the C library's allocator, which the sanitizers replace.
  vantor_test(power_alloc_test SOURCES power_alloc_test.cpp LIBS power_test_support
              LABELS power)
endif()

# The shipped module exports HMI and nothing else of its own, and takes the
# log function from liblog.so (sanitizers add symbols of their own).
if(NOT SANITIZE)
  add_test(NAME power_exports
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF}
                   -DMODULE=$<TARGET_FILE:power_vantor>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.cmake)
  set_tests_properties(power_exports PROPERTIES LABELS power TIMEOUT 30)
endif()

# The module on a real kernel's ondemand governor. It changes CPU 0's governor,
# so it is not a CTest test: the 32-bit ARM guest runs it (tools/arm-vm.sh).
add_executable(power_kernel_test power_kernel_test.cpp)
target_link_libraries(power_kernel_test PRIVATE cpufreq_sandbox platform_headers GTest::gtest
                      GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(power_kernel_test PRIVATE
                           POWER_MODULE_PATH="$<TARGET_FILE:power_vantor>")
set_target_properties(power_kernel_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/tests)
add_dependencies(power_kernel_test power_vantor)
