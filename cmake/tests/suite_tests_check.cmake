# cmake -DWORK=<a folder of its own, made afresh> -P suite_tests_check.cmake
# Two test programs, each with a suite of one name, listed by CTest in one scope as it lists every
# program's suites: each must get its entries, with a time limit counted from its own cases.

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(add_test name)
    set_property(GLOBAL APPEND PROPERTY zp_entries "${name}")
endfunction()
function(set_tests_properties name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
    set_property(GLOBAL APPEND PROPERTY zp_timeouts "${name}=${ARG_TIMEOUT}")
endfunction()

function(fake_program name listing)
    file(WRITE "${WORK}/${name}" "#!/bin/sh\nprintf '${listing}'\n")
    file(CHMOD "${WORK}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()
fake_program(first_tests "ReadObj.\\n  One\\n  Two\\n  Three\\nFirstOnly.\\n  One\\n")
fake_program(second_tests "Before.\\n  One\\nReadObj.\\n  One\\nTyped/0.  # TypeParam = int\\n  One\\n  DISABLED_Two\\nDISABLED_Off.\\n  One\\n")

foreach(program first_tests second_tests)
    set(ZP_SUITES_TARGET "${program}")
    set(ZP_SUITES_EXE "${WORK}/${program}")
    set(ZP_SUITES_DIR "${WORK}")
    set(ZP_SUITES_OUT "${WORK}/${program}_suites.cmake")
    set(ZP_SUITES_TIMEOUT 10)
    set(ZP_SUITES_LABELS "")
    set(ZP_SUITES_SKIP_CODE 77)
    include("${CMAKE_CURRENT_LIST_DIR}/../suite_tests.cmake")
endforeach()

get_property(entries GLOBAL PROPERTY zp_entries)
get_property(timeouts GLOBAL PROPERTY zp_timeouts)
set(expected_entries first_tests/ReadObj first_tests/FirstOnly second_tests/Before second_tests/ReadObj second_tests/Typed/0)
set(expected_timeouts first_tests/ReadObj=30 first_tests/FirstOnly=10 second_tests/Before=10 second_tests/ReadObj=10
    second_tests/Typed/0=10)
if(NOT entries STREQUAL expected_entries OR NOT timeouts STREQUAL expected_timeouts)
    message(FATAL_ERROR "expected entries ${expected_entries} with ${expected_timeouts},\n"
                        "got ${entries} with ${timeouts}")
endif()
