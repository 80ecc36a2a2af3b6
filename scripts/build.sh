#!/usr/bin/env bash
# Builds the libraries and benchmarks in Release (optimised, no sanitizers) into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANTROPE_BUILD_TESTS=OFF -DZANTROPE_BUILD_BENCH=ON
cmake --build build/release -j "$(nproc)"
