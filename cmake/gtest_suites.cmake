# Run after an end-to-end test program is built (cmake -P): lists its tests
# and writes CTEST_FILE, which registers one ctest entry per test suite,
# "<DIR>:<Suite>", running the suite's tests in one process, so the suite's
# lab (SetUpTestSuite) is made once rather than once per test. Each test
# keeps its own entry as well (gtest_discover_tests), for running one alone;
# scripts/test.sh picks which of the two a selection runs.
#
# Inputs: TEST_EXECUTABLE, DIR_NAME, CTEST_FILE, RESULTS_DIR (where each
# suite's XML report goes, read by scripts/test.sh to name every test and
# its result), TEST_LABEL, TEST_ENVIRONMENT, CASE_TIMEOUT (seconds a single
# test may take; a suite gets that for each of its tests).
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the tests of ${TEST_EXECUTABLE} (exit ${status}):\n${listing}")
endif()

set(script "")
# Names hold none of these; parameter values printed after them may.
string(REGEX REPLACE "[][;\\]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(cases 0)
macro(flush_suite)
  if(NOT suite STREQUAL "" AND cases GREATER 0 AND NOT suite MATCHES "(^|/)DISABLED_")
    string(REPLACE "/" "-" file_stem "${DIR_NAME}:${suite}")
    string(REPLACE ":" "-" file_stem "${file_stem}")
    math(EXPR timeout "${cases} * ${CASE_TIMEOUT}")
    # Longer suites first (most of a suite's time is its tests), so that
    # none of them starts last and holds up the end of the run.
    math(EXPR cost "${cases} * 10")
    set(name "${DIR_NAME}:${suite}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==]"
      " [==[--gtest_output=xml:${RESULTS_DIR}/${file_stem}.xml]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${TEST_LABEL}]==]"
      " ENVIRONMENT [==[${TEST_ENVIRONMENT}]==] TIMEOUT ${timeout} COST ${cost})\n")
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(next "${CMAKE_MATCH_1}")
    flush_suite()
    set(suite "${next}")
    set(cases 0)
  elseif(line MATCHES "^  ([^ ]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR cases "${cases} + 1")
    endif()
  endif()
endforeach()
flush_suite()
file(WRITE "${CTEST_FILE}" "${script}")
