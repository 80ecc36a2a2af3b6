#!/usr/bin/env bash
# Interrupts of the built zp_host, as a user sends them from a shell while a long action runs:
# zp_host_interrupt_test.sh ZP_HOST PLUGIN_MODULE PYTHON PROBE_MODULE
#
# The action waits on a named pipe standing in for an input that is slow to read: the signal comes
# while the run is known to wait there, whatever the machine's speed, and the pipe is then closed.
set -euo pipefail
zp_host=$1
plugin=$2
python=$3
probe=$4
source "$(dirname "$0")/checks.sh"
source "$(dirname "$0")/signalled_runs.sh"

# Under the leak checker, its summary of suppressed leaks would follow the one line checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

frames_tool="$(cd "$(dirname "$0")" && pwd)/textured_frames.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Runs the command with its standard output read by "head -1" and its standard error in err.log; once
# head has printed the first line and ended, ends every read of the named pipe at once until the
# command ends. Prints the exit status, or minus the signal that ended the process.
output_closed_at_pipe() {
    local pipe=$1
    shift
    "$python" - "$pipe" "$@" <<'DRIVE'
import errno, os, subprocess, sys, time
pipe, command = sys.argv[1], sys.argv[2:]
with open('err.log', 'wb') as err, open('out.log', 'wb') as out:
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err)
    head = subprocess.Popen(['head', '-1'], stdin=run.stdout, stdout=out)
    run.stdout.close()
    head.wait()
    while run.poll() is None:
        try:
            os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as e:
            if e.errno != errno.ENXIO:  # no reader yet
                raise
        time.sleep(0.01)
    print(run.returncode)
DRIVE
}

# Six small textured frames and a script that analyses them in the object tracker.
mkdir frames
"$python" "$frames_tool" 6
cat > shot.zps <<'SCRIPT'
#! zp_host script 1
Root {
 format {96 72 0 0 96 72 1}
 first_frame 1
 last_frame 6
 frame 1
}
ReadImages {
 name Plate
 file frames/plate.####.ppm
 first 1
 last 6
}
Solidtrail {
 inputs {Plate}
 name Tracker
 analysis_file_name clip.precalc
}
SCRIPT
echo "press Tracker.analyse" > analyse.txt
"$zp_host" run shot.zps --do analyse.txt --plugin "$plugin" > /dev/null
cp clip.precalc previous.precalc

# Frame 3 becomes slow to read, as on a slow drive: the run waits at the pipe as it reads it.
mkfifo frame3
slow_frame="read frames/plate.0003.ppm:$work/frame3"

# A run killed outright leaves its partial analysis file; the next analysis of the file removes it.
check_eq "SIGKILL while frame 3 is read: exit" -9 "$(ZP_HOST_TEST_PAUSE="$slow_frame" interrupt_at_pipe frame3 KILL \
    "$zp_host" run shot.zps --do analyse.txt --plugin "$plugin")"
check_some "the killed analysis's partial file" "clip.precalc.*.partial"

# Ctrl-C and a polite kill stop the analysis through the host's cancel: the previous analysis stays
# as it was, nothing of the run is left, one line says why, and the process ends by the signal.
for case in INT:-2:"interrupted by SIGINT" TERM:-15:"terminated by SIGTERM"; do
    IFS=: read -r signal status message <<< "$case"
    check_eq "SIG$signal while frame 3 is read: exit" "$status" "$(ZP_HOST_TEST_PAUSE="$slow_frame" \
        interrupt_at_pipe frame3 "$signal" "$zp_host" run shot.zps --do analyse.txt --plugin "$plugin")"
    check_eq "SIG$signal while frame 3 is read: errors" "zp_host: $message" "$(cat err.log)"
    check_same "SIG$signal while frame 3 is read: the analysis file" clip.precalc previous.precalc
    check_none "SIG$signal while frame 3 is read: temporary files" "./*.partial"
    check_lacks "SIG$signal while frame 3 is read: output" out.log "KeyboardInterrupt"
done

# Ctrl-C before the embedded Python started, here while the actions file is slow to read: the first
# script, which the tracker runs as the script loads, stops with the interrupt, and that is all the run
# says and reports.
mkfifo actions.fifo
check_eq "Ctrl-C before Python started: exit" -2 "$(interrupt_at_pipe actions.fifo INT "$zp_host" run shot.zps \
    --do actions.fifo --plugin "$plugin" --report report.json)"
check_eq "Ctrl-C before Python started: errors" "zp_host: interrupted by SIGINT" "$(cat err.log)"
check_lacks "Ctrl-C before Python started: output and report" out.log report.json "KeyboardInterrupt"
check_report "Ctrl-C before Python started" False "interrupted by SIGINT"
check_eq "Ctrl-C before Python started: the report's log" "[]" \
    "$("$python" -c "import json, sys; print(json.load(open('report.json'))['log'])")"

# The demo's temporary folder goes too, when the signal comes before any of its actions ran: here
# while it loads a plug-in module from a slow drive.
mkdir tmp
mkfifo slow_module.so
check_eq "SIGTERM while the demo loads its module: exit" -15 "$(TMPDIR="$work/tmp" interrupt_at_pipe \
    slow_module.so TERM "$zp_host" demo track-cube --frames 3 --size 64x48 --plugin "$work/slow_module.so")"
