#!/usr/bin/env bash
# A demo's --out folder receives the results only once they are all complete: a demo stopped before
# then, in its steps or while it writes the results, leaves the folder of an earlier run byte for byte,
# and the saved script there still loads and runs with the files beside it:
# zp_host_demo_out_test.sh ZP_HOST PLUGIN_MODULE PYTHON MAKE_FACE_DATA
#
# The stops wait on named pipes, never on time: the demo's output is read through one and the signal
# comes as soon as a step's line is read; the results are held where the demo opens a named pipe in
# place of one of them, and the signal comes once it has opened it.
set -euo pipefail
zp_host=$1
plugin=$2
python=$3
make_face_data=$4
source "$(dirname "$0")/signalled_runs.sh"

# Under the leak checker, its summary of suppressed leaks would follow the lines checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir tmp
export TMPDIR="$work/tmp"
failures=0

fail() {
    echo "FAIL: $1"
    for log in out.log err.log; do
        if [ -s "$log" ]; then
            echo "--- $log"
            cat "$log"
        fi
    done
    failures=$((failures + 1))
}

# Runs the command; once it has opened the named pipe for writing, sends SIGINT, then reads the pipe to
# its end. Prints the exit status, or minus the signal that ended the process.
interrupt_at_writer() {
    local pipe=$1
    shift
    "$python" - "$pipe" "$@" <<'DRIVE'
import os, signal, subprocess, sys
pipe, command = sys.argv[1], sys.argv[2:]
with open('out.log', 'wb') as out, open('err.log', 'wb') as err:
    run = subprocess.Popen(command, stdout=out, stderr=err)
reader = os.open(pipe, os.O_RDONLY)  # returns once the run opens it to write
run.send_signal(signal.SIGINT)
while os.read(reader, 1 << 16):
    pass
os.close(reader)
run.wait()
print(run.returncode)
DRIVE
}

# Runs the saved script with an action that reads the analysis file beside it: a refine.
refines_from_saved_script() {
    printf 'press Solidtrail1.refine\n' > refine.txt
    (cd / && "$zp_host" run "$work/$1/track_cube.zps" --do "$work/refine.txt" --plugin "$plugin") > out.log 2> err.log
}

demo=("$zp_host" demo track-cube --frames 3 --plugin "$plugin")

# The earlier, complete run, with a relative --out.
"${demo[@]}" --size 64x48 --out results > out.log 2> err.log || test $? -eq 1 || fail "the first run failed"
test -f results/clip.precalc -a -f results/track_cube.zps -a -f results/last_frame.png -a \
    -f results/exported_nodes.zps || fail "the first run left $(ls results)"
if grep -q zp_demo_ results/track_cube.zps; then fail "the saved script names the demo's temporary folder"; fi
grep -qF "$work/results/clip.precalc" results/track_cube.zps || fail "the saved script names no results/clip.precalc"
refines_from_saved_script results || fail "the saved script of a complete run does not run"
cp -a results earlier

# Stopped part-way, once the analysis of a larger clip is done: the folder is as it was.
status=$(interrupt_at_line "Posing frame 1" "${demo[@]}" --size 128x96 --out results) || fail "no run"
test "$status" = -2 || fail "the run stopped at \"Posing frame 1\" ended with $status"
diff -r earlier results > /dev/null || fail "a run stopped at \"Posing frame 1\" changed the --out folder"
refines_from_saved_script results || fail "after a stopped run, the saved script in --out does not run"
test -z "$(ls -A tmp)" || fail "the stopped run left $(ls -A tmp) in TMPDIR"

# Stopped while the results are written: held where it writes the picture, after the analysis and the
# script were complete. Nothing is in place, and nothing of the attempt is left.
rm results/last_frame.png
mkfifo results/last_frame.png
status=$(interrupt_at_writer results/last_frame.png "${demo[@]}" --size 96x72 --out results) || fail "no run"
test "$status" = -2 || fail "the run stopped while writing ended with $status"
test "$(cat err.log)" = "zp_host: interrupted by SIGINT" || fail "the run stopped while writing said otherwise"
test -p results/last_frame.png || fail "the picture's pipe was replaced"
diff -r -x last_frame.png earlier results > /dev/null || fail "a run stopped while writing changed the --out folder"
test "$(ls -A results)" = "$(ls -A earlier)" || fail "a run stopped while writing left $(ls -A results)"

# A new --out folder that a stopped run never got to is not made.
status=$(interrupt_at_line "Posing frame 1" "${demo[@]}" --size 64x48 --out fresh/results) || fail "no run"
test "$status" = -2 -a ! -e fresh || fail "a stopped run made its new --out folder (exit $status)"

# Results that cannot all go in place (a folder put in place of the picture while the demo waits
# before placing them): those already in place are put back, and the folder is as it was.
rm -rf results
cp -a earlier results
mkfifo pause
status=$(ZP_HOST_TEST_PAUSE="placing:$work/pause" act_at_pipe pause \
    "rm results/last_frame.png && mkdir -p results/last_frame.png/inside" "${demo[@]}" --size 96x72 --out results) ||
    fail "no run"
test "$status" = 1 || fail "a demo whose picture could not go in place ended with $status"
test "$(cat err.log)" = \
    "zp_host demo: cannot write \"$(pwd -P)/results/last_frame.png\": Is a directory (putting it in place)" ||
    fail "a demo whose picture could not go in place said otherwise"
diff -r -x last_frame.png earlier results > /dev/null || fail "a demo whose picture could not go in place changed --out"
test "$(ls -A results)" = "$(ls -A earlier)" || fail "a demo whose picture could not go in place left $(ls -A results)"
rm -r results/last_frame.png
cp -a earlier/last_frame.png results/

