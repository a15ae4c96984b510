# Test helpers: GoogleTest (the packaged one on the host, built from Debian's
# sources in a cross build) and a one-line declaration of a test program.

if(BUILD_TESTING)
  if(CMAKE_CROSSCOMPILING OR SANITIZE STREQUAL "thread")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
  if(NOT CMAKE_CROSSCOMPILING AND NOT SANITIZE)
    find_package(benchmark QUIET)
  endif()
endif()

# The emulator that runs this build's programs, for tests that start them as
# child processes ("" on the host).
if(CMAKE_CROSSCOMPILING)
  set(TARGET_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
else()
  set(TARGET_EMULATOR "")
endif()

# Every test runs in seconds; a hung one fails within this bound (seconds)
# instead of holding the run for CTest's default of 25 minutes.
set(VANTOR_TEST_TIMEOUT 60)

# vantor_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [ENV VAR=value...]
#             [TIMEOUT seconds] [NO_CTEST])
# A GoogleTest program in tests/, registered with CTest under NAME unless
# NO_CTEST is given (a program run elsewhere, e.g. in the 32-bit ARM guest).
function(vantor_test name)
  cmake_parse_arguments(T "NO_CTEST" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${VANTOR_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_NO_CTEST)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "TARGET_EMULATOR=${TARGET_EMULATOR};${T_ENV}")
endfunction()
