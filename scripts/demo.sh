#!/usr/bin/env bash
# The main job end to end on a fresh machine: installs the packages, builds the tracking demo in Release
# and runs it on a synthetic clip (render, analyse, track, refine, compare with the truth).
# Usage: scripts/demo.sh [--frames N] [--out DIR]   (exit status non-zero when tracking is off by > 1 px)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANTROPE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zp_track_demo
exec build/release/bin/zp_track_demo "$@"
