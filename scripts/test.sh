#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then runs the threading tests again under ThreadSanitizer. Builds and tests take
# CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else one a processor.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# Precompiled headers, line tables only and test programs at -O0 make this build several times faster;
# the libraries keep -O1, where the tests spend their time; test programs compile in unity batches
# of six sources, libraries of eight, so that the headers a target's sources share are parsed once a
# batch. One process per suite rather than per case halves the test time: most of a short
# case is its program's start under the sanitizers.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZANTROPE_SANITIZE=address -DZANTROPE_BUILD_BENCH=OFF \
    -DZANTROPE_CHECK_BENCH=ON -DZANTROPE_PCH=ON -DZANTROPE_LINE_TABLES=ON -DZANTROPE_UNOPTIMISED_TESTS=ON \
    -DZANTROPE_TESTS_PER_SUITE=ON -DZANTROPE_UNITY_TESTS=6 -DZANTROPE_UNITY_LIBRARIES=8 -DZANTROPE_WERROR=ON
cmake --build build/asan -j "$jobs"
# The optimiser sees warnings that the sanitizer build's -O1 misses (a maybe-uninitialised read through
# an inlined copy): the public library's own sources compile in Release as well, warnings failing the
# run. Only its objects: a whole Release build would cost as much again as the sanitizer build.
cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANTROPE_BUILD_TESTS=OFF \
    -DZANTROPE_BUILD_BENCH=OFF -DZANTROPE_WERROR=ON
mapfile -t release_objects < <(ninja -C build/release-check -t targets all |
    sed -n 's|^\(zantrope_cpp/CMakeFiles/zantrope_cpp\.dir/[^:]*\.o\):.*|\1|p')
test "${#release_objects[@]}" -gt 0  # no list would build everything
ninja -C build/release-check -j "$jobs" "${release_objects[@]}"

# The leak checker's own record of dynamically loaded libraries' thread-local blocks can go stale (a
# plug-in, the interpreter's modules and the GL driver are loaded at run time), and its tracer then
# crashes at exit after a test has passed; without it those blocks are still found, as heap blocks
# reachable from the threads' own storage.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600

# ThreadSanitizer: only the targets labelled "threading" are built and run.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZANTROPE_SANITIZE=thread -DZANTROPE_BUILD_BENCH=OFF \
    -DZANTROPE_TESTS_PER_SUITE=ON -DZANTROPE_UNITY_TESTS=6 -DZANTROPE_WERROR=ON
cmake --build build/tsan -j "$jobs" --target utils_threading_tests
# Kernels with high mmap randomisation break this compiler's ThreadSanitizer runtime; run without ASLR.
TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
    ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threading --timeout 600