check_eq "SIGTERM while the demo loads its module: errors" "zp_host: terminated by SIGTERM" "$(cat err.log)"
check_eq "SIGTERM while the demo loads its module: what it left in TMPDIR" "" "$(ls -A tmp)"

# The demo folders that killed demos left are removed by the next demo; a living demo's stays, and so
# does any other folder. The kernel hands out process ids below pid_max: no process has that one,
# while the id of one that ended may be taken again at any time, by any thread.
dead=$(< /proc/sys/kernel/pid_max)
if kill -0 "$dead" 2> /dev/null; then fail "a process id that no process has" "none at $dead" "one"; fi
mkdir -p "tmp/zp_demo_$dead-1-0" "tmp/zp_demo_face_data_$dead-1-0" "tmp/zp_demo_$$-1-0" \
    "tmp/zp_demo_${dead}x-1-0"
echo partial > "tmp/zp_demo_$dead-1-0/clip.precalc.$dead-1-0.partial"
check_eq "Ctrl-C while the demo loads its module: exit" -2 "$(TMPDIR="$work/tmp" interrupt_at_pipe slow_module.so \
    INT "$zp_host" demo track-cube --frames 3 --size 64x48 --plugin "$work/slow_module.so")"
# Both lists in one order: names sort a character at a time, so whether the folders of the id no
# process has come before this shell's depends on the shell's own id ("zp_demo_32768x" comes before
# "zp_demo_4000", after "zp_demo_3000").
check_eq "the demo folders after a demo cleaned those of runs gone" \
    "$(printf '%s\n' "zp_demo_$$-1-0" "zp_demo_${dead}x-1-0" "zp_demo_face_data_$dead-1-0" | LC_ALL=C sort)" \
    "$(ls tmp | LC_ALL=C sort)"
