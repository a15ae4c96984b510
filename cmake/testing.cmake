# Test helpers: GoogleTest (the packaged one on the host, built from Debian's
# sources in a cross build), vantor_bench, and vantor_test, the one
# declaration of a test program and of every place it runs.

# A test program is built to be debugged, not measured: -Og with line tables
# (-g1: backtraces and stepping by line) compiles its GoogleTest-heavy code in
# a third of the time of -O2 -g, with FORTIFY still on; the Debug builds keep
# full debug information. What it tests (the deliverables, the stand-ins, the
# peers) keeps the build's flags.
set(VANTOR_TEST_FLAGS "")
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(VANTOR_TEST_FLAGS -Og -g1)
endif()

if(BUILD_TESTING)
  if(CMAKE_CROSSCOMPILING OR SANITIZE STREQUAL "thread")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
    target_compile_options(gtest PRIVATE ${VANTOR_TEST_FLAGS})
    target_compile_options(gtest_main PRIVATE ${VANTOR_TEST_FLAGS})
  else()
    find_package(GTest REQUIRED)
  endif()
  if(NOT CMAKE_CROSSCOMPILING AND NOT SANITIZE)
    find_package(benchmark QUIET)
  endif()
endif()

# The benchmarks and their yardsticks are built by the target "benchmarks"
# only (make bench), not by every build: they are measured, so -O2 like the
# deliverables, and no test needs them. vantor_bench(target...) files them.
add_custom_target(benchmarks)
function(vantor_bench)
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(benchmarks ${target})
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/bounds.cmake)

# vantor_test(NAME {SOURCES src... [LIBS lib...] | COMMAND command arg...}
#             RUNS place... [LABELS label...] [IDLE s] [ENV VAR=value...]
#             [UNDER_TEST VAR=target...] [PEERS VAR=target...] [FAIL_ALLOC]
#             [CASES place=filter...] [GUEST_ENV VAR=value...] [SETS_UP fixture])
#
# A GoogleTest program in tests/ built from SOURCES, or a COMMAND (a script,
# or cmake -P) run where the build is, with ENV wherever it runs and
# GUEST_ENV over it in the guests. IDLE is the longest it takes on an idle
# machine, in the slowest of its CTest places (CTEST_DEFAULT_IDLE_S when not
# given): its CTest bound is a multiple of it (tools/bounds.env); a guest
# ends a test by its silence instead. UNDER_TEST names the deliverables it
# starts, PEERS the simulated peers: each VAR gets the program's path as the
# place needs it. FAIL_ALLOC gives it the failing allocator's path
# (harness/faults/fail_alloc.h) in $FAIL_ALLOC. CASES runs only the cases a
# GoogleTest filter matches in that place; the build fails when a pattern of
# the filter matches no case. SETS_UP makes it the CTest fixture of that
# name, which the image place's tests require.
#
# RUNS names every place it runs; nothing else adds or drops one. Each CTest
# test carries its place as a label, written here and nowhere else, by which
# the Makefile runs a build's places; LABELS add labels of a person's own
# (ctest -L agent), which name no place.
#   host            CTest of the host build
#   host-faults     the same build's fault stage (make faults-host)
#   asan            CTest of the ASan+UBSan build
#   tsan            CTest of the TSan build, which builds only its tests
#   qemu            CTest of each cross build, under its emulator; with
#                   UNDER_TEST, the host build's copy drives this build's
#                   programs, with the host build's peers
#   image           CTest of the arm64 build (as NAME_image when it runs in
#                   qemu too): the host build's copy drives the device
#                   image's programs
#   guest32         the 32-bit ARM kernel: the armhf build's program
#   guest32-faults  the same kernel, in the fault stage's boot
#   guest64         the 64-bit ARM kernel: the arm64 build's program
#   guest64-armhf   the 64-bit ARM kernel: the armhf build's, as armhf/NAME
#   guest64-mixed   the 64-bit ARM kernel: each build's program against the
#                   other build's programs under test (or else its peers), as
#                   mixed64/NAME and mixed32/NAME
# A guest place's line goes to share/BOOT.list of the build whose program it
# runs (BOOT: guest32, guest32-faults or guest64), and tools/arm-vm.sh runs
# that boot's lists.
set(VANTOR_PLACES host host-faults asan tsan qemu image guest32 guest32-faults guest64
    guest64-armhf guest64-mixed)
if(SANITIZE STREQUAL "address")
  set(VANTOR_PLACES_HERE asan)
elseif(SANITIZE STREQUAL "thread")
  set(VANTOR_PLACES_HERE tsan)
elseif(NOT CMAKE_CROSSCOMPILING)
  set(VANTOR_PLACES_HERE host host-faults)
