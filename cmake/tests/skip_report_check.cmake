# cmake -DPROGRAM=<skip_report_program> -P skip_report_check.cmake
# The tree's test main on a run of cases: one skipped case among passing ones makes the run a skip
# (the SKIP_RETURN_CODE of its CTest entry), named in the output; a failure makes it fail, skipped case
# or not; a run without a skipped case passes.

set(failures "")
# case(WHAT FILTER FAIL STATUS PATTERN): the program's run with the filter, ZP_SKIP_REPORT_FAIL set when
# FAIL is 1, ends with the status and its output matches the pattern.
function(case what filter fail status pattern)
    if(fail)
        set(environment ZP_SKIP_REPORT_FAIL=1)
    else()
        set(environment --unset=ZP_SKIP_REPORT_FAIL)
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${environment} "${PROGRAM}" "--gtest_filter=${filter}"
                    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE got)
    if(NOT got STREQUAL status OR NOT output MATCHES "${pattern}")
        string(APPEND failures "${what}:\n  expected: status ${status}, output matching \"${pattern}\"\n"
               "  got:      status ${got}, output:\n${output}\n")
        set(failures "${failures}" PARENT_SCOPE)
    endif()
endfunction()

case("a skipped case among passing ones" "SkipReport.*" 0 77
     "\nskipped 1 of 3 cases, so the run is reported skipped: SkipReport.CannotRunHere\n")
case("only the skipped case" "SkipReport.CannotRunHere" 0 77
     "\nskipped 1 of 1 cases, so the run is reported skipped: SkipReport.CannotRunHere\n")
case("a failure beside a skipped case" "SkipReport.*" 1 1 "\\[  FAILED  \\] SkipReport.FailsWhenAsked")
case("no skipped case" "SkipReport.Passes:SkipReport.FailsWhenAsked" 0 0 "\\[  PASSED  \\] 2 tests")

if(failures)
    message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the test main reports skips: ok")