rm -r tmp/*

# The geometry of five frames, whose third is slow to make.
cat > geo.zps <<'SCRIPT'
#! zp_host script 1
WaitingGeoProbe {
 name Wait1
 wait_at 3
 wait_for slow
}
SCRIPT
mkfifo slow
echo "geometry Wait1 1-2 all.obj" > export_two.txt
echo "geometry Wait1 1-5 all.obj" > export_all.txt
echo "geometry Wait1 1-5 frames/wait.####.obj" > export_frames.txt
"$zp_host" run geo.zps --do export_two.txt --plugin "$probe" --report report.json > /dev/null
cp all.obj before.obj
check_report "an export of two frames" True

# An interrupt stops an export at its next frame, and so does a hangup (the terminal or the ssh session
# closed). One file for all frames is not written: the file there before stays, and nothing beside it.
# A file a frame keeps the frames done before, each whole. The report says the run was stopped, not
# what an earlier run did.
for case in INT:-2:"interrupted by SIGINT" TERM:-15:"terminated by SIGTERM" HUP:-1:"terminated by SIGHUP"; do
    IFS=: read -r signal status message <<< "$case"
    check_eq "SIG$signal in an export to one file: exit" "$status" "$(interrupt_at_pipe slow "$signal" "$zp_host" \
        run geo.zps --do export_all.txt --plugin "$probe" --report report.json)"
    check_eq "SIG$signal in an export to one file: errors" "zp_host: $message" "$(cat err.log)"
    check_same "SIG$signal in an export to one file: the file" all.obj before.obj
    check_none "SIG$signal in an export to one file: temporary files" "./*.partial"
    check_report "SIG$signal in an export to one file" False "$message"
    rm -rf frames
    check_eq "SIG$signal in an export to a file a frame: exit" "$status" "$(interrupt_at_pipe slow "$signal" \
        "$zp_host" run geo.zps --do export_frames.txt --plugin "$probe")"
    check_eq "SIG$signal in an export to a file a frame: the files" "$(printf '%s\n' wait.0001.obj wait.0002.obj)" \
        "$(ls -A frames)"
    check_eq "SIG$signal in an export to a file a frame: the last file" \
        "$(printf 'o Wait1_f2_0\nv 2 0 0\nv 3 0 0\nv 2 1 0\nf 1 2 3')" "$(cat frames/wait.0002.obj)"
done

# A second signal ends the run at once, and takes the export's temporary file with it.
check_eq "SIGINT then SIGTERM in an export: exit" -15 "$(interrupt_at_pipe slow INT+TERM "$zp_host" run geo.zps \
    --do export_all.txt --plugin "$probe")"
check_eq "SIGINT then SIGTERM in an export: errors" "zp_host: terminated by SIGTERM" "$(cat err.log)"
check_same "SIGINT then SIGTERM in an export: the file" all.obj before.obj
check_none "SIGINT then SIGTERM in an export: temporary files" "./*.partial"

# A closing terminal hangs up twice (the shell passes its hangup on, then the kernel sends one): the
# second is no haste, and the run still cleans up and reports.
rm -f report.json
check_eq "two hangups in an export: exit" -1 "$(interrupt_at_pipe slow HUP+HUP "$zp_host" run geo.zps \
    --do export_all.txt --plugin "$probe" --report report.json)"
check_eq "two hangups in an export: errors" "zp_host: terminated by SIGHUP" "$(cat err.log)"
check_same "two hangups in an export: the file" all.obj before.obj
check_none "two hangups in an export: temporary files" "./*.partial"
check_report "two hangups in an export" False "terminated by SIGHUP"

# A run killed outright leaves its temporary file; the next export to the file removes it.
check_eq "SIGKILL in an export: exit" -9 "$(interrupt_at_pipe slow KILL "$zp_host" run geo.zps \
    --do export_all.txt --plugin "$probe")"
check_some "the killed export's temporary file" "all.obj.*.partial"
"$zp_host" run geo.zps --do export_two.txt --plugin "$probe" > /dev/null
check_none "temporary files after the next export" "./*.partial"
# So does the next export of a file a frame for its frames' files, and only for those of runs gone.
mkdir -p frames
touch "frames/wait.0004.obj.$dead-1-0.partial" "frames/wait.0005.obj.$$-1-0.partial" \
    "frames/other.obj.$dead-1-0.partial"
echo "geometry Wait1 4-5 frames/wait.####.obj" > export_late.txt
"$zp_host" run geo.zps --do export_late.txt --plugin "$probe" > /dev/null
check_eq "temporary files after the next export of a file a frame" \
    "$(printf './%s\n' "other.obj.$dead-1-0.partial" "wait.0005.obj.$$-1-0.partial")" \
    "$(cd frames && ls ./*.partial)"

# Ctrl-C on a shell's loop of runs stops the loop, not only the run.
cat > loop.sh <<'LOOP'
for run in 1 2; do
    "$@"
    echo "run $run ended with $?" >> loop.log
done
LOOP
check_eq "Ctrl-C on a loop of runs: exit" -2 "$(interrupt_at_pipe slow group:INT bash loop.sh "$zp_host" run \
    geo.zps --do export_all.txt --plugin "$probe")"
check_absent "Ctrl-C on a loop of runs: the loop's log" loop.log
check_eq "Ctrl-C on a loop of runs: errors" "zp_host: interrupted by SIGINT" "$(cat err.log)"

# A run started with SIGINT ignored, as a shell without job control starts a background job, keeps it
# ignored and runs to its end; so does one started under nohup, for a hangup.
rm all.obj
check_eq "Ctrl-C with SIGINT ignored: exit" 0 "$(interrupt_at_pipe slow INT bash -c 'trap "" INT; exec "$@"' bash \
    "$zp_host" run geo.zps --do export_all.txt --plugin "$probe")"
check_eq "Ctrl-C with SIGINT ignored: frames exported" 5 "$(grep -c '^o Wait1_f' all.obj)"
rm all.obj
check_eq "a hangup under nohup: exit" 0 "$(interrupt_at_pipe slow HUP nohup "$zp_host" run geo.zps \
    --do export_all.txt --plugin "$probe")"
check_eq "a hangup under nohup: frames exported" 5 "$(grep -c '^o Wait1_f' all.obj)"

# An output closed under the run, "zp_host run ... | head -1", ends it as it ends any program in a
# pipeline, by SIGPIPE, once it has cleaned up; the run's script starts the embedded Python first,
# which ignores SIGPIPE itself. Whether the export was written or the file before stays depends on
# where the next line is written; no temporary stays either way.
cat > geo_py.zps <<'SCRIPT'
#! zp_host script 1
KnobProbe {
 name Probe1
}
WaitingGeoProbe {
 name Wait1
 wait_at 3
 wait_for slow
}
SCRIPT
printf 'press Probe1.py_button\ngeometry Wait1 1-5 all.obj\n' > python_export.txt
check_eq "an output closed under the run: exit" -13 "$(output_closed_at_pipe slow "$zp_host" run geo_py.zps \
    --do python_export.txt --plugin "$probe" --report report.json)"
check_eq "an output closed under the run: what head read" "[1] press Probe1.py_button" "$(cat out.log)"
check_eq "an output closed under the run: errors" "" "$(cat err.log)"
check_none "an output closed under the run: temporary files" "./*.partial"
check_report "an output closed under the run" False "terminated by SIGPIPE"
# With SIGPIPE ignored from the start, the failed write ends the run with a failure that names it: the
# report says so, and the script is not saved.
check_eq "an output closed with SIGPIPE ignored: exit" 1 "$(output_closed_at_pipe slow \
    bash -c 'trap "" PIPE; exec "$@"' bash "$zp_host" run geo_py.zps --do python_export.txt --plugin "$probe" \
    --report report.json --save saved.zps)"
check_eq "an output closed with SIGPIPE ignored: errors" "zp_host: cannot write the standard output: Broken pipe" \
    "$(cat err.log)"
check_none "an output closed with SIGPIPE ignored: temporary files" "./*.partial"
check_absent "an output closed with SIGPIPE ignored: the saved script" saved.zps
check_report "an output closed with SIGPIPE ignored" False "cannot write the standard output"

echo "zp_host interrupts: ok"
