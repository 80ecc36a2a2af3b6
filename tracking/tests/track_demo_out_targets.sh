#!/usr/bin/env bash
# The tracking demo's --out files are written as every output is: a folder in the way of one, or a
# write-protected one for a user without root, fails naming the file and the system's reason, once,
# and leaves what was there; a file there before is replaced whole and keeps its mode.
# track_demo_out_targets.sh ZP_TRACK_DEMO
set -euo pipefail
demo=$1
source "$(dirname "$0")/../../host/tests/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

mkdir -p "$work/a/errors.csv"
status=0
"$demo" --frames 3 --out "$work/a" > /dev/null 2> "$work/a.err" || status=$?
test "$status" -ne 0
test "$(grep -c "cannot write \"$work/a/errors.csv\": Is a directory" "$work/a.err")" -eq 1
test -d "$work/a/errors.csv"

mkdir "$work/b"
echo previous > "$work/b/errors.csv"
chmod 0640 "$work/b/errors.csv"
"$demo" --frames 3 --out "$work/b" > /dev/null 2>&1
test "$(stat -c %a "$work/b/errors.csv")" = 640
head -1 "$work/b/errors.csv" | grep -qx "pass,frame,rotation_deg,translation,corners_px"
if ls "$work"/b/*.partial > /dev/null 2>&1; then exit 1; fi

# A file the kernel will not let be replaced, which the access check does not show (append-only), is
# refused before any result goes in place: the folder stays as it was. Shown where the file system
# takes the attribute from this user.
mkdir "$work/d"
for name in errors.csv first_frame.png last_frame.png; do echo "previous $name" > "$work/d/$name"; done
if chattr +a "$work/d/first_frame.png" 2> /dev/null; then
    status=0
    "$demo" --frames 3 --out "$work/d" > /dev/null 2> "$work/d.err" || status=$?
    chattr -a "$work/d/first_frame.png"
    check_eq "an append-only result: exit" 1 "$status"
    said="zp_track_demo: cannot write \"$work/d/first_frame.png\": Operation not permitted"
    check_eq "an append-only result: lines \"$said\"" 1 "$(grep -cxF "$said" "$work/d.err" || true)"
    for name in errors.csv first_frame.png last_frame.png; do
        check_eq "an append-only result: $name" "previous $name" "$(cat "$work/d/$name")"
    done
    check_none "an append-only result: temporary files" "$work/d/*.partial"
else
    echo "track demo --out targets: append-only case skipped: no attribute can be set in $work"
fi

# Refused as the shell's > refuses it: only without root.
other=()
if [ "$(id -u)" = 0 ]; then
    other=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
    if ! "${other[@]}" true 2> /dev/null; then
        echo "track demo --out targets: ok (write-protected case skipped: cannot become another user)"
        exit 0
    fi
    # A clone in a folder only its owner may enter (root's home) keeps the demo from another user.
    if ! "${other[@]}" test -x "$demo" 2> /dev/null; then
        echo "track demo --out targets: ok (write-protected case skipped: user 65534 cannot run $demo)"
        exit 0
    fi
fi
mkdir "$work/c"
chmod 0777 "$work/c"
echo previous > "$work/c/first_frame.png"
chmod 0444 "$work/c/first_frame.png"
status=0
"${other[@]}" "$demo" --frames 3 --out "$work/c" > /dev/null 2> "$work/c.err" || status=$?
test "$status" -ne 0
test "$(grep -c "cannot write \"$work/c/first_frame.png\": Permission denied" "$work/c.err")" -eq 1
test "$(cat "$work/c/first_frame.png")" = previous
if ls "$work"/c/*.partial > /dev/null 2>&1; then exit 1; fi
echo "track demo --out targets: ok"
