# Helpers shared by every library folder.
#
# The include root is the repository root: each library's headers and sources sit directly in its
# folder <name>/, beside <name>/tests and <name>/bench, so "<name>/header.h" is the real path of
# the file and header names never clash across libraries.

set(ZANTROPE_INCLUDE_DIR "${PROJECT_SOURCE_DIR}")

# The exit status by which a test tells CTest it was skipped: the test programs' main when a case it ran
# was skipped and none failed, a shell test when one of its cases cannot be made here. Each entry sets it
# as its SKIP_RETURN_CODE.
set(ZANTROPE_TEST_SKIP_CODE 77)

# Precompiled headers: each library and test program parses the common system headers once.
option(ZANTROPE_PCH "Precompile the common headers of each library and test program" OFF)
function(zantrope_precompile target header)
    if(ZANTROPE_PCH)
        target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/pch/${header}")
    endif()
endfunction()

# Unity batches for the libraries and modules: most of a library source's compile time is parsing the
# headers it shares with its neighbours (Eigen, OpenCV, Boost), which a batch parses once. File-local
# names must not clash across a library's sources. Sources that change the code generation of what
# follows them (a target pragma) stay out of the batches.
set(ZANTROPE_UNITY_LIBRARIES "" CACHE STRING "Compile the libraries in unity batches of this many sources (empty: off)")
function(zantrope_unity_library target)
    if(ZANTROPE_UNITY_LIBRARIES)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZANTROPE_UNITY_LIBRARIES})
    endif()
endfunction()

# zantrope_library(<name> [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A library without sources becomes an INTERFACE (header-only) target.
function(zantrope_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
    if(ARG_SOURCES)
        add_library(${name} STATIC ${ARG_SOURCES})
        target_include_directories(${name} PUBLIC "${ZANTROPE_INCLUDE_DIR}")
        target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} glm::glm)
        zantrope_precompile(${name} common.h)
        zantrope_unity_library(${name})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE "${ZANTROPE_INCLUDE_DIR}")
        target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
    endif()
endfunction()

# zantrope_test(<target> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds])
# One CTest entry per GoogleTest case (or, with ZANTROPE_TESTS_PER_SUITE, per suite, named
# <target>/<suite>), listed when CTest runs rather than at build time; TIMEOUT is per case. The
# program's main (cmake/test_main.cpp) ends with ZANTROPE_TEST_SKIP_CODE when a case it ran was skipped
# and none failed, which CTest reports as a skip. A case of a parameterised suite keeps GoogleTest's name
# (NO_PRETTY_VALUES): CMake's value suffix works only for numbered parameters, and would otherwise carry
# the printed parameter into the entry's name.
function(zantrope_test target)
    if(NOT ZANTROPE_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${target} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/cmake/test_main.cpp")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock glm::glm)
    zantrope_precompile(${target} test.h)
    if(ZANTROPE_UNITY_TESTS)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZANTROPE_UNITY_TESTS})
    endif()
    # The whole program takes the test options, so that its precompiled headers match every source.
    if(ZANTROPE_TEST_OPTIONS)
        target_compile_options(${target} PRIVATE ${ZANTROPE_TEST_OPTIONS})
    endif()
    if(ZANTROPE_TESTS_PER_SUITE)
        set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
        file(GENERATE OUTPUT "${include_file}" CONTENT
             "set(ZP_SUITES_TARGET [==[${target}]==])
set(ZP_SUITES_EXE [==[$<TARGET_FILE:${target}>]==])
set(ZP_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(ZP_SUITES_OUT [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(ZP_SUITES_TIMEOUT ${ARG_TIMEOUT})
set(ZP_SUITES_LABELS [==[${ARG_LABELS}]==])
set(ZP_SUITES_SKIP_CODE ${ZANTROPE_TEST_SKIP_CODE})
include([==[${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake]==])
")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
    else()
        gtest_discover_tests(${target}
            DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
            PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" SKIP_RETURN_CODE ${ZANTROPE_TEST_SKIP_CODE})
    endif()
endfunction()

# zantrope_benchmark(<target> SOURCES ... LIBS ...)
# With ZANTROPE_CHECK_BENCH instead of ZANTROPE_BUILD_BENCH the target is an object library whose
# sources are only parsed and checked (-fsyntax-only), so that a benchmark broken by a change in
# what it uses still fails the build.
function(zantrope_benchmark target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT ZANTROPE_BUILD_BENCH)
        if(ZANTROPE_CHECK_BENCH)
            add_library(${target} OBJECT ${ARG_SOURCES})
            target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark)
            target_compile_options(${target} PRIVATE -fsyntax-only)
            set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
                                  "sh;${PROJECT_SOURCE_DIR}/cmake/syntax_check.sh")
        endif()
        return()
    endif()
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# zantrope_folder_library(<name> PUBLIC_DEPS ... [PRIVATE_DEPS ...] [TEST_LIBS ...] [BENCH_LIBS ...])
# The usual shape of a library folder: every source in the folder outside tests/ and bench/ makes
# the library, every
# tests/**/*_test.cpp joins one test program <name>_tests, and every bench/*_bench.cpp becomes a
# benchmark program of its own, and every tools/*.cpp a command-line program of its own (linked with
# the library and TOOL_LIBS). Files are found by globbing so that new files need no edit here. Sources
# under examples/ and modules/ belong to no target here: a folder builds its example programs and its
# loadable modules itself.
function(zantrope_folder_library name)
    cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_LIBS;BENCH_LIBS;TOOL_LIBS" ${ARGN})
    file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    set(sources "")
    foreach(source ${all_sources})
        if(NOT source MATCHES "^(tests|bench|tools|examples|modules)/")
            list(APPEND sources "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
        endif()
    endforeach()
    zantrope_library(${name} SOURCES ${sources} PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})

    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    file(GLOB_RECURSE test_support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
    if(tests AND ZANTROPE_BUILD_TESTS)
        zantrope_test(${name}_tests SOURCES ${tests} ${test_support} LIBS ${name} ${ARG_TEST_LIBS}
                      TIMEOUT ${ARG_TEST_TIMEOUT})
        target_include_directories(${name}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    endif()

    file(GLOB benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp")
    foreach(bench ${benches})
        get_filename_component(bench_name "${bench}" NAME_WE)
        zantrope_benchmark(${bench_name} SOURCES ${bench} LIBS ${name} ${ARG_BENCH_LIBS})
    endforeach()

    file(GLOB tools CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tools/*.cpp")
    foreach(tool ${tools})
        get_filename_component(tool_name "${tool}" NAME_WE)
        add_executable(${tool_name} ${tool})
        target_link_libraries(${tool_name} PRIVATE ${name} ${ARG_TOOL_LIBS})
        set_target_properties(${tool_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
    endforeach()
endfunction()
