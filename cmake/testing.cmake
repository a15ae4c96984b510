# Test helpers: GoogleTest (the packaged one on the host, built from Debian's
# sources in a cross build) and vantor_test, the one declaration of a test
# program and of every place it runs.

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

# Every test runs in seconds; a hung one fails within this bound (seconds)
# instead of holding the run for CTest's default of 25 minutes.
set(VANTOR_TEST_TIMEOUT 60)

# The tests of the ARM guest of this build's ABI, one line each, written to
# share/guest-tests.list by vantor_write_guest_list() (tools/arm-vm.sh); those
# labelled faults to share/guest-faults.list, the guest's part of make faults.
# Those labelled binder, service or power are also written to
# share/guest-compat.list: they meet the kernel's compat layer (Binder ioctls,
# cpufreq files), and the 64-bit guest runs the 32-bit build's list too. Those
# that also run "mixed" go to share/guest-mixed.list with the programs under
# test (or else the peers) of the other ABI's build: 32-bit and 64-bit
# programs on one Binder driver, in the 64-bit guest.
set_property(GLOBAL PROPERTY VANTOR_GUEST_TESTS "")
set_property(GLOBAL PROPERTY VANTOR_GUEST_FAULTS "")
set_property(GLOBAL PROPERTY VANTOR_GUEST_COMPAT "")
set_property(GLOBAL PROPERTY VANTOR_GUEST_MIXED "")

# vantor_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT seconds]
#             [ENV VAR=value...] [UNDER_TEST VAR=target...] [PEERS VAR=target...]
#             [RUNS place...] [QEMU_ARGS arg...] [IMAGE_ARGS arg...]
#             [GUEST_ENV VAR=value...] [GUEST_ARGS arg...])
#
# A GoogleTest program in tests/. ENV is its environment wherever it runs.
# UNDER_TEST names the deliverable programs it starts, PEERS the simulated
# peers; each VAR gets the program's path as the place needs it.
#
# RUNS says where it runs (default: host qemu):
#   host   CTest of the native builds (host, asan, tsan).
#   qemu   CTest of the cross build. A test with UNDER_TEST: the host build's
#          copy drives this build's programs under the toolchain's emulator
#          (arguments QEMU_ARGS), with the host build's peers. Any other: this
#          build's program under the emulator.
#   image  CTest of the 64-bit cross build (the image's programs are arm64),
#          as NAME_image: the host build's copy drives the device image's
#          programs (arguments IMAGE_ARGS).
#   guest  The ARM guest of this build's ABI runs this build's program natively
#          (tools/arm-vm.sh; the 64-bit guest also runs a 32-bit build's
#          compat list, see above), with GUEST_ENV (over ENV where both set
#          a variable) and GUEST_ARGS added.
#   mixed  With guest: also in the 64-bit guest against the other ABI's
#          programs (see above).
function(vantor_test name)
  cmake_parse_arguments(T "" "TIMEOUT"
    "SOURCES;LIBS;LABELS;ENV;UNDER_TEST;PEERS;RUNS;QEMU_ARGS;IMAGE_ARGS;GUEST_ENV;GUEST_ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${VANTOR_TEST_TIMEOUT})
  endif()
  if(NOT T_RUNS)
    set(T_RUNS host qemu)
  endif()
  set(driven OFF)
  if(T_UNDER_TEST)
    set(driven ON)
  endif()

  # Which places this build serves, and so whether it builds the program.
  set(places "")
  if(CMAKE_CROSSCOMPILING)
    foreach(place qemu image guest)
      if(place IN_LIST T_RUNS AND (IMAGE_HERE OR NOT place STREQUAL "image"))
        list(APPEND places ${place})
      endif()
    endforeach()
    set(build_here OFF)
    if("guest" IN_LIST places OR ("qemu" IN_LIST places AND NOT driven))
      set(build_here ON)
    endif()
  else()
    if("host" IN_LIST T_RUNS)
      list(APPEND places host)
    endif()
    # The cross build's driven runs use this build's program.
    set(build_here OFF)
    if(places OR (driven AND ("qemu" IN_LIST T_RUNS OR "image" IN_LIST T_RUNS)))
      set(build_here ON)
    endif()
  endif()
  # A cross build's driven places run the host build's program: nothing to
  # build here, but their tests are still declared below.
  if(NOT build_here AND NOT places)
    return()
  endif()

  if(build_here)
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_options(${name} PRIVATE ${VANTOR_TEST_FLAGS})
    foreach(entry ${T_UNDER_TEST} ${T_PEERS})
      string(REGEX REPLACE "^[^=]*=" "" target "${entry}")
      if(TARGET ${target})
        add_dependencies(${name} ${target})
      endif()
    endforeach()
  endif()

  if("host" IN_LIST places OR ("qemu" IN_LIST places AND NOT driven))
    vantor_program_env(local_env "$<TARGET_FILE:@>" ${T_UNDER_TEST} ${T_PEERS})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "TARGET_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR};${T_ENV};${local_env}")
  endif()
  if(CMAKE_CROSSCOMPILING AND driven AND HOST_BUILD_DIR)
    vantor_program_env(peer_env "${HOST_BUILD_DIR}/bin/$<TARGET_FILE_NAME:@>" ${T_PEERS})
    set(common "TARGET_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR};${T_ENV};${peer_env}")
    if("qemu" IN_LIST places)
      vantor_program_env(tool_env "$<TARGET_FILE:@>" ${T_UNDER_TEST})
      add_test(NAME ${name} COMMAND ${HOST_BUILD_DIR}/tests/${name} ${T_QEMU_ARGS})
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "${common};${tool_env}")
    endif()
    if("image" IN_LIST places)
      # The image's programs carry no RUNPATH: the stand-in libraries come
      # from this build.
      vantor_program_env(image_env "${IMAGE_DIR}/system/bin/$<TARGET_FILE_NAME:@>" ${T_UNDER_TEST})
      add_test(NAME ${name}_image COMMAND ${HOST_BUILD_DIR}/tests/${name} ${T_IMAGE_ARGS})
      set_tests_properties(${name}_image PROPERTIES LABELS "${T_LABELS};image"
        TIMEOUT ${T_TIMEOUT} FIXTURES_REQUIRED image
        ENVIRONMENT "${common};${image_env};LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib")
    endif()
  endif()
  if("guest" IN_LIST places)
    # Paths relative to the guest's copy of this build, where the line runs.
    vantor_program_env(guest_env "bin/$<TARGET_FILE_NAME:@>" ${T_UNDER_TEST} ${T_PEERS})
    vantor_guest_line(line ${name} ${T_ENV} ${guest_env} ${T_GUEST_ENV} ARGS ${T_GUEST_ARGS})
    set(list VANTOR_GUEST_TESTS)
    if("faults" IN_LIST T_LABELS)
      set(list VANTOR_GUEST_FAULTS)
    endif()
    set_property(GLOBAL APPEND_STRING PROPERTY ${list} "${line}\n")
    foreach(label binder service power)
      if(label IN_LIST T_LABELS AND list STREQUAL "VANTOR_GUEST_TESTS")
        set_property(GLOBAL APPEND_STRING PROPERTY VANTOR_GUEST_COMPAT "${line}\n")
        break()
      endif()
    endforeach()
    if("mixed" IN_LIST T_RUNS)
      # The programs under test, or else the peers, from the other ABI's
      # build: /vantor32 or /vantor64 of the 64-bit guest.
      if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(other /vantor32)
      else()
        set(other /vantor64)
      endif()
      if(T_UNDER_TEST)
        vantor_program_env(other_env "${other}/bin/$<TARGET_FILE_NAME:@>" ${T_UNDER_TEST})
      else()
        vantor_program_env(other_env "${other}/bin/$<TARGET_FILE_NAME:@>" ${T_PEERS})
      endif()
      vantor_guest_line(line ${name} ${T_ENV} ${guest_env} ${T_GUEST_ENV} ${other_env}
                        ARGS ${T_GUEST_ARGS})
      set_property(GLOBAL APPEND_STRING PROPERTY VANTOR_GUEST_MIXED "${line}\n")
    endif()
  endif()
