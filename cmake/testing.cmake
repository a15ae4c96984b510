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
    endif()
    target_compile_options(gtest PRIVATE ${VANTOR_TEST_FLAGS})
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
# GUEST_ENV over it in the guests. RUNS names every place it runs (the table
# below); nothing else adds or drops one. IDLE is the longest it takes on an
# idle machine, in the slowest of its CTest places (CTEST_DEFAULT_IDLE_S when
# not given): its CTest bound is a multiple of it (tools/bounds.env); a guest
# ends a test by its silence instead. UNDER_TEST names the deliverables it
# starts, PEERS the simulated peers: each VAR gets the program's path as the
# place needs it. FAIL_ALLOC gives it the failing allocator's path
# (harness/faults/fail_alloc.h) in $FAIL_ALLOC, which no sanitizer build
# has. CASES runs only the cases a GoogleTest filter matches in that place;
# the build fails when a pattern of the filter matches no case. SETS_UP
# makes it the CTest fixture of that name; the image place's other tests
# require the fixture "image". A program whose cases all skip is counted as
# skipped by CTest, not passed.
#
# Each CTest test carries its place as a label, written here and nowhere
# else, by which the Makefile runs a build's places; LABELS add labels of a
# person's own (ctest -L agent), which name no place.
#
# The places, a row each: its name, the builds it runs in (host, asan, tsan,
# armhf, arm64), and how it runs there:
#   ctest  the build's CTest runs the program, under the build's emulator in
#          a cross build; there, with UNDER_TEST, the host build's copy
#          drives this build's programs, with the host build's peers
#   image  the same, driving the device image's programs (as NAME_image
#          when the test runs in qemu too)
#   memcheck  the same as NAME_memcheck, under valgrind's memcheck
#          (tools/memcheck.sh): the programs under test, or the test program
#          itself when it has none (a module it loads)
#   BOOT   a line of the build's share/BOOT.list, run by tools/arm-vm.sh in
#          that boot of an ARM kernel, named as the fourth column says (@:
#          the test, %: the build's bits); "other" in the fifth: against the
#          other ABI's programs under test (or else its peers)
set(VANTOR_PLACE_TABLE
    # place        builds      runs as         line     programs
    "host          host        ctest"
    "host-faults   host        ctest"
    "asan          asan        ctest"
    "tsan          tsan        ctest"
    "qemu          armhf,arm64 ctest"
    "memcheck      host        memcheck"
    "image         arm64       image"
    "guest32       armhf       guest32         @"
    "guest32-faults armhf      guest32-faults  @"
    "guest64       arm64       guest64         @"
    "guest64-armhf armhf       guest64         armhf/@"
    "guest64-mixed armhf,arm64 guest64         mixed%/@ other"
    "guest64-faults arm64      guest64-faults  @"
    "guest64-faults-armhf armhf guest64-faults armhf/@")
# The builds whose sanitizer brings its own allocator.
set(VANTOR_SANITIZER_BUILDS asan tsan)
if(SANITIZE STREQUAL "address")
  set(VANTOR_BUILD asan)
elseif(SANITIZE STREQUAL "thread")
  set(VANTOR_BUILD tsan)
elseif(NOT CMAKE_CROSSCOMPILING)
  set(VANTOR_BUILD host)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VANTOR_BUILD arm64)
else()
  set(VANTOR_BUILD armhf)
