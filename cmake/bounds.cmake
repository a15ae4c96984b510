# The time bounds of tools/bounds.env, where each is explained: BOUND_NAME
# for every NAME=VALUE line there, and the header harness_bounds.h with the
# same values for the C++ harness (VANTOR_BOUND_NAME).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/bounds.env)
file(STRINGS ${CMAKE_SOURCE_DIR}/tools/bounds.env bound_lines REGEX "^[A-Z_]+=[0-9]+$")
set(bound_header "// Made by cmake/bounds.cmake from tools/bounds.env, where each is explained.\n#pragma once\n")
foreach(line ${bound_lines})
  string(REGEX MATCH "^([A-Z_]+)=([0-9]+)$" unused "${line}")
  set(BOUND_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  string(APPEND bound_header "#define VANTOR_BOUND_${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bounds/harness_bounds.h CONTENT "${bound_header}")

# The CTest bound of something that takes IDLE seconds at most on an idle
# machine, into VAR.
function(vantor_bound var idle)
  math(EXPR bound "${idle} * ${BOUND_CTEST_BOUND_FACTOR}")
  set(${var} ${bound} PARENT_SCOPE)
endfunction()
