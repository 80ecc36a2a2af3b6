# Run by CTest when it loads the tests of one GoogleTest program (see zantrope_test): lists the
# program's suites and adds one CTest entry per suite. Each entry is one process, so the program's
# start (loading its shared libraries under the sanitizers takes about half a second) is paid once a
# suite rather than once a case. The list is kept beside the program and made again only when the
# program is newer.
#
# Set by the caller: ZP_SUITES_TARGET, ZP_SUITES_EXE, ZP_SUITES_DIR, ZP_SUITES_OUT,
# ZP_SUITES_TIMEOUT (seconds a case), ZP_SUITES_LABELS, ZP_SUITES_SKIP_CODE (the exit status of a
# run in which a case was skipped and none failed).

if(NOT EXISTS "${ZP_SUITES_EXE}")
    add_test("${ZP_SUITES_TARGET}_NOT_BUILT" "${ZP_SUITES_TARGET}_NOT_BUILT")
    return()
endif()

# A function, so that its variables are its own: CTest includes every program's list in one scope, and
# a suite's count left by another program whose suite has the same name would hide this one's suite.
function(zp_write_suite_tests)
    execute_process(COMMAND "${ZP_SUITES_EXE}" --gtest_list_tests
                    WORKING_DIRECTORY "${ZP_SUITES_DIR}"
                    OUTPUT_VARIABLE listing
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${ZP_SUITES_EXE} --gtest_list_tests failed (${result}):\n${listing}")
    endif()
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(suites "")
    set(suite "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
            set(suite "${CMAKE_MATCH_1}")
            if(suite MATCHES "^DISABLED_|/DISABLED_")
                set(suite "")
            endif()
        elseif(suite AND line MATCHES "^  ([^ ]+)" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
            list(FIND suites "${suite}" seen)
            if(seen EQUAL -1)
                list(APPEND suites "${suite}")
                set(cases_${suite} 0)
            endif()
            math(EXPR cases_${suite} "${cases_${suite}} + 1")
        endif()
    endforeach()
    set(script "")
    foreach(suite IN LISTS suites)
        math(EXPR timeout "${ZP_SUITES_TIMEOUT} * ${cases_${suite}}")
        set(name "${ZP_SUITES_TARGET}/${suite}")
        string(APPEND script "add_test([==[${name}]==] [==[${ZP_SUITES_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
               "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${ZP_SUITES_DIR}]==] "
               "TIMEOUT ${timeout} LABELS [==[${ZP_SUITES_LABELS}]==] SKIP_RETURN_CODE ${ZP_SUITES_SKIP_CODE})\n")
    endforeach()
    file(WRITE "${ZP_SUITES_OUT}" "${script}")
endfunction()

if(NOT EXISTS "${ZP_SUITES_OUT}" OR "${ZP_SUITES_EXE}" IS_NEWER_THAN "${ZP_SUITES_OUT}")
    zp_write_suite_tests()
endif()
include("${ZP_SUITES_OUT}")