endif()
math(EXPR VANTOR_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
set(VANTOR_BOOTS "")
foreach(row ${VANTOR_PLACE_TABLE})
  string(REGEX MATCHALL "[^ ]+" row "${row}")
  list(GET row 2 runs)
  if(NOT runs MATCHES "^(ctest|image|memcheck)$" AND NOT runs IN_LIST VANTOR_BOOTS)
    list(APPEND VANTOR_BOOTS ${runs})
  endif()
endforeach()

# vantor_place(PLACE): its row into place_builds, place_runs, place_line and
# place_programs in the caller's scope (a macro: its other variables too
# begin with place_); place_builds empty for no place.
macro(vantor_place place)
  set(place_builds "")
  set(place_line "")
  set(place_programs "")
  foreach(place_row ${VANTOR_PLACE_TABLE})
    string(REGEX MATCHALL "[^ ]+" place_row "${place_row}")
    list(GET place_row 0 place_name)
    if(place_name STREQUAL "${place}")
      list(GET place_row 1 place_builds)
      string(REPLACE "," ";" place_builds "${place_builds}")
      list(GET place_row 2 place_runs)
      list(LENGTH place_row place_columns)
      if(place_columns GREATER 3)
        list(GET place_row 3 place_line)
        string(REPLACE "%" "${VANTOR_BITS}" place_line "${place_line}")
      endif()
      if(place_columns GREATER 4)
        list(GET place_row 4 place_programs)
      endif()
    endif()
  endforeach()
endmacro()

# Every test program of this build's places (the TSan build makes only these).
add_custom_target(vantor_tests)

function(vantor_test name)
  cmake_parse_arguments(T "FAIL_ALLOC" "IDLE;SETS_UP"
                        "SOURCES;LIBS;COMMAND;LABELS;ENV;UNDER_TEST;PEERS;RUNS;CASES;GUEST_ENV" ${ARGN})
  set(fail "vantor_test(${name}):")
  vantor_test_places(places program "${fail}" "${T_RUNS}" "${T_COMMAND}" ${T_FAIL_ALLOC}
                     "${T_UNDER_TEST}")
  foreach(entry ${T_CASES})
    string(REGEX REPLACE "=.*" "" place "${entry}")
    if(NOT place IN_LIST T_RUNS)
      message(FATAL_ERROR "${fail} CASES for ${place}, which is not in RUNS ${T_RUNS}")
    endif()
  endforeach()
  foreach(label ${T_LABELS})
    vantor_place(${label})
    if(place_builds)
      message(FATAL_ERROR "${fail} label ${label} is a place; RUNS names places")
    endif()
  endforeach()
  if(NOT T_IDLE)
    set(T_IDLE ${BOUND_CTEST_DEFAULT_IDLE_S})
  endif()
  vantor_bound(T_TIMEOUT ${T_IDLE})
  if(T_FAIL_ALLOC)
    list(APPEND T_ENV "FAIL_ALLOC=$<TARGET_FILE:fail_alloc>")
  endif()
  if(program AND NOT T_COMMAND)
    vantor_test_program(${name} "${T_SOURCES}" "${T_LIBS}" "${T_UNDER_TEST};${T_PEERS}" "${T_CASES}")
  endif()
  foreach(place ${places})
    vantor_place(${place})
    set(args "")
    foreach(entry ${T_CASES})
      if(entry MATCHES "^${place}=(.*)$")
        set(args "--gtest_filter=${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(place_runs MATCHES "^(ctest|image|memcheck)$")
      set(test ${name})
      if(place_runs STREQUAL "image" AND "qemu" IN_LIST places)
        set(test ${name}_image)
      elseif(place_runs STREQUAL "memcheck")
        set(test ${name}_memcheck)
      endif()
      vantor_place_ctest(${name} ${test} ${place} ${place_runs} "${args}")
    else()
      vantor_guest_lines(${name} ${place_runs} "${place_line}" "${place_programs}" "${T_ENV}"
                         "${T_GUEST_ENV}" "${T_UNDER_TEST}" "${T_PEERS}" "${args}")
    endif()
  endforeach()
endfunction()

# vantor_test_places(PLACES PROGRAM FAIL RUNS COMMAND FAIL_ALLOC UNDER_TEST):
# the places of RUNS that this build has into PLACES, and into PROGRAM
# whether this build makes the test program: for its own places, or, in the
# host build, for a cross build's copy to drive its programs. A RUNS that
# names no place, a guest for a COMMAND or FAIL_ALLOC in a sanitizer build
# fails with FAIL's prefix.
function(vantor_test_places out_places out_program fail runs command fail_alloc under_test)
  set(places "")
  set(program OFF)
  foreach(place ${runs})
    vantor_place(${place})
    if(NOT place_builds)
      message(FATAL_ERROR "${fail} no place ${place}")
    elseif(command AND NOT place_runs MATCHES "^(ctest|image)$")
      message(FATAL_ERROR "${fail} a COMMAND runs where its build is, not in ${place}")
    elseif(fail_alloc AND place_runs STREQUAL "memcheck")
      message(FATAL_ERROR "${fail} FAIL_ALLOC preloads an allocator, which memcheck replaces")
    endif()
    foreach(build ${VANTOR_SANITIZER_BUILDS})
      if(fail_alloc AND build IN_LIST place_builds)
        message(FATAL_ERROR "${fail} FAIL_ALLOC preloads an allocator, which the sanitizer "
                            "of ${place} replaces with its own")
      endif()
    endforeach()
    if(VANTOR_BUILD IN_LIST place_builds)
      list(APPEND places ${place})
      if(NOT CMAKE_CROSSCOMPILING OR NOT under_test OR NOT place_runs MATCHES "^(ctest|image)$")
        set(program ON)
      endif()
    elseif(VANTOR_BUILD STREQUAL "host" AND under_test AND place_runs MATCHES "^(ctest|image)$"
           AND place_builds MATCHES "arm")
      set(program ON)
    endif()
  endforeach()
  set(${out_places} ${places} PARENT_SCOPE)
  set(${out_program} ${program} PARENT_SCOPE)
endfunction()

# The CTest test TEST (NAME, or NAME_image) of vantor_test(NAME) in a place
# that runs as ctest or image (RUNS_AS), with the program's arguments ARGS;
# the rest from the declaration (vantor_test's T_ variables).
function(vantor_place_ctest name test place runs_as args)
  set(labels "${place};${T_LABELS}")
  set(env "TARGET_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR};${T_ENV}")
  set(memcheck ${CMAKE_SOURCE_DIR}/tools/memcheck.sh)
  if(T_COMMAND)
    add_test(NAME ${test} COMMAND ${T_COMMAND})
  elseif(runs_as STREQUAL "memcheck")
    vantor_program_env(programs "$<TARGET_FILE:@>" ${T_UNDER_TEST} ${T_PEERS})
    list(APPEND env ${programs})
    if(T_UNDER_TEST)
      list(APPEND env "TARGET_EMULATOR=${memcheck}")
      add_test(NAME ${test} COMMAND ${name} ${args})
    else()
      add_test(NAME ${test} COMMAND ${memcheck} $<TARGET_FILE:${name}> ${args})
    endif()
  elseif(NOT T_UNDER_TEST OR NOT CMAKE_CROSSCOMPILING)
    vantor_program_env(programs "$<TARGET_FILE:@>" ${T_UNDER_TEST} ${T_PEERS})
    list(APPEND env ${programs})
    # The target's name: CTest runs it under the build's emulator.
    add_test(NAME ${test} COMMAND ${name} ${args})
  else()
    # The host build's copy, its peers, and this build's or the image's programs.
    set(tool_path "$<TARGET_FILE:@>")
    set(stand_ins "")
    if(runs_as STREQUAL "image")
      set(tool_path "${IMAGE_DIR}/system/bin/$<TARGET_FILE_NAME:@>")
      # The image's programs carry no RUNPATH: the stand-ins come from here.
      set(stand_ins "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib")
    endif()
    vantor_program_env(peers "${HOST_BUILD_DIR}/bin/$<TARGET_FILE_NAME:@>" ${T_PEERS})
    vantor_program_env(tools "${tool_path}" ${T_UNDER_TEST})
    list(APPEND env ${peers} ${tools} ${stand_ins})
    add_test(NAME ${test} COMMAND ${HOST_BUILD_DIR}/tests/${name} ${args})
  endif()
  set_tests_properties(${test} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "${env}")
  if(NOT T_COMMAND)
    # The status of a program whose every case skipped itself
    # (harness/test_main.cpp).
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
  if(T_SETS_UP)
    set_tests_properties(${test} PROPERTIES FIXTURES_SETUP ${T_SETS_UP})
  elseif(runs_as STREQUAL "image")
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED image)
  endif()
endfunction()

# The test program NAME from its sources and libraries, built after the
# programs it runs (VAR=target entries). A test with CASES checks after each
# build that every pattern of every filter matches a case.
function(vantor_test_program name sources libs runs cases)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${libs} test_main GTest::gtest Threads::Threads)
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

