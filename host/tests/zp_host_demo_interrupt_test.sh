#!/usr/bin/env bash
# Ctrl-C in each step of the track-cube demo, as a user presses it while the demo runs:
# zp_host_demo_interrupt_test.sh ZP_HOST PLUGIN_MODULE PYTHON
#
# The demo's output goes through a named pipe; the signal comes as soon as the line that starts the
# step is read, so that it lands inside the step (for the analysis, inside the work on the first
# frame), whatever the machine's speed. What is checked is how the run ends, not when: by the signal,
# with one line saying so, and without leaving its temporary folder behind.
set -euo pipefail
zp_host=$1
plugin=$2
python=$3
source "$(dirname "$0")/checks.sh"

# Under the leak checker, its summary of suppressed leaks would follow the one line checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir tmp
mkfifo out.pipe

# Runs the command with its output read from out.pipe into out.log and its errors in err.log; once a
# line starting with the words comes, sends SIGINT, then reads the rest. Prints the exit status, or
# minus the signal that ended the process.
interrupt_at_line() {
    local words=$1
    shift
    "$python" - "$words" "$@" <<'DRIVE'
import os, signal, subprocess, sys
words, command = sys.argv[1], sys.argv[2:]
reader = os.open('out.pipe', os.O_RDONLY | os.O_NONBLOCK)
os.set_blocking(reader, True)
with open('out.pipe', 'wb') as writer, open('err.log', 'wb') as err:
    run = subprocess.Popen(command, stdout=writer, stderr=err)
sent = False
with os.fdopen(reader, 'rb') as pipe, open('out.log', 'wb') as log:
    for line in iter(pipe.readline, b''):  # to the end of the run's output
        log.write(line)
        if not sent and line.decode().split('] ', 1)[-1].startswith(words):
            run.send_signal(signal.SIGINT)
            sent = True
run.wait()
if not sent:
    sys.exit('the run never began "%s"' % words)
print(run.returncode)
DRIVE
}

# Each step at a small size, then the analysis at a size whose one frame takes several stages (the
# plate's drawing, its preparation, the flow and the detection), each of which the interrupt may meet.
for row in "Analysing the clip:320x240" "Posing frame 1:320x240" "Tracking to the end:320x240" \
    "Posing frame 3:320x240" "Refining:320x240" "Analysing the clip:1280x960"; do
    step=${row%:*}
    size=${row##*:}
    status=$(TMPDIR="$work/tmp" interrupt_at_line "$step" "$zp_host" demo track-cube --frames 3 --size "$size" \
        --plugin "$plugin") || { cat out.log err.log; exit 1; }
    if [[ "$status" != -2 || "$(cat err.log)" != "zp_host: interrupted by SIGINT" ]]; then
        cat out.log
        fail "Ctrl-C at \"$step\" ($size): exit and errors" "-2 and zp_host: interrupted by SIGINT" \
            "$status and $(cat err.log)"
    fi
    check_eq "Ctrl-C at \"$step\" ($size): what it left in TMPDIR" "" "$(ls -A tmp)"
done
echo "zp_host demo interrupts: ok"