endfunction()

# vantor_guest_line(OUT NAME VAR=value... ARGS arg...): the guest's line for
# the test NAME: its name, each variable once (its last setting), the program
# and its arguments, quoted for the shell.
function(vantor_guest_line out name)
  cmake_parse_arguments(L "" "" "ARGS" ${ARGN})
  set(words ${L_UNPARSED_ARGUMENTS})
  list(REVERSE words)
  set(seen "")
  set(kept "")
  foreach(word ${words})
    string(REGEX MATCH "^[^=]*" var "${word}")
    if(NOT var IN_LIST seen)
      list(APPEND seen ${var})
      list(PREPEND kept "${word}")
    endif()
  endforeach()
  set(line "${name}")
  foreach(word ${kept})
    string(REGEX REPLACE "^([^=]*)=(.*)$" "\\1='\\2'" word "${word}")
    string(APPEND line " ${word}")
  endforeach()
  string(APPEND line " tests/${name}")
  foreach(word ${L_ARGS})
    string(APPEND line " '${word}'")
  endforeach()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# vantor_program_env(OUT PATTERN VAR=target...): "VAR=path" for each, the
# path being PATTERN with @ replaced by the target (a name that is no target
# of this build stays a plain program name), joined with ";".
function(vantor_program_env out pattern)
  set(env "")
  foreach(entry ${ARGN})
    string(REGEX MATCH "^[^=]*" var "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" target "${entry}")
    if(TARGET ${target})
      string(REPLACE "@" "${target}" path "${pattern}")
    else()
      set(path "${target}")
    endif()
    list(APPEND env "${var}=${path}")
  endforeach()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

# Writes the guest's lists (one test a line: its name, then the shell command
# run in /vantor) once every test is declared.
function(vantor_write_guest_list)
  foreach(kind tests faults compat mixed)
    string(TOUPPER ${kind} upper)
    get_property(lines GLOBAL PROPERTY VANTOR_GUEST_${upper})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/share/guest-${kind}.list
         CONTENT "# Generated from the vantor_test declarations: name, then command.\n${lines}")
  endforeach()
endfunction()
