#!/usr/bin/env bash
# A demo's --out folder receives the results only once they are all complete: a demo stopped before
# then, in its steps or while it writes the results, leaves the folder of an earlier run byte for byte,
# and the saved script there still loads and runs with the files beside it:
# zp_host_demo_out_test.sh ZP_HOST PLUGIN_MODULE PYTHON MAKE_FACE_DATA HEAD_BUILDER_OUT HEAD_BUILDER_LOG
# (the --out folder and the output of a complete run of the head builder's demo, which this test shares
# with the others that read them, rather than making its own)
#
# The stops wait on named pipes, never on time: the demo's output is read through one and the signal
# comes as soon as a step's line is read; the results are held where the demo pauses before or after
# placing them (ZP_HOST_TEST_PAUSE), and the signal comes while it waits there.
set -euo pipefail
zp_host=$1
plugin=$2
python=$3
make_face_data=$4
head_builder_out=$5
head_builder_log=$6
source "$(dirname "$0")/checks.sh"
source "$(dirname "$0")/signalled_runs.sh"

# Under the leak checker, its summary of suppressed leaks would follow the lines checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir tmp
export TMPDIR="$work/tmp"

# The run's logs, for what a check got.
logs() {
    printf -- '--- out.log\n%s\n--- err.log\n%s' "$(head -c 2000 out.log)" "$(head -c 2000 err.log)"
}

# check_run WHAT STATUS COMMAND...: the command ends with the status, its output in out.log and err.log.
check_run() {
    local what=$1 wanted=$2 status=0
    shift 2
    "$@" > out.log 2> err.log || status=$?
    [[ $status == "$wanted" ]] || fail "$what: exit" "$wanted" "$status"$'\n'"$(logs)"
}

# check_unchanged WHAT EARLIER FOLDER [DIFF OPTIONS...]: the folder holds what the earlier copy does.
check_unchanged() {
    local what=$1 earlier=$2 folder=$3 differences
    shift 3
    differences=$(diff -r "$@" "$earlier" "$folder" 2>&1) || fail "$what" "$folder as it was" "$differences"
}

# check_replaced WHAT EARLIER FOLDER: each file of the earlier copy differs in the folder, as every
# result of a demo on a clip of another size does.
check_replaced() {
    local what=$1 earlier=$2 folder=$3 name
    for name in $(cd "$earlier" && ls -A); do
        if cmp -s "$earlier/$name" "$folder/$name"; then
            fail "$what: $name" "the new result" "the earlier one"
        fi
    done
}

# with_lost_output HOW COMMAND...: runs the command, its errors in err.log, with a standard output that
# fails every write: "full" is /dev/full, "closed" a pipe whose reader went, with SIGPIPE ignored, as in
# a pipeline whose reader ended under a shell that ignores the signal. Prints the exit status.
with_lost_output() {
    local how=$1 status=0
    shift
    if [[ $how == full ]]; then
        "$@" > /dev/full 2> err.log || status=$?
    else
        rm -f closed.pipe
        mkfifo closed.pipe
        # Opened for reading and writing, which waits for no one, then for writing; then the reader goes.
        exec 7<> closed.pipe 8> closed.pipe 7<&-
        (trap '' PIPE && exec "$@") >&8 2> err.log || status=$?
        exec 8>&-
    fi
    echo "$status"
}

# Runs the saved script with an action that reads the analysis file beside it: a refine.
refines_from_saved_script() {
    printf 'press Solidtrail1.refine\n' > refine.txt
    (cd / && "$zp_host" run "$work/$1/track_cube.zps" --do "$work/refine.txt" --plugin "$plugin") > out.log 2> err.log
}

demo=("$zp_host" demo track-cube --frames 3 --plugin "$plugin")

# The earlier, complete run, with a relative --out.
status=0
"${demo[@]}" --size 64x48 --out results > out.log 2> err.log || status=$?
[[ $status == [01] ]] || fail "the first run: exit" "0 or 1" "$status"$'\n'"$(logs)"
check_eq "the first run's results" "clip.precalc exported_nodes.zps last_frame.png track_cube.zps" \
    "$(cd results && ls clip.precalc exported_nodes.zps last_frame.png track_cube.zps 2>&1 | xargs)"
