#!/usr/bin/env bash
# Builds the libraries and benchmarks in Release (optimised, no sanitizers) into build/release, with
# CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else one a processor.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANTROPE_BUILD_TESTS=OFF -DZANTROPE_BUILD_BENCH=ON
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --build build/release -j "$jobs"