elseif(IMAGE_HERE)
  set(VANTOR_PLACES_HERE qemu image guest64 guest64-mixed)
else()
  set(VANTOR_PLACES_HERE qemu guest32 guest32-faults guest64-armhf guest64-mixed)
endif()

# Every test program of this build's places (the TSan build makes only these).
add_custom_target(vantor_tests)

function(vantor_test name)
  cmake_parse_arguments(T "FAIL_ALLOC" "IDLE;SETS_UP"
                        "SOURCES;LIBS;COMMAND;LABELS;ENV;UNDER_TEST;PEERS;RUNS;CASES;GUEST_ENV" ${ARGN})
  foreach(place ${T_RUNS} ${T_CASES})
    string(REGEX REPLACE "=.*" "" place "${place}")
    if(NOT place IN_LIST VANTOR_PLACES OR NOT place IN_LIST T_RUNS)
      message(FATAL_ERROR "vantor_test(${name}): no place ${place} in RUNS ${T_RUNS}")
    endif()
    if(T_COMMAND AND place MATCHES "^guest")
      message(FATAL_ERROR "vantor_test(${name}): a COMMAND runs where its build is, not in ${place}")
    endif()
  endforeach()
  foreach(label ${T_LABELS})
    if(label IN_LIST VANTOR_PLACES)
      message(FATAL_ERROR "vantor_test(${name}): label ${label} is a place; RUNS names places")
    endif()
  endforeach()
  if(NOT T_IDLE)
    set(T_IDLE ${BOUND_CTEST_DEFAULT_IDLE_S})
  endif()
  vantor_bound(T_TIMEOUT ${T_IDLE})
  if(T_FAIL_ALLOC)
    list(APPEND T_ENV "FAIL_ALLOC=$<TARGET_FILE:fail_alloc>")
  endif()
  string(REPLACE ";" "|" here_regex "${VANTOR_PLACES_HERE}")
  set(places ${T_RUNS})
  list(FILTER places INCLUDE REGEX "^(${here_regex})$")
  if(T_COMMAND)
    foreach(place ${places})
      vantor_ctest(${name} ${place} "${T_LABELS}" ${T_TIMEOUT} "${T_ENV}" ${T_COMMAND})
      if(T_SETS_UP)
        set_tests_properties(${name} PROPERTIES FIXTURES_SETUP ${T_SETS_UP})
      endif()
    endforeach()
    return()
  endif()
  # A cross build's qemu and image places with UNDER_TEST run the host
  # build's program, which drives this build's programs: the host build
  # makes it for them.
  set(own_program ${places})
  if(CMAKE_CROSSCOMPILING AND T_UNDER_TEST)
    list(FILTER own_program INCLUDE REGEX "^guest")
  elseif(T_UNDER_TEST AND T_RUNS MATCHES "qemu|image" AND "host" IN_LIST VANTOR_PLACES_HERE)
    set(own_program host)
  endif()
  if(own_program)
    vantor_test_program(${name} "${T_SOURCES}" "${T_LIBS}" "${T_UNDER_TEST};${T_PEERS}" "${T_CASES}")
  endif()
  foreach(place ${places})
    set(args "")
    foreach(entry ${T_CASES})
      if(entry MATCHES "^${place}=(.*)$")
        set(args "--gtest_filter=${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(place MATCHES "^guest")
      vantor_guest_lines(${name} ${place} "${T_ENV}" "${T_GUEST_ENV}" "${T_UNDER_TEST}" "${T_PEERS}"
                         "${args}")
    elseif(NOT T_UNDER_TEST OR NOT CMAKE_CROSSCOMPILING)
      vantor_program_env(env "$<TARGET_FILE:@>" ${T_UNDER_TEST} ${T_PEERS})
      # The target's name: CTest runs it under the build's emulator.
      vantor_ctest(${name} ${place} "${T_LABELS}" ${T_TIMEOUT} "${T_ENV};${env}" ${name} ${args})
    elseif(HOST_BUILD_DIR)
      # The host build's copy, its peers, and this build's or the image's programs.
      set(tool_path "$<TARGET_FILE:@>")
      set(test ${name})
      set(extra "")
      if(place STREQUAL "image")
        set(tool_path "${IMAGE_DIR}/system/bin/$<TARGET_FILE_NAME:@>")
        if("qemu" IN_LIST T_RUNS)
          set(test ${name}_image)
        endif()
        # The image's programs carry no RUNPATH: the stand-ins come from here.
        set(extra "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib")
      endif()
      vantor_program_env(peers "${HOST_BUILD_DIR}/bin/$<TARGET_FILE_NAME:@>" ${T_PEERS})
      vantor_program_env(tools "${tool_path}" ${T_UNDER_TEST})
      vantor_ctest(${test} ${place} "${T_LABELS}" ${T_TIMEOUT}
                   "${T_ENV};${peers};${tools};${extra}" ${HOST_BUILD_DIR}/tests/${name} ${args})
      if(place STREQUAL "image")
        set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED image)
      endif()
    endif()
  endforeach()