# Stopped once all its results are complete, just before they go in place: the new nested --out
# folders the writer made for them go again.
status=$(ZP_HOST_TEST_PAUSE="placing:$work/pause" interrupt_at_pipe pause INT "${demo[@]}" --size 96x72 \
    --out new/nested/results) || fail "no run"
test "$status" = -2 -a ! -e new || fail "a run stopped before placing its results left new (exit $status)"

# The head builder's photos and face data come with its results; its saved script reads them there,
# loaded by the command the demo prints, from any folder.
builder=("$zp_host" demo head-builder --frames 3 --plugin "$plugin")
"${builder[@]}" --size 64x48 --out heads > out.log 2> err.log || fail "the head builder failed ($(tail -1 out.log))"
if grep -q zp_demo_ heads/head_builder.zps; then fail "the head builder's script names its temporary folder"; fi
printf 'view Likener1 2d 64 48\nframe 2\nsnapshot %s/shot.png\ngeometry Likener1 1-3 %s/head.obj\n' "$work" \
    "$work" > heads.txt
load=$(tail -1 out.log)
actions="$work/heads.txt"
(cd / && eval "$load --do \"\$actions\"") > out.log 2> err.log ||
    fail "the head builder's saved script does not run with its photos and face data"
cp -a heads earlier_heads
status=$(interrupt_at_line "Posing photo 1" "${builder[@]}" --size 96x72 --out heads) || fail "no run"
test "$status" = -2 || fail "the head builder stopped at \"Posing photo 1\" ended with $status"
diff -r earlier_heads heads > /dev/null || fail "a head builder stopped at \"Posing photo 1\" changed --out"

# An --out folder that cannot be made is said as the writer says it, before the demo works.
printf 'a file\n' > file
ln -s nowhere/results dangling
for row in "file/sub:Not a directory" "file:File exists" "dangling:File exists"; do
    out=${row%%:*}
    reason=${row#*:}
    for name in track-cube head-builder; do
        status=0
        "$zp_host" demo "$name" --frames 3 --size 64x48 --plugin "$plugin" --out "$out" > out.log 2> err.log ||
            status=$?
        test "$status" = 1 -a "$(cat err.log)" = "zp_host demo: cannot make the folder \"$out\": $reason" ||
            fail "demo $name --out $out ended with $status"
        if grep -q "^\[2/" out.log; then fail "demo $name --out $out went on to its second step"; fi
    done
done
test "$(cat file)" = "a file" || fail "the file in the way of --out changed"
test ! -e nowhere || fail "an --out linked to nothing made the folder the link names"

# make_face_data answers --help with its usage, and takes no other option for a folder.
mkdir face
(cd face && "$make_face_data" --help > ../out.log 2> ../err.log) || fail "make_face_data --help failed"
grep -q "^usage: make_face_data" out.log || fail "make_face_data --help printed no usage"
status=0
(cd face && "$make_face_data" --seed 3 > ../out.log 2> ../err.log) || status=$?
test "$status" = 2 || fail "make_face_data --seed 3 ended with $status"
grep -q "unknown option \"--seed\"" err.log || fail "make_face_data --seed 3 did not name the option"
test -z "$(ls -A face)" || fail "make_face_data wrote $(ls -A face) for an option"

# make_face_data says a folder it cannot make before any work, and what it met in its work, as the
# demos do; a run that failed leaves no folder of its own.
status=0
"$make_face_data" dangling > out.log 2> err.log || status=$?
test "$status" = 1 -a "$(cat err.log)" = "make_face_data: cannot make the folder \"dangling\": File exists" ||
    fail "make_face_data dangling ended with $status"
status=0
"$make_face_data" --help > /dev/full 2> err.log || status=$?
test "$status" = 1 -a "$(cat err.log)" = "make_face_data: cannot write the standard output: No space left on device" ||
    fail "make_face_data --help > /dev/full ended with $status"
status=0
(ulimit -f 8 && exec "$make_face_data" new/fd) > out.log 2> err.log || status=$?
test "$status" = 1 || fail "make_face_data under ulimit -f ended with $status"
grep -q '^make_face_data: cannot write "new/fd/.*": File too large$' err.log ||
    fail "make_face_data under ulimit -f did not say File too large"
test ! -e new || fail "make_face_data under ulimit -f left $(find new)"

# A folder this user cannot write in, said before any work: only without root.
other=()
if [ "$(id -u)" = 0 ]; then
    other=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
chmod 0755 "$work"
mkdir ro
chmod 0555 ro
if "${other[@]}" test -x "$zp_host" -a -x "$make_face_data" -a -x "$work" 2> /dev/null; then
    for name in track-cube head-builder; do
        status=0
        "${other[@]}" "$zp_host" demo "$name" --frames 3 --size 64x48 --plugin "$plugin" --out ro > out.log \
            2> err.log || status=$?
        test "$status" = 1 -a "$(cat err.log)" = "zp_host demo: cannot write in the folder \"ro\": Permission denied" ||
            fail "demo $name --out ro as user 65534 ended with $status"
        if grep -q "^\[2/" out.log; then fail "demo $name --out ro as user 65534 went on to its second step"; fi
    done
    status=0
    "${other[@]}" "$make_face_data" ro/fd > out.log 2> err.log || status=$?
    test "$status" = 1 -a "$(cat err.log)" = "make_face_data: cannot make the folder \"ro/fd\": Permission denied" ||
        fail "make_face_data ro/fd as user 65534 ended with $status"
else
    echo "zp_host demo --out: the cases of a folder user 65534 cannot write in skipped: it cannot run the programs"
fi

if ((failures > 0)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "zp_host demo --out: all passed"