check_lacks "the saved script, naming the demo's temporary folder" results/track_cube.zps zp_demo_
grep -qF "$work/results/clip.precalc" results/track_cube.zps ||
    fail "the saved script" "a line naming $work/results/clip.precalc" "$(head -c 2000 results/track_cube.zps)"
check_run "the saved script of a complete run" 0 refines_from_saved_script results
cp -a results earlier

# Stopped part-way, once the analysis of a larger clip is done: the folder is as it was, byte for byte,
# so its saved script runs as it did above. The stopped runs make a clip of another size than the
# earlier run's, whose results would differ from the earlier ones wherever they went.
check_eq "the run stopped at \"Posing frame 1\": exit" -2 \
    "$(interrupt_at_line "Posing frame 1" "${demo[@]}" --size 80x60 --out results)"
check_unchanged "the --out folder of a run stopped at \"Posing frame 1\"" earlier results
check_eq "what the stopped run left in TMPDIR" "" "$(ls -A tmp)"

# Stopped while the results are written: held once all are complete, the picture written straight into
# a named pipe in its place, just before they go in place. Nothing is in place, no verdict is said, and
# nothing of the attempt is left.
mkfifo pause
rm results/last_frame.png
mkfifo results/last_frame.png
cat results/last_frame.png > /dev/null 2>&1 &
picture_reader=$!
status=$(ZP_HOST_TEST_PAUSE="placing:$work/pause" interrupt_at_pipe pause INT "${demo[@]}" --size 80x60 \
    --out results) || true
# Had the run never opened the picture, its reader goes all the same: opened for reading and writing, a
# pipe waits for no one.
exec 7<> results/last_frame.png 7>&-
wait "$picture_reader"
check_eq "the run stopped while writing: exit" -2 "$status"
check_eq "the run stopped while writing: errors" "zp_host: interrupted by SIGINT" "$(cat err.log)"
check_lacks "the run stopped while writing: its verdict" out.log "PASS"
[[ -p results/last_frame.png ]] || fail "the picture's pipe" "a named pipe" "$(ls -l results/last_frame.png 2>&1)"
check_unchanged "the --out folder of a run stopped while writing" earlier results -x last_frame.png
check_eq "what a run stopped while writing left in --out" "$(ls -A earlier)" "$(ls -A results)"

# A new --out folder that a stopped run never got to is not made.
check_eq "a run stopped before its new --out folder: exit" -2 \
    "$(interrupt_at_line "Analysing the clip" "${demo[@]}" --size 64x48 --out fresh/results)"
check_absent "the new --out folder of a stopped run" fresh

# Results that cannot all go in place (a folder put in place of the picture while the demo waits
# before placing them): those already in place are put back, and the folder is as it was.
rm -rf results
cp -a earlier results
check_eq "a demo whose picture could not go in place: exit" 1 \
    "$(ZP_HOST_TEST_PAUSE="placing:$work/pause" act_at_pipe pause \
        "rm results/last_frame.png && mkdir -p results/last_frame.png/inside" "${demo[@]}" --size 80x60 --out results)"
check_eq "a demo whose picture could not go in place: errors" \
    "zp_host demo: cannot write \"$(pwd -P)/results/last_frame.png\": Is a directory (putting it in place)" \
    "$(cat err.log)"
check_unchanged "the --out folder of a demo whose picture could not go in place" earlier results -x last_frame.png
check_eq "what a demo whose picture could not go in place left in --out" "$(ls -A earlier)" "$(ls -A results)"
rm -r results/last_frame.png
cp -a earlier/last_frame.png results/