# The line of test NAME in the guest BOOT, appended to that boot's list of
# this build: named LINE (vantor_place()), run in the guest's copy of the
# build with ENV, the programs' paths and GUEST_ENV, and with the other ABI's
# programs when PROGRAMS is "other". On the 64-bit kernel the arm64 build is
# the working folder, /vantor64, and the armhf build is /vantor32; on the
# 32-bit kernel the armhf build is /vantor.
function(vantor_guest_lines name boot line programs env guest_env under_test peers args)
  vantor_program_env(own "bin/$<TARGET_FILE_NAME:@>" ${under_test} ${peers})
  string(REPLACE "@" "${name}" line_name "${line}")
  set(dir "")
  set(other "")
  if(programs STREQUAL "other")
    set(other_dir /vantor64)
    if(VANTOR_BUILD STREQUAL "arm64")
      set(other_dir /vantor32)
    endif()
    if(NOT under_test)
      set(under_test ${peers})
    endif()
    vantor_program_env(other "${other_dir}/bin/$<TARGET_FILE_NAME:@>" ${under_test})
  endif()
  if(boot MATCHES "^guest64" AND VANTOR_BUILD STREQUAL "armhf")
    set(dir "cd /vantor32 && ")
  endif()
  # Each variable once, at its last setting, quoted for the shell.
  set(words ${env} ${own} ${guest_env} ${other})
  list(REVERSE words)
  set(seen "")
  set(command tests/${name})
  foreach(word ${words})
    string(REGEX MATCH "^[^=]*" var "${word}")
    if(NOT var IN_LIST seen)
      list(APPEND seen ${var})
      string(REGEX REPLACE "^([^=]*)=(.*)$" "\\1='\\2'" word "${word}")
      list(PREPEND command "${word}")
    endif()
  endforeach()
  foreach(word ${args})
    list(APPEND command "'${word}'")
  endforeach()
  list(JOIN command " " command)
  set_property(GLOBAL APPEND_STRING PROPERTY VANTOR_LIST_${boot} "${line_name} ${dir}${command}\n")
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
  foreach(boot ${VANTOR_BOOTS})
    get_property(lines GLOBAL PROPERTY VANTOR_LIST_${boot})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/share/${boot}.list
         CONTENT "# From the vantor_test declarations: name, then command.\n${lines}")
  endforeach()
endfunction()
