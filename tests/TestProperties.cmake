# dictra_test_properties(<test> LABEL <area> [TIMEOUT <seconds>] [MAY_SKIP] [ENVIRONMENT <var=value>...])
# The CTest properties of a Dictra test. A test program exits with the number of its failed
# checks, so exit status 77 counts as a skip only for a test that says it may skip (MAY_SKIP:
# it exits 77 where the machine lacks what it needs, and has far fewer than 77 checks). For
# every other test 77 is 77 failures. The sanitizers' options are run-test.sh's, which starts
# every test program.
function(dictra_test_properties name)
  cmake_parse_arguments(P "MAY_SKIP" "LABEL;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  set(environment DICTRA_SOURCE_DIR=${PROJECT_SOURCE_DIR} ${P_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES LABELS "${P_LABEL}" TIMEOUT ${P_TIMEOUT}
    ENVIRONMENT "${environment}")
  if(P_MAY_SKIP)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()
