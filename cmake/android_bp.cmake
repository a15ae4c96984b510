# Each deliverable's sources are listed once, in Android.bp, the build that
# ships: this build reads its lists from there, so that what the device
# builds is what the tests built. A source left out of a module's list
# fails this build's link as it would fail the device's.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Android.bp)
file(READ ${CMAKE_SOURCE_DIR}/Android.bp VANTOR_ANDROID_BP)

# vantor_bp_srcs(OUT MODULE [EXCEPT file...]): the srcs of Android.bp's module
# MODULE as full paths, less the files named after EXCEPT (paths from the top
# folder, as the list writes them). The file is as bpfmt lays it out: a
# module's properties one level in, its closing brace alone on a line.
function(vantor_bp_srcs out module)
  cmake_parse_arguments(BP "" "" "EXCEPT" ${ARGN})
  string(FIND "${VANTOR_ANDROID_BP}" "\n    name: \"${module}\",\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Android.bp: no module ${module}")
  endif()
  string(SUBSTRING "${VANTOR_ANDROID_BP}" ${at} -1 block)
  string(FIND "${block}" "\n}" end)
  string(SUBSTRING "${block}" 0 ${end} block)
  if(NOT block MATCHES "\n    srcs: \\[([^]]*)\\]")
    message(FATAL_ERROR "Android.bp: module ${module} lists no srcs")
  endif()
  string(REGEX MATCHALL "\"[^\"]+\"" names "${CMAKE_MATCH_1}")
  set(paths "")
  foreach(name ${names})
    string(REPLACE "\"" "" name "${name}")
    if(NOT name IN_LIST BP_EXCEPT)
      list(APPEND paths ${CMAKE_SOURCE_DIR}/${name})
    endif()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()
