#!/usr/bin/env bash
# The tracking demo as a user runs it with --out: progress lines name each pass, from the analysis's
# two to the refine's two, count its frames and end at its whole count, and the folder gets the per-frame table and the first and last frames with the tracked box drawn;
# a second run of the same command prints and writes the same figures. A length that is not plain decimal
# digits, or an option without its value, is refused with status 2.
# track_demo_outputs.sh ZP_TRACK_DEMO
set -euo pipefail
demo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
refused() {
    local text=$1 said status=0
    shift
    said=$("$demo" "$@" 2>&1) || status=$?
    if [[ $status -ne 2 || "$said" != *"$text"* ]]; then
        echo "zp_track_demo $* gave status $status and: $said (wanted 2 and \"$text\")" >&2
        exit 1
    fi
}
for frames in 1e3 0x10 +5 " 5" 4e0; do
    refused "--frames takes a whole number from 3 to 10000, not \"$frames\"" --frames "$frames"
done
refused "--out needs a value (--frames is the next option)" --out --frames 5
"$demo" --frames 5 --out "$work/a" > "$work/a.log" 2> "$work/a.err"
# Not on a terminal, the progress comes a line a step, with no carriage return rewriting a line in place.
if grep -q $'\r' "$work/a.err"; then
    echo "the progress in a file holds carriage returns" >&2
    exit 1
fi
for pass in "analysing the clip forward (pass 1 of 5): 1 of 5" "analysing the clip forward (pass 1 of 5): 5 of 5" \
    "analysing the clip backward (pass 2 of 5): 1 of 5" "analysing the clip backward (pass 2 of 5): 5 of 5" \
    "tracking from the first keyframe (pass 3 of 5): 4 of 4" "refining towards the last keyframe (pass 4 of 5): 3 of 3" \
    "refining back from the last keyframe (pass 5 of 5): 1 of 3"; do
    grep -qx "$pass frames" "$work/a.err"
done
test "$(tail -1 "$work/a.err")" = "refining back from the last keyframe (pass 5 of 5): 3 of 3 frames"
head -1 "$work/a/errors.csv" | grep -qx "pass,frame,rotation_deg,translation,corners_px"
test "$(grep -c "^refined," "$work/a/errors.csv")" -eq 3
grep -q "^OK: mean corner error of the refined track" "$work/a.log"
for f in first_frame last_frame; do
    head -c 8 "$work/a/$f.png" | od -An -tx1 | tr -d ' \n' | grep -qx "89504e470d0a1a0a"
done
"$demo" --frames 5 --out "$work/b" > "$work/b.log" 2> /dev/null
cmp "$work/a/errors.csv" "$work/b/errors.csv"
diff <(sed "s#$work/a#OUT#g" "$work/a.log") <(sed "s#$work/b#OUT#g" "$work/b.log")
echo "track demo outputs: ok"
