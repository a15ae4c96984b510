# Fails when a pattern of a test's CASES filters matches none of its cases,
# so that a renamed case never drops silently out of a place's run.
# cmake -DPROGRAM=test -DEMULATOR=qemu-or-empty -DCASES="place=filter|..." -P
string(REPLACE "|" ";" cases "${CASES}")
foreach(entry ${cases})
  string(REGEX REPLACE "^[^=]*=" "" filter "${entry}")
  string(REGEX REPLACE "[-:]" ";" patterns "${filter}")
  foreach(pattern ${patterns})
    execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_list_tests "--gtest_filter=${pattern}"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT listing MATCHES "\n  ")
      message(FATAL_ERROR "${PROGRAM}: CASES ${entry}: ${pattern} matches no case")
    endif()
  endforeach()
endforeach()
