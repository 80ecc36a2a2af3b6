#!/usr/bin/env bash
# The main job end to end on a fresh machine: installs the packages, builds the headless host runner and
# the plug-in in Release and runs the object tracker demo in the host stand-in (analyse a synthetic clip,
# pose the first frame with pins, track, pose the last frame, refine, compare with the truth).
# The arguments are checked before anything is installed or built; the build takes
# CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else one a processor.
set -euo pipefail
# A relative path on the command line is the caller's: it is made absolute before the folder changes.
caller=$PWD
cd "$(dirname "$0")/.."

# The frame sizes zp_host's demos take, checked here too so that a wrong size is refused before anything
# is installed or built.
min_width=64
min_height=48
max_side=4096
size_range="${min_width}x${min_height} to ${max_side}x${max_side}"
# The shapes track-cube serves, a width from 1/max_taller to max_wider times the height, as zp_host says.
max_wider=16
max_taller=8

usage() {
    cat <<EOF
usage: scripts/demo.sh [track-cube] [--frames N] [--size WxH] [--out DIR]
       scripts/demo.sh head-builder [--frames N] [--size WxH] [--out DIR]
       scripts/demo.sh engine [--frames N] [--out DIR]

  track-cube    the object tracker in the host stand-in on N frames (3 to 1000, 40 by default); exit
                status non-zero when the refined track is off by more than 0.5 px on average
  head-builder  the head builder on N photos (3 to 12, 3 by default) of a synthetic head; non-zero when
                the pinned points are off by more than 0.5 px on average
  engine        the tracking engine alone, without the host (3 to 10000 frames)
  --size WxH    the frame size, $size_range (640x480 by default); for track-cube a width
                from 1/$max_taller to $max_wider times the height
  --out DIR     keeps the results (saved script, images) in DIR
EOF
}

refuse() {
    echo "scripts/demo.sh: $1" >&2
    echo "(scripts/demo.sh --help for the usage)" >&2
    exit 2
}

demo=track-cube
case "${1:-}" in
    -h | --help)
        usage
        exit 0
        ;;
    track-cube | head-builder | engine)
        demo=$1
        shift
        ;;
    "" | -*) ;;
    *) refuse "unknown demo \"$1\" (track-cube, head-builder or engine)" ;;
esac

case "$demo" in
    track-cube) max_frames=1000 ;;
    head-builder) max_frames=12 ;;
    engine) max_frames=10000 ;;
esac
args=("$@")
passed=()
for ((i = 0; i < ${#args[@]}; ++i)); do
    option=${args[i]}
    case "$option" in
        -h | --help)
            usage
            exit 0
            ;;
        --frames | --size | --out)
            ((i + 1 < ${#args[@]})) || refuse "$option needs a value"
            value=${args[i + 1]}
            # A word starting with "--" is the next option, not the value.
            [[ "$value" != --* ]] || refuse "$option needs a value ($value is the next option)"
            i=$((i + 1))
            ;;
        *) refuse "unknown argument \"$option\" for the $demo demo" ;;
    esac
    case "$option" in
        --frames)
            [[ "$value" =~ ^[0-9]{1,6}$ ]] && ((10#$value >= 3 && 10#$value <= max_frames)) ||
                refuse "--frames takes a whole number from 3 to $max_frames, not \"$value\""
            ;;
        --size)
            [[ "$demo" != engine ]] || refuse "the engine demo takes no --size"
            [[ "$value" =~ ^([0-9]+)x([0-9]+)$ ]] || refuse "--size takes WIDTHxHEIGHT, not \"$value\""
            width=${BASH_REMATCH[1]} height=${BASH_REMATCH[2]}
            ((${#width} <= 5 && ${#height} <= 5 && 10#$width >= min_width && 10#$height >= min_height &&
                10#$width <= max_side && 10#$height <= max_side)) ||
                refuse "--size takes WIDTHxHEIGHT from $size_range, not \"$value\""
            [[ "$demo" != track-cube ]] ||
                ((10#$width <= max_wider * 10#$height && 10#$height <= max_taller * 10#$width)) ||
                refuse "--size takes a width from 1/$max_taller to $max_wider times the height for track-cube, not \"$value\""
            ;;
        --out)
            [[ -n "$value" ]] || refuse "--out needs a folder"
            [[ "$value" == /* ]] || value=$caller/$value
            ;;
    esac
    passed+=("$option" "$value")
done

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
scripts/install_deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANTROPE_BUILD_TESTS=OFF >/dev/null
if [[ "$demo" == engine ]]; then
    cmake --build build/release -j "$jobs" --target zp_track_demo
    exec build/release/bin/zp_track_demo "${passed[@]}"
fi
cmake --build build/release -j "$jobs" --target zp_host zantrope_plugin
exec build/release/bin/zp_host demo "$demo" --plugin build/release/plugin/bin/libzantrope_plugin.so "${passed[@]}"
