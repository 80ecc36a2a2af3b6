#!/usr/bin/env bash
# Interrupts of the built zp_host, as a user sends them from a shell while a long action runs:
# zp_host_interrupt_test.sh ZP_HOST PLUGIN_MODULE PYTHON
#
# The action waits on a named pipe standing in for an input that is slow to read: the signal comes
# while the run is known to wait there, whatever the machine's speed, and the pipe is then closed.
set -euo pipefail
zp_host=$1
plugin=$2
python=$3

# Under the leak checker, its summary of suppressed leaks would follow the one line checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Runs the command with its output in out.log and err.log; once it opens the named pipe for reading
# (a writer's open then succeeds), signals it (KILL, INT or TERM), then ends every read of the pipe
# at once (an open and a close for each reader) until the command ends. Prints the exit status, or
# minus the signal that ended the process.
interrupt_at_pipe() {
    local pipe=$1 signal=$2
    shift 2
    "$python" - "$pipe" "$signal" "$@" <<'DRIVE'
import errno, os, signal, subprocess, sys, time
pipe, name, command = sys.argv[1], sys.argv[2], sys.argv[3:]

def writer():
    try:
        return os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno != errno.ENXIO:  # no reader yet
            raise
        return None

with open('out.log', 'wb') as out, open('err.log', 'wb') as err:
    run = subprocess.Popen(command, stdout=out, stderr=err)
    fd = writer()
    while fd is None:
        if run.poll() is not None:
            sys.exit('the run ended before it read ' + pipe)
        time.sleep(0.01)
        fd = writer()
    run.send_signal(getattr(signal, 'SIG' + name))
    while fd is not None or run.poll() is None:
        if fd is not None:
            os.close(fd)
        time.sleep(0.01)
        fd = writer()
    print(run.returncode)
DRIVE
}

# Six small textured frames and a script that analyses them in the object tracker.
mkdir frames
"$python" - <<'FRAMES'
import random
random.seed(7)
w, h = 96, 72
for f in range(1, 7):
    pixels = bytearray()
    for y in range(h):
        for x in range(w):
            v = ((x + 2 * f) // 6 + (y + f) // 6) % 2 * 160 + random.randint(0, 60)
            pixels += bytes([v, v, v])
    with open('frames/plate.%04d.ppm' % f, 'wb') as out:
        out.write(b'P6\n%d %d\n255\n' % (w, h) + bytes(pixels))
FRAMES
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

# Frame 3 becomes slow to read.
mv frames/plate.0003.ppm plate.0003.ppm
mkfifo frames/plate.0003.ppm

# A run killed outright leaves its partial analysis file; the next analysis of the file removes it.
test "$(interrupt_at_pipe frames/plate.0003.ppm KILL "$zp_host" run shot.zps --do analyse.txt --plugin "$plugin")" = -9
ls clip.precalc.*.partial > /dev/null

# Ctrl-C and a polite kill stop the analysis through the host's cancel: the previous analysis stays
# as it was, nothing of the run is left, and the exit status and one line say why.
for case in INT:130:"interrupted by SIGINT" TERM:143:"terminated by SIGTERM"; do
    IFS=: read -r signal status message <<< "$case"
    test "$(interrupt_at_pipe frames/plate.0003.ppm "$signal" "$zp_host" run shot.zps --do analyse.txt \
        --plugin "$plugin")" = "$status"
    test "$(cat err.log)" = "zp_host: $message"
    cmp clip.precalc previous.precalc
    if ls ./*.partial > /dev/null 2>&1; then exit 1; fi
    if grep -q "KeyboardInterrupt" out.log; then exit 1; fi
done

# The demo's temporary folder goes too, when the signal comes before any of its actions ran: here
# while it loads a plug-in module from a slow drive.
mkdir tmp
mkfifo slow_module.so
test "$(TMPDIR="$work/tmp" interrupt_at_pipe slow_module.so TERM "$zp_host" demo track-cube --frames 3 \
    --size 64x48 --plugin "$work/slow_module.so")" = 143
test "$(cat err.log)" = "zp_host: terminated by SIGTERM"
test -z "$(ls -A tmp)"
echo "zp_host interrupts: ok"
