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
source "$(dirname "$0")/signalled_runs.sh"

# Under the leak checker, its summary of suppressed leaks would follow the one line checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir tmp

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
