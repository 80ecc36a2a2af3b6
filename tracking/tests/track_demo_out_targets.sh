#!/usr/bin/env bash
# The tracking demo's --out files are written as every output is: a folder in the way of one, or a
# write-protected one for a user without root, fails naming the file and the system's reason, once,
# and leaves what was there; a file there before is replaced whole and keeps its mode.
# track_demo_out_targets.sh ZP_TRACK_DEMO
set -euo pipefail
demo=$1
tests="$(cd "$(dirname "$0")" && pwd)/../../host/tests"
source "$tests/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

mkdir -p "$work/a/errors.csv"
status=0
"$demo" --frames 3 --out "$work/a" > /dev/null 2> "$work/a.err" || status=$?
((status != 0)) || fail "a folder in the way of errors.csv: exit" "not 0" "$status"
check_eq "a folder in the way of errors.csv: lines naming it" 1 \
    "$(grep -c "cannot write \"$work/a/errors.csv\": Is a directory" "$work/a.err")"
[[ -d "$work/a/errors.csv" ]] || fail "the folder in the way of errors.csv" "a folder" "$(ls -ld "$work/a/errors.csv" 2>&1)"

mkdir "$work/b"
echo previous > "$work/b/errors.csv"
chmod 0640 "$work/b/errors.csv"
status=0
"$demo" --frames 3 --out "$work/b" > /dev/null 2> "$work/b.err" || status=$?
((status == 0)) || fail "replacing errors.csv: exit" 0 "$status, saying: $(tail -c 2000 "$work/b.err")"
check_eq "the mode of the replaced errors.csv" 640 "$(stat -c %a "$work/b/errors.csv")"
check_eq "the replaced errors.csv's header" "pass,frame,rotation_deg,translation,corners_px" \
    "$(head -1 "$work/b/errors.csv")"
check_none "temporaries of the run that replaced errors.csv" "$work/b/*.partial"

# A file the kernel will not let be replaced, which the access check does not show (append-only), is
# refused before any work: the folder stays as it was. Shown where the file system
# takes the attribute from this user; else the case is reported skipped, after the others.
skipped=""
mkdir "$work/d"
for name in errors.csv first_frame.png last_frame.png; do echo "previous $name" > "$work/d/$name"; done
if chattr +a "$work/d/first_frame.png" 2> /dev/null; then
    status=0
    "$demo" --frames 3 --out "$work/d" > "$work/d.out" 2> "$work/d.err" || status=$?
    chattr -a "$work/d/first_frame.png"
    check_eq "an append-only result: exit" 1 "$status"
    check_eq "an append-only result: what the demo did before it was refused" "" "$(cat "$work/d.out")"
    said="zp_track_demo: cannot write \"$work/d/first_frame.png\": Operation not permitted"
    check_eq "an append-only result: lines \"$said\"" 1 "$(grep -cxF "$said" "$work/d.err" || true)"
    for name in errors.csv first_frame.png last_frame.png; do
        check_eq "an append-only result: $name" "previous $name" "$(cat "$work/d/$name")"
    done
    check_none "an append-only result: temporary files" "$work/d/*.partial"
else
    skipped="the append-only case: no attribute can be set in $work"
fi

# Refused as the shell's > refuses it: only without root. As root, the run is another user's, from a
# copy of the demo in a folder that user may enter, wherever the build is.
other=()
if [ "$(id -u)" = 0 ]; then
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups -- true 2> /dev/null; then
        echo "track demo --out targets: cases skipped: ${skipped:+$skipped; }the write-protected case: cannot" \
            "become user 65534"
        exit 77
    fi
    "$tests/copy_for_other_user.sh" "$work/programs" "$demo"
    demo="$work/programs/$(basename "$demo")"
    other=(env LD_LIBRARY_PATH="$work/programs" setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
mkdir "$work/c"
chmod 0777 "$work/c"
echo previous > "$work/c/first_frame.png"
chmod 0444 "$work/c/first_frame.png"
status=0
"${other[@]}" "$demo" --frames 3 --out "$work/c" > /dev/null 2> "$work/c.err" || status=$?
((status != 0)) || fail "a write-protected first_frame.png: exit" "not 0" "$status"
check_eq "a write-protected first_frame.png: lines naming it" 1 \
    "$(grep -c "cannot write \"$work/c/first_frame.png\": Permission denied" "$work/c.err")"
check_eq "the write-protected first_frame.png" previous "$(cat "$work/c/first_frame.png")"
check_none "temporaries of the run refused first_frame.png" "$work/c/*.partial"
if [[ -n "$skipped" ]]; then
    echo "track demo --out targets: cases skipped: $skipped"
    exit 77
fi
echo "track demo --out targets: ok"
