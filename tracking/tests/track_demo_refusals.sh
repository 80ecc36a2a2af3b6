#!/usr/bin/env bash
# What the tracking demo refuses or fails on is said, and ends it, as zp_host says and ends it: an
# --out that mkdir -p would refuse, or that this user could not write in, before any work; no --out
# folder at all, as a bad command line; an output or a file size limit it meets, with the system's
# reason; and a run that failed leaves no folder of its own.
# track_demo_refusals.sh ZP_TRACK_DEMO
set -euo pipefail
source "$(dirname "$0")/../../host/tests/checks.sh"
demo=$1
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
chmod 0755 "$work"
cd "$work"
export TMPDIR="$work/tmp"
mkdir tmp
ln -s nowhere/results dangling
mkdir ro
chmod 0555 ro

# As root, the folder this user cannot write in is another user's case, run from a copy of the demo in
# a folder that user may enter, wherever the build is.
other=()
other_demo=$demo
skipped=""
if [[ "$(id -u)" == 0 ]]; then
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups -- true 2> /dev/null; then
        skipped="cannot become user 65534"
    else
        "$(dirname "$0")/../../host/tests/copy_for_other_user.sh" "$work/programs" "$demo"
        other_demo="$work/programs/$(basename "$demo")"
        other=(env LD_LIBRARY_PATH="$work/programs" setpriv --reuid=65534 --regid=65534 --clear-groups --)
    fi
fi

# runs WHAT EXPECTED_STATUS EXPECTED_ERR COMMAND...: the command ends with the status, and its
# standard error is the one line, nothing of the work before it.
runs() {
    local what=$1 status=$2 said=$3 got=0
    shift 3
    "$@" > out.log 2> err.log || got=$?
    check_eq "$what: exit status" "$status" "$got"
    check_eq "$what: standard error" "$said" "$(cat err.log)"
}

runs "--out dangling" 1 "zp_track_demo: cannot make the folder \"dangling\": File exists" \
    "$demo" --frames 3 --out dangling
check_absent "--out dangling made the folder it names" nowhere
# /proc takes no folder, whatever the access check tells root.
runs "--out /proc/x" 1 "zp_track_demo: cannot make the folder \"/proc/x\": No such file or directory" \
    "$demo" --frames 3 --out /proc/x
runs "--out ''" 2 "zp_track_demo: --out needs a non-empty value" "$demo" --frames 3 --out ""
check_eq "what --out '' printed" "" "$(cat out.log)"
if [[ -z "$skipped" ]]; then
    runs "--out ro as another user" 1 "zp_track_demo: cannot write in the folder \"ro\": Permission denied" \
        "${other[@]}" "$other_demo" --frames 3 --out ro
    runs "--out ro/new as another user" 1 "zp_track_demo: cannot make the folder \"ro/new\": Permission denied" \
        "${other[@]}" "$other_demo" --frames 3 --out ro/new
fi

# A full output, or one whose reader went with SIGPIPE ignored (a pipe opened for reading and writing,
# which waits for no one, then for writing, and its reader closed): the run did not do what it was
# asked, so its results stay out of --out, whose earlier files stay as they were.
mkdir seeded
for name in errors.csv first_frame.png last_frame.png; do echo "previous $name" > "seeded/$name"; done
cp -a seeded earlier
mkfifo closed.pipe
for row in "> /dev/full:No space left on device" "into a closed pipe:Broken pipe"; do
    how=${row%%:*}
    reason=${row#*:}
    status=0
    if [[ $how == "> /dev/full" ]]; then
        "$demo" --frames 3 --out seeded > /dev/full 2> err.log || status=$?
    else
        exec 7<> closed.pipe 8> closed.pipe 7<&-
        (trap '' PIPE && exec "$demo" --frames 3 --out seeded) >&8 2> err.log || status=$?
        exec 8>&-
    fi
    check_eq "$how: exit status" 1 "$status"
    check_eq "$how: last error" "zp_track_demo: cannot write the standard output: $reason" "$(tail -1 err.log)"
    differences=$(diff -r earlier seeded 2>&1) || fail "$how: the --out folder" "seeded as it was" "$differences"
    check_none "$how: temporaries" "tmp/*"
done

# A file size limit, met by the analysis in TMPDIR: the writer's words rather than SIGXFSZ, and nothing
# of the run is left.
status=0
(ulimit -f 8 && exec "$demo" --frames 3 --out eng) > out.log 2> err.log || status=$?
check_eq "--out eng under ulimit -f 8: exit status" 1 "$status"
# The analysis by its name, not by the run's temporary folder, and no advice to check a name.
check_eq "--out eng under ulimit -f 8: the error" \
    "zp_track_demo: Failed to save the analysis: cannot write \"analysis.zpa\": File too large" "$(tail -1 err.log)"
check_absent "--out eng under ulimit -f 8 made its folder" eng
check_none "temporaries of a run under ulimit -f 8" "tmp/*"

# A full disk where the results go, in a file system of 16 KiB that only this run sees: the writer's
# words, and the new folders it made for them go.
mkdir small
status=125
if unshare -m --propagation private true 2> /dev/null; then
    status=0
    unshare -m --propagation private sh -c 'mount -t tmpfs -o size=16k tmpfs small || exit 125
status=0; "$0" --frames 3 --out small/new/eng || status=$?; ls -A small > left.txt; exit $status' "$demo" \
        > out.log 2> err.log || status=$?
fi
if [[ "$status" == 125 ]]; then
    skipped="${skipped:+$skipped; }no file system of its own can be mounted here"
else
    check_eq "--out small/new/eng on a full disk: exit status" 1 "$status"
    check_eq "--out small/new/eng on a full disk: the error" \
        "zp_track_demo: cannot write \"small/new/eng/first_frame.png\": No space left on device" "$(tail -1 err.log)"
    check_eq "what a failed run left on the full disk" "" "$(cat left.txt)"
fi
check_none "temporaries of a run on a full disk" "tmp/*"

if [[ -n "$skipped" ]]; then
    echo "track demo refusals: cases skipped: $skipped"
    exit 77
fi
echo "track demo refusals: ok"