endfunction()

# The test program NAME from its sources and libraries, built after the
# programs it runs (VAR=target entries). A test with CASES checks after each
# build that every pattern of every filter matches a case.
function(vantor_test_program name sources libs runs cases)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VANTOR_TEST_FLAGS})
  add_dependencies(vantor_tests ${name})
  foreach(entry ${runs})
    string(REGEX REPLACE "^[^=]*=" "" target "${entry}")
    if(TARGET ${target})
      add_dependencies(${name} ${target})
    endif()
  endforeach()
  if(cases)
    string(REPLACE ";" "|" cases "${cases}")
    add_custom_command(TARGET ${name} POST_BUILD VERBATIM
      COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${name}>"
              "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" "-DCASES=${cases}"
              -P ${CMAKE_SOURCE_DIR}/cmake/check_cases.cmake)
  endif()
endfunction()

# The CTest test NAME in PLACE: the command and its arguments after ENV,
# with the place and LABELS as labels, TIMEOUT, and the environment ENV (a
# list); children see the build's emulator.
function(vantor_ctest name place labels timeout env)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS "${place};${labels}" TIMEOUT ${timeout}
    ENVIRONMENT "TARGET_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR};${env}")
endfunction()

# The guest line of test NAME in PLACE, appended to the list of the place's
# boot: run in the guest's copy of the build (/vantor; the armhf build's is
# /vantor32 on the 64-bit kernel), with ENV, the programs' paths, GUEST_ENV.
function(vantor_guest_lines name place env guest_env under_test peers args)
  vantor_program_env(own "bin/$<TARGET_FILE_NAME:@>" ${under_test} ${peers})
  set(line_name ${name})
  set(dir "")
  set(other "")
  if(place STREQUAL "guest64-armhf")
    set(line_name armhf/${name})
  elseif(place STREQUAL "guest64-mixed")
    # The programs under test, or else the peers, of the other ABI's build.
    if(IMAGE_HERE)
      set(line_name mixed64/${name})
      set(other_dir /vantor32)
    else()
      set(line_name mixed32/${name})
      set(other_dir /vantor64)
    endif()
    if(NOT under_test)
      set(under_test ${peers})
    endif()
    vantor_program_env(other "${other_dir}/bin/$<TARGET_FILE_NAME:@>" ${under_test})
  endif()
  if(place MATCHES "^guest64" AND NOT IMAGE_HERE)
    set(dir "cd /vantor32 && ")
  endif()
  string(REGEX MATCH "^guest[0-9]+(-faults)?" boot "${place}")
  # Each variable once, at its last setting, quoted for the shell.
  set(words ${env} ${own} ${guest_env} ${other})
  list(REVERSE words)
  set(seen "")
  set(line tests/${name})
  foreach(word ${words})
    string(REGEX MATCH "^[^=]*" var "${word}")
    if(NOT var IN_LIST seen)
      list(APPEND seen ${var})
      string(REGEX REPLACE "^([^=]*)=(.*)$" "\\1='\\2'" word "${word}")
      list(PREPEND line "${word}")
    endif()
  endforeach()
  foreach(word ${args})
    list(APPEND line "'${word}'")
  endforeach()
  list(JOIN line " " line)
  set_property(GLOBAL APPEND_STRING PROPERTY VANTOR_LIST_${boot} "${line_name} ${dir}${line}\n")
endfunction()

# vantor_program_env(OUT PATTERN VAR=target...): "VAR=path" for each, the
# path being PATTERN with @ replaced by the target (a name that is no target
# of this build stays a plain program name).
function(vantor_program_env out pattern)
  set(env "")
  foreach(entry ${ARGN})
    string(REGEX MATCH "^[^=]*" var "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" target "${entry}")
    set(path "${target}")
    if(TARGET ${target})
      string(REPLACE "@" "${target}" path "${pattern}")
    endif()
    list(APPEND env "${var}=${path}")
  endforeach()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

# Writes each boot's list of this build, once every test is declared.
function(vantor_write_guest_lists)
  foreach(boot guest32 guest32-faults guest64)
    get_property(lines GLOBAL PROPERTY VANTOR_LIST_${boot})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/share/${boot}.list
         CONTENT "# From the vantor_test declarations: name, then command.\n${lines}")
  endforeach()
endfunction()
