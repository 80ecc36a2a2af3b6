#!/usr/bin/env bash
# render_synthetic_clip's command line: help and every argument it cannot take are said, with the
# usage, and write nothing; the four numbers render the clip they name.
# render_synthetic_clip_test.sh RENDER_SYNTHETIC_CLIP
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    printf 'FAIL: %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3" >&2
    exit 1
}

usage="usage: render_synthetic_clip <output prefix> [width height frames seed]"
# arguments | exit status | the first line of the error output ("" for none) | its usage on standard output
cases=(
    "--help|0||yes"
    "-h|0||yes"
    "|2|$usage|no"
    "-x|2|render_synthetic_clip: unknown option \"-x\"|no"
    "f 16|2|render_synthetic_clip: takes the output prefix alone or with all four numbers, not 1 number|no"
    "f 16 12 2|2|render_synthetic_clip: takes the output prefix alone or with all four numbers, not 3 numbers|no"
    "f 16 12 2 1 9|2|render_synthetic_clip: takes the output prefix alone or with all four numbers, not 5 numbers|no"
    "f abc 12 2 1|2|render_synthetic_clip: the width \"abc\" is not a whole number from 1 to 8192|no"
    "f 16 0 2 1|2|render_synthetic_clip: the height \"0\" is not a whole number from 1 to 8192|no"
    "f 16 12 1e3 1|2|render_synthetic_clip: the frames \"1e3\" is not a whole number from 1 to 100000|no"
    "f 16 12 2 -1|2|render_synthetic_clip: the seed \"-1\" is not a whole number from 0 to 18446744073709551615|no"
    "f 16 12 2 18446744073709551616|2|render_synthetic_clip: the seed \"18446744073709551616\" is not a whole number from 0 to 18446744073709551615|no"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r arguments status said help <<< "$entry"
    read -ra words <<< "$arguments"
    got=0
    "$tool" "${words[@]}" > out.log 2> err.log || got=$?
    [[ "$got" == "$status" ]] || fail "render_synthetic_clip $arguments: exit status" "$status" "$got"
    [[ "$(head -n 1 err.log)" == "$said" ]] || fail "render_synthetic_clip $arguments: error" "$said" "$(cat err.log)"
    if [[ "$help" == yes ]]; then
        [[ "$(head -n 1 out.log)" == "$usage" ]] || fail "render_synthetic_clip $arguments: output" "$usage" "$(cat out.log)"
    else
        [[ ! -s out.log ]] || fail "render_synthetic_clip $arguments: output" "none" "$(cat out.log)"
        [[ -z "$said" ]] || grep -qxF "$usage" err.log || fail "render_synthetic_clip $arguments: usage" "$usage" "$(cat err.log)"
    fi
    left=$(ls -A | grep -v '^\(out\|err\)\.log$' || true)
    [[ -z "$left" ]] || fail "render_synthetic_clip $arguments: files written" "none" "$left"
done

# The numbers name the clip: two frames of 16x12.
"$tool" clip 16 12 2 5
[[ "$(ls clip*)" == "$(printf 'clip0.pgm\nclip1.pgm')" ]] || fail "the frames written" "clip0.pgm clip1.pgm" "$(ls)"
[[ "$(head -c 9 clip0.pgm | tr '\n' ' ')" == "P5 16 12 " ]] || fail "the frame's header" "P5 16 12" "$(head -c 9 clip0.pgm)"
echo "render_synthetic_clip arguments: ok"
