#!/usr/bin/env bash
# The main job end to end on a fresh machine: installs the packages, builds the headless host runner and
# the plug-in in Release and runs the object tracker demo in the host stand-in (analyse a synthetic clip,
# pose the first frame with pins, track, pose the last frame, refine, compare with the truth).
# Usage: scripts/demo.sh [--frames N] [--size WxH] [--out DIR]   (exit status non-zero when the refined
#        track is off by more than 0.5 px on average)
#        scripts/demo.sh head-builder [--frames N] [--size WxH] [--out DIR]   (the head builder on N photos
#        of a synthetic head; non-zero when the pinned points are off by more than 0.5 px on average)
#        scripts/demo.sh engine [--frames N] [--out DIR]   (the tracking engine alone, without the host)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANTROPE_BUILD_TESTS=OFF >/dev/null
if [[ "${1:-}" == "engine" ]]; then
    shift
    cmake --build build/release -j "$(nproc)" --target zp_track_demo
    exec build/release/bin/zp_track_demo "$@"
fi
demo=track-cube
if [[ "${1:-}" == "head-builder" || "${1:-}" == "track-cube" ]]; then
    demo=$1
    shift
fi
cmake --build build/release -j "$(nproc)" --target zp_host zantrope_plugin
exec build/release/bin/zp_host demo "$demo" --plugin build/release/plugin/bin/libzantrope_plugin.so "$@"