# A result the kernel will not let be replaced (append-only), which the access check does not show, is
# refused before any work, as is such a --report or --save of a run. Shown where the file system takes
# the attribute from this user; else the cases are reported skipped, after the others.
skipped=""
if chattr +a results/last_frame.png 2> /dev/null; then
    status=0
    "${demo[@]}" --size 80x60 --out results > out.log 2> err.log || status=$?
    chattr -a results/last_frame.png
    check_eq "a demo with an append-only result: exit" 1 "$status"
    check_eq "a demo with an append-only result: errors" \
        "zp_host demo: cannot write \"results/last_frame.png\": Operation not permitted" "$(cat err.log)"
    check_lacks "a demo with an append-only result: a second step" out.log "[2/"
    check_unchanged "the --out folder of a demo with an append-only result" earlier results
    printf 'press Solidtrail1.refine\n' > refine.txt
    for option in --report --save; do
        printf 'earlier\n' > frozen.out
        chattr +a frozen.out
        status=0
        "$zp_host" run results/track_cube.zps --do refine.txt --plugin "$plugin" "$option" frozen.out > out.log \
            2> err.log || status=$?
        chattr -a frozen.out
        check_eq "a run with an append-only $option: exit" 1 "$status"
        check_has "a run with an append-only $option: errors" err.log \
            "^zp_host: $option: cannot write \"frozen.out\": Operation not permitted$"
        check_lacks "a run with an append-only $option: its actions" out.log "press Solidtrail1.refine"
        check_eq "a run with an append-only $option: the file" "earlier" "$(cat frozen.out)"
    done
else
    skipped="the append-only cases: no attribute can be set in $work"
fi

# Stopped once all its results are complete, just before they go in place: the new nested --out
# folders the writer made for them go again.
check_eq "a run stopped before placing its results in a new nested --out: exit" -2 \
    "$(ZP_HOST_TEST_PAUSE="placing:$work/pause" interrupt_at_pipe pause INT "${demo[@]}" --size 80x60 \
        --out new/nested/results)"
check_absent "the new nested --out of a run stopped before placing its results" new

# Ctrl-C once its results are in place: the demo has done what it was asked, and ends as its verdict
# says, not by the signal, as a run does.
check_eq "a run signalled once its results are in place: exit" 0 \
    "$(ZP_HOST_TEST_PAUSE="placed:$work/pause" interrupt_at_pipe pause INT "${demo[@]}" --size 80x60 --out results)"
check_eq "a run signalled once its results are in place: errors" "" "$(cat err.log)"
check_has "a run signalled once its results are in place: its verdict" out.log "^PASS: "
check_replaced "the --out folder of a run signalled once its results are in place" earlier results
check_eq "what a run signalled once its results are in place left in TMPDIR" "" "$(ls -A tmp)"
rm -rf results
cp -a earlier results

# A demo whose standard output is lost did not do what it was asked: it fails, saying why, and its
# results stay out of --out, whose earlier files, of another size, stay as they were.
check_eq "the track-cube demo with its reader gone: exit" 1 \
    "$(with_lost_output closed "${demo[@]}" --size 80x60 --out results)"
check_eq "the track-cube demo with its reader gone: last error" \
    "zp_host: cannot write the standard output: Broken pipe" "$(tail -1 err.log)"
check_unchanged "the --out folder of the track-cube demo with its reader gone" earlier results
check_eq "what the track-cube demo with its reader gone left in TMPDIR" "" "$(ls -A tmp)"

# The head builder's photos and face data come with its results; its saved script reads them there,
# loaded by the command the demo prints, from any folder.
check_lacks "the head builder's script, naming its temporary folder" "$head_builder_out/head_builder.zps" zp_demo_
printf 'view Likener1 2d 64 48\nframe 2\nsnapshot %s/shot.png\ngeometry Likener1 1-3 %s/head.obj\n' "$work" \
    "$work" > heads.txt
load=$(tail -1 "$head_builder_log")
actions="$work/heads.txt"
run_load() { (cd / && eval "$load --do \"\$actions\""); }
check_run "the head builder's saved script, with its photos and face data" 0 run_load
# A copy of those results, stopped over with photos of another size than theirs.
cp -a "$head_builder_out" heads
cp -a heads earlier_heads
builder=("$zp_host" demo head-builder --frames 3 --plugin "$plugin")
check_eq "the head builder stopped at \"Posing photo 1\": exit" -2 \
    "$(interrupt_at_line "Posing photo 1" "${builder[@]}" --size 64x48 --out heads)"
check_unchanged "the --out folder of a head builder stopped at \"Posing photo 1\"" earlier_heads heads
check_eq "the head builder writing to /dev/full: exit" 1 \
    "$(with_lost_output full "${builder[@]}" --size 64x48 --out heads)"
check_eq "the head builder writing to /dev/full: last error" \
    "zp_host: cannot write the standard output: No space left on device" "$(tail -1 err.log)"
