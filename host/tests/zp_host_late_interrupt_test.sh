#!/usr/bin/env bash
# Ctrl-C at the last moments of a run of the built zp_host, and as its embedded Python starts:
# zp_host_late_interrupt_test.sh ZP_HOST PYTHON PROBE_MODULE
#
# The runner pauses at each such point on the named pipe ZP_HOST_TEST_PAUSE names ("POINT:PIPE"): the
# signal comes while the run is known to wait there, whatever the machine's speed.
set -euo pipefail
zp_host=$1
python=$2
probe=$3
source "$(dirname "$0")/checks.sh"
source "$(dirname "$0")/signalled_runs.sh"

# Under the leak checker, its summary of suppressed leaks would follow the one line checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > geo.zps <<'SCRIPT'
#! zp_host script 1
KnobProbe {
 name Probe1
}
WaitingGeoProbe {
 name Wait1
}
SCRIPT
echo "geometry Wait1 1-2 all.obj" > export_two.txt

# Ctrl-C at the last moment of a run, at points the runner pauses at for this test: just before its
# outputs go in place it stops the run, which puts nothing in place and reports the stop; once they
# are in place, as the session tears down and as the process exits, the run has done what it was
# asked and ends 0, its report saying so.
mkfifo pause
for row in placing:-2:False:"interrupted by SIGINT" placed:0:True: exit:0:True:; do
    IFS=: read -r point status ok error <<< "$row"
    echo "an earlier run's" > saved.zps
    echo "{}" > report.json
    check_eq "Ctrl-C at \"$point\": exit" "$status" "$(ZP_HOST_TEST_PAUSE="$point:$work/pause" interrupt_at_pipe \
        pause INT "$zp_host" run geo.zps --do export_two.txt --plugin "$probe" --save saved.zps --report report.json)"
    check_report "Ctrl-C at \"$point\"" "$ok" ${error:+"$error"}
    check_eq "Ctrl-C at \"$point\": errors" "${error:+zp_host: $error}" "$(cat err.log)"
    if [[ $ok == True ]]; then
        check_has "Ctrl-C at \"$point\": the saved script" saved.zps "^WaitingGeoProbe \{$"
    else
        check_eq "Ctrl-C at \"$point\": the saved script" "an earlier run's" "$(cat saved.zps)"
    fi
    check_none "Ctrl-C at \"$point\": temporary files" "./*.partial"
done

# A report that cannot go in place once the saved script did (a folder put in its place while the run
# waits before placing them): the script is put back, and the run fails saying why.
echo "an earlier run's" > saved.zps
rm -f report.json
check_eq "a report that cannot go in place: exit" 1 "$(ZP_HOST_TEST_PAUSE="placing:$work/pause" act_at_pipe pause \
    "mkdir -p report.json/inside" "$zp_host" run geo.zps --do export_two.txt --plugin "$probe" --save saved.zps \
    --report report.json)"
check_eq "a report that cannot go in place: errors" "zp_host: --report: cannot write \"report.json\": Is a directory \
(putting it in place)
zp_host: --save: \"saved.zps\" not saved, as the run failed" "$(cat err.log)"
check_eq "a report that cannot go in place: the saved script" "an earlier run's" "$(cat saved.zps)"
check_none "a report that cannot go in place: temporary files" "./*.partial"
rm -r report.json

# Ctrl-C while the embedded Python starts, once it has set its own handlers and before the session
# took the signals back: it waits for the start to end, then stops the first script as any other
# interrupt does, neither lost nor taken for a failure of the start.
echo "press Probe1.py_button" > python_press.txt
check_eq "Ctrl-C as Python starts: exit" -2 "$(ZP_HOST_TEST_PAUSE="python-start:$work/pause" interrupt_at_pipe \
    pause INT "$zp_host" run geo.zps --do python_press.txt --plugin "$probe" --report report.json)"
check_eq "Ctrl-C as Python starts: errors" "zp_host: interrupted by SIGINT" "$(cat err.log)"
check_report "Ctrl-C as Python starts" False "interrupted by SIGINT"
check_lacks "Ctrl-C as Python starts: output and report" out.log report.json "KeyboardInterrupt"
echo "zp_host late interrupts: ok"
