#!/usr/bin/env bash
# scripts/demo.sh answers --help and refuses a bad argument by itself, before it installs or builds
# anything, and refuses the sizes zp_host's demos refuse with the same words: demo_script_test.sh REPO ZP_HOST
set -euo pipefail
demo="$1/scripts/demo.sh"
zp_host=$2
source "$(dirname "$0")/checks.sh"

# expect STATUS TEXT ARGS...: the script exits with STATUS and its output holds TEXT.
expect() {
    local status=$1 text=$2
    shift 2
    local out got=0
    out=$(CMAKE_BUILD_PARALLEL_LEVEL=1 "$demo" "$@" 2>&1 </dev/null) || got=$?
    if [[ $got -ne $status || "$out" != *"$text"* ]]; then
        fail "demo.sh $*" "status $status and an output holding \"$text\"" "status $got and: $out"
    fi
    # Nothing was built or installed: those print cmake's or the package tool's lines.
    if [[ "$out" == *"Build files"* || "$out" == *"ninja"* || "$out" == *"apt"* ]]; then
        fail "demo.sh $*" "no build nor install" "$out"
    fi
}

expect 0 "usage: scripts/demo.sh" --help
expect 0 "head-builder  the head builder" head-builder -h
expect 2 "unknown demo \"track-cub\"" track-cub
expect 2 "unknown demo \"track-cub\"" track-cub --frames 10
expect 2 "--frames takes a whole number from 3 to 1000, not \"2\"" --frames 2
expect 2 "--frames takes a whole number from 3 to 12, not \"13\"" head-builder --frames 13
expect 2 "--frames takes a whole number from 3 to 1000, not \"99999999999999999999\"" --frames 99999999999999999999
expect 2 "--frames needs a value" track-cube --frames
# zp_host's refusal of ARGS..., which must start with TEXT: expect_as_zp_host TEXT ARGS...
expect_as_zp_host() {
    local text=$1 said
    shift
    said=$("$zp_host" demo "$@" 2>&1 </dev/null | head -1) || true
    said=${said#zp_host: }
    [[ "$said" == "$text"* ]] || fail "zp_host demo $*" "a first line starting \"$text\"" "$said"
    expect 2 "$said" "$@"
}
# A word starting with "--" is the next option, not the value, in demo.sh as in zp_host.
for name in track-cube head-builder; do
    expect_as_zp_host "--out needs a value (--frames is the next option)" "$name" --out --frames 5
done
expect 2 "--out needs a value (--frames is the next option)" engine --out --frames 5
# Whole decimal numbers only, in demo.sh as in zp_host.
for frames in 1e3 0x10 +5 4e0; do
    expect_as_zp_host "--frames takes a whole number from 3 to 1000, not \"$frames\"" --frames "$frames"
done
expect 2 "--size takes WIDTHxHEIGHT, not \"640\"" --size 640
# The shapes of frame track-cube serves, in demo.sh as in zp_host; the head builder takes any.
for size in 4096x48 769x48 64x513 64x4096; do
    expect_as_zp_host "--size takes a width from 1/8 to 16 times the height for track-cube, not \"$size\"" \
        track-cube --size "$size"
done
expect 2 "the engine demo takes no --size" engine --size 64x48
# The range, checked with the shape, is zp_host's: the same refusal, word for word.
for size in 10x10 63x48 64x47 4097x4096 4096x4097 99999999999999999999x100; do
    for name in track-cube head-builder; do
        said=$("$zp_host" demo "$name" --size "$size" 2>&1 | head -1) || true
        said=${said#zp_host: }
        [[ "$said" == "--size takes WIDTHxHEIGHT from "* ]] ||
            fail "zp_host demo $name --size $size" "a first line starting \"--size takes WIDTHxHEIGHT from \"" "$said"
        expect 2 "$said" "$name" --size "$size"
    done
done
expect 2 "unknown argument \"--loud\" for the track-cube demo" --loud

echo "demo.sh arguments: all passed"