check_unchanged "the --out folder of the head builder writing to /dev/full" earlier_heads heads

# A '#' or '%' in the --out folder's name is part of the name, not a frame pattern: the head builder's
# saved script reads its photos there, and an export there without a pattern in its file name is one file.
out='take#2 %d'
check_run "the head builder with --out \"$out\"" 0 "${builder[@]}" --size 64x48 --out "$out"
grep -qF "$work/$out/head_photo_#.png" "$out/head_builder.zps" ||
    fail "the saved script in --out \"$out\"" "a line naming $work/$out/head_photo_#.png" \
        "$(head -c 2000 "$out/head_builder.zps")"
printf 'view Likener1 2d 64 48\nframe 2\nsnapshot "%s/shot.png"\ngeometry Likener1 1-3 "%s/head.obj"\n' "$work/$out" \
    "$work/$out" > take.txt
load=$(tail -1 out.log)
actions="$work/take.txt"
check_run "the head builder's saved script in --out \"$out\"" 0 run_load
check_eq "the export into --out \"$out\"" "head.obj shot.png" "$(cd "$out" && ls head.obj shot.png 2>&1 | xargs)"
check_none "folders named with a frame number" "take[0-9]*"

# An --out folder that cannot be made is said as the writer says it, before the demo works.
printf 'a file\n' > file
ln -s nowhere/results dangling
# /proc takes no folder, whatever the access check tells root.
for row in "file/sub:Not a directory" "file:File exists" "dangling:File exists" "/proc/x:No such file or directory"; do
    out=${row%%:*}
    reason=${row#*:}
    for name in track-cube head-builder; do
        check_run "demo $name --out $out" 1 "$zp_host" demo "$name" --frames 3 --size 64x48 --plugin "$plugin" \
            --out "$out"
        check_eq "demo $name --out $out: errors" "zp_host demo: cannot make the folder \"$out\": $reason" \
            "$(cat err.log)"
        check_lacks "demo $name --out $out: a second step" out.log "[2/"
    done
done
check_eq "the file in the way of --out" "a file" "$(cat file)"
check_absent "the folder an --out linked to nothing names" nowhere

# make_face_data answers --help with its usage, and takes no other option for a folder.
mkdir face
in_face() { (cd face && "$@"); }
check_run "make_face_data --help" 0 in_face "$make_face_data" --help
check_has "make_face_data --help" out.log "^usage: make_face_data"
check_run "make_face_data --seed 3" 2 in_face "$make_face_data" --seed 3
check_has "make_face_data --seed 3: errors" err.log "unknown option \"--seed\""
check_eq "what make_face_data wrote for an option" "" "$(ls -A face)"

# make_face_data says a folder it cannot make before any work, and what it met in its work, as the
# demos do; a run that failed leaves no folder of its own.
check_run "make_face_data dangling" 1 "$make_face_data" dangling
check_eq "make_face_data dangling: errors" "make_face_data: cannot make the folder \"dangling\": File exists" \
    "$(cat err.log)"
check_run "make_face_data /proc/fdx" 1 "$make_face_data" /proc/fdx
check_eq "make_face_data /proc/fdx: errors" \
    "make_face_data: cannot make the folder \"/proc/fdx\": No such file or directory" "$(cat err.log)"
check_run "make_face_data ''" 2 "$make_face_data" ""
check_eq "make_face_data '': first error" "make_face_data: the folder needs a non-empty name" "$(head -1 err.log)"
status=0
"$make_face_data" --help > /dev/full 2> err.log || status=$?
check_eq "make_face_data --help > /dev/full: exit" 1 "$status"
check_eq "make_face_data --help > /dev/full: errors" \
    "make_face_data: cannot write the standard output: No space left on device" "$(cat err.log)"
limited() { (ulimit -f 8 && exec "$@"); }
check_run "make_face_data under ulimit -f" 1 limited "$make_face_data" new/fd
check_has "make_face_data under ulimit -f: errors" err.log '^make_face_data: cannot write "new/fd/.*": File too large$'
check_absent "the folder of make_face_data under ulimit -f" new
# A full disk met by a later file, in a file system that only this run sees, with room for the first
# file it writes (mesh102.obj, as in the head builder's face data) and 64 KiB more, which the next two
# take and the fourth (mesh103.fbx) does not: the files made before it go, and so does the folder.
mkdir small
room=$(($(stat -c %s "$head_builder_out/face_data/mesh102.obj") / 1024 + 64))
status=125
if unshare -m --propagation private true 2> /dev/null; then
    status=0
    unshare -m --propagation private sh -c 'mount -t tmpfs -o "size=$1k" tmpfs small || exit 125
status=0; "$0" small/fd || status=$?; ls -A small > left.txt; exit $status' "$make_face_data" "$room" > out.log \
        2> err.log || status=$?
fi
if [[ "$status" == 125 ]]; then
    skipped="${skipped:+$skipped; }make_face_data on a full disk: no file system of its own can be mounted here"
else
    check_eq "make_face_data small/fd on a full disk: exit" 1 "$status"
    check_has "make_face_data small/fd on a full disk: errors" err.log \
        '^make_face_data: .*small/fd/mesh103\.fbx'
    check_eq "what make_face_data left on the full disk" "" "$(cat left.txt)"
fi

# A demo's analysis over the limit is named as its step names it, not by its temporary folder, and the
# advice to check the file name is not given for a size limit.
check_run "the track-cube demo under ulimit -f" 1 limited "${demo[@]}" --size 64x48 --out small_limit
check_eq "the track-cube demo under ulimit -f: errors" \
    "zp_host demo: the analysis: Failed to save the analysis: cannot write \"clip.precalc\": File too large" \
    "$(cat err.log)"
check_absent "the --out folder of the track-cube demo under ulimit -f" small_limit
check_eq "what the track-cube demo under ulimit -f left in TMPDIR" "" "$(ls -A tmp)"

# A folder this user cannot write in, said before any work: as root, by another user, from copies of
# the programs in a folder that user may enter.
other=()
if [ "$(id -u)" = 0 ]; then
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups -- true 2> /dev/null; then
        echo "zp_host demo --out: cases skipped: ${skipped:+$skipped; }the cases of a folder another user cannot" \
            "write in: cannot become user 65534"
        exit 77
    fi
    "$(dirname "$0")/copy_for_other_user.sh" "$work/programs" "$zp_host" \
        "$(dirname "$zp_host")/libzp_host_session.so" "$plugin" "$make_face_data"
    zp_host="$work/programs/$(basename "$zp_host")"
    plugin="$work/programs/$(basename "$plugin")"
    make_face_data="$work/programs/$(basename "$make_face_data")"
    other=(env LD_LIBRARY_PATH="$work/programs" setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
chmod 0755 "$work"
mkdir ro
chmod 0555 ro
for name in track-cube head-builder; do
    check_run "demo $name --out ro as user 65534" 1 "${other[@]}" "$zp_host" demo "$name" --frames 3 --size 64x48 \
        --plugin "$plugin" --out ro
    check_eq "demo $name --out ro as user 65534: errors" \
        "zp_host demo: cannot write in the folder \"ro\": Permission denied" "$(cat err.log)"
    check_lacks "demo $name --out ro as user 65534: a second step" out.log "[2/"
done
# A result in a folder the head builder's --out holds, which this user cannot write in.
mkdir -p held/face_data
chmod 0777 held
chmod 0555 held/face_data
check_run "demo head-builder --out held, its face_data write-protected, as user 65534" 1 "${other[@]}" "$zp_host" \
    demo head-builder --frames 3 --size 64x48 --plugin "$plugin" --out held
check_eq "demo head-builder --out held, its face_data write-protected, as user 65534: errors" \
    "zp_host demo: cannot write \"held/face_data/mesh102.obj\": Permission denied (making a temporary file in \"$(pwd -P)/held/face_data\")" \
    "$(cat err.log)"
check_lacks "demo head-builder --out held, its face_data write-protected, as user 65534: a second step" out.log "[2/"
check_run "make_face_data ro/fd as user 65534" 1 "${other[@]}" "$make_face_data" ro/fd
check_eq "make_face_data ro/fd as user 65534: errors" \
    "make_face_data: cannot make the folder \"ro/fd\": Permission denied" "$(cat err.log)"
if [[ -n "$skipped" ]]; then
    echo "zp_host demo --out: cases skipped: $skipped"
    exit 77
fi
echo "zp_host demo --out: all passed"
