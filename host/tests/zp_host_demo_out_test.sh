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

# A '#' or '%' in the --out folder's name is part of the name, not a frame pattern: the head builder's
# saved script reads its photos there, and an export there without a pattern in its file name is one file.
out='take#2 %d'
"${builder[@]}" --size 64x48 --out "$out" > out.log 2> err.log ||
    fail "the head builder with --out \"$out\" failed ($(tail -1 out.log))"
grep -qF "$work/$out/head_photo_#.png" "$out/head_builder.zps" ||
    fail "the saved script in --out \"$out\" reads no $work/$out/head_photo_#.png"
printf 'view Likener1 2d 64 48\nframe 2\nsnapshot "%s/shot.png"\ngeometry Likener1 1-3 "%s/head.obj"\n' "$work/$out" \
    "$work/$out" > take.txt
load=$(tail -1 out.log)
actions="$work/take.txt"
(cd / && eval "$load --do \"\$actions\"") > out.log 2> err.log ||
    fail "the head builder's saved script in --out \"$out\" does not run"
test -f "$out/head.obj" -a -f "$out/shot.png" || fail "the export into --out \"$out\" left $(ls "$out")"
if compgen -G "take[0-9]*" > /dev/null; then fail "a frame number went into the folder's name: $(ls -d take*)"; fi

# An --out folder that cannot be made is said as the writer says it, before the demo works.
printf 'a file\n' > file
for row in "file/sub:Not a directory" "file:File exists"; do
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

# make_face_data answers --help with its usage, and takes no other option for a folder.
mkdir face
(cd face && "$make_face_data" --help > ../out.log 2> ../err.log) || fail "make_face_data --help failed"
grep -q "^usage: make_face_data" out.log || fail "make_face_data --help printed no usage"
status=0
(cd face && "$make_face_data" --seed 3 > ../out.log 2> ../err.log) || status=$?
test "$status" = 2 || fail "make_face_data --seed 3 ended with $status"
grep -q "unknown option \"--seed\"" err.log || fail "make_face_data --seed 3 did not name the option"
test -z "$(ls -A face)" || fail "make_face_data wrote $(ls -A face) for an option"

if ((failures > 0)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "zp_host demo --out: all passed"
