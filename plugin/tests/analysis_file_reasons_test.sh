#!/usr/bin/env bash
# An analysis file that cannot be written, as a user meets it in zp_host: the node's alert, the run's
# error and its report each say the sentence the user knows, the file and the system's reason, once;
# a folder on the way that does not exist yet is made.
# analysis_file_reasons_test.sh ZP_HOST PLUGIN_MODULE PYTHON
set -euo pipefail
zp_host=$1
plugin=$2
python=$3
tests="$(cd "$(dirname "$0")" && pwd)/../../host/tests"
source "$tests/checks.sh"

# Under the leak checker, its summary of suppressed leaks would follow the lines checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

frames_tool="$tests/textured_frames.py"
work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
cd "$work"

# Three small textured frames, and a script whose tracker analyses them into the file given.
mkdir frames
"$python" "$frames_tool" 3
script() {
    cat > "$1" <<SCRIPT
#! zp_host script 1
Root {
 format {96 72 0 0 96 72 1}
 first_frame 1
 last_frame 3
 frame 1
}
ReadImages {
 name Plate
 file frames/plate.####.ppm
 first 1
 last 3
}
Solidtrail {
 inputs {Plate}
 name Tracker
 analysis_file_name $2
}
SCRIPT
}
echo "press Tracker.analyse" > analyse.txt

# Runs the analysis into the file (the command before zp_host, if any, sets the run up) and checks
# that it failed for the reason, said once in each place, after the sentence the user knows: the advice
# to check the file name where the name is the cause, that is where the file could not be made.
SENTENCE="Failed to save the analysis"
ADVICE="Failed to save the analysis. Please check the file name"
fails_with() {
    local file=$1 reason=$2 sentence=$3
    shift 3
    script shot.zps "$file"
    local status=0
    "$@" "$zp_host" run shot.zps --do analyse.txt --plugin "$plugin" --report report.json > out.log 2> err.log ||
        status=$?
    local alert="$sentence: cannot write \"$file\": $reason"
    local error="line 1: pressing Tracker.analyse ended in an alert: $alert"
    check_eq "analysing into $file: exit and errors" "1: zp_host: $error" "$status: $(cat err.log)"
    # The alert is the run's one line with the reason: no log line says it again.
    check_eq "analysing into $file: lines of the log saying \"$reason\"" 1 "$(grep -c -F -- "$reason" out.log)"
    grep -qxF -- "    [!] $alert" out.log ||
        fail "analysing into $file: the alert in the log" "the line \"    [!] $alert\"" "$(head -c 2000 out.log)"
    "$python" - report.json "$alert" "$error" "$reason" "analysing into $file" <<'CHECK'
import json, sys
report, alert, error, reason, what = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
def expect(part, wanted, got):
    if wanted != got:
        sys.exit("FAIL: %s: the report's %s\n  expected: %r\n  got:      %r" % (what, part, wanted, got))
expect("ok", False, report["ok"])
expect("errors", [error], report["errors"])
expect("alerts", [alert], [entry["text"] for entry in report["log"] if entry["kind"] == "!"])
expect("first action's error", error[len("line 1: "):], report["actions"][0].get("error"))
def strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from strings(item)
    elif isinstance(value, list):
        for item in value:
            yield from strings(item)
expect("count of the reason in all its texts", 3, sum(text.count(reason) for text in strings(report)))
CHECK
}

mkdir folder.precalc
fails_with folder.precalc "Is a directory" "$ADVICE"
[[ -d folder.precalc ]] || fail "the folder in the way of the analysis" "a folder" "$(ls -ld folder.precalc 2>&1)"

# A file size limit, as "ulimit -f" sets it, with SIGXFSZ ignored so that the write fails instead: the
# analysis is larger than the limit, the report and the log are not.
fails_with limited.precalc "File too large" "$SENTENCE" bash -c 'trap "" XFSZ; ulimit -f 8; exec "$@"' bash
check_none "temporaries of an analysis over the file size limit" "./*.partial"
check_absent "an analysis over the file size limit" limited.precalc

# A missing folder is made, as for every output.
script shot.zps made/for/it/clip.precalc
"$zp_host" run shot.zps --do analyse.txt --plugin "$plugin" > /dev/null
check_eq "the first bytes of the analysis in a folder it made" PK "$(head -c 2 made/for/it/clip.precalc)"
size=$(stat -c %s made/for/it/clip.precalc)
((size > 8192)) || fail "the analysis's size, against the limit above" "over 8192 bytes" "$size"

# A folder the user may not write: only without root. As root, the run is another user's, from copies
# of zp_host and the plug-in in a folder that user may enter, wherever the build is.
other=()
if [ "$(id -u)" = 0 ]; then
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups -- true 2> /dev/null; then
        echo "analysis file reasons: write-protected folder skipped: cannot become user 65534"
        exit 77
    fi
    "$tests/copy_for_other_user.sh" "$work/programs" "$zp_host" "$(dirname "$zp_host")/libzp_host_session.so" "$plugin"
    zp_host="$work/programs/$(basename "$zp_host")"
    plugin="$work/programs/$(basename "$plugin")"
    other=(env LD_LIBRARY_PATH="$work/programs" setpriv --reuid=65534 --regid=65534 --clear-groups --)
    chmod 0777 .
fi
mkdir locked
chmod 0555 locked
rm -f report.json
fails_with locked/clip.precalc "Permission denied (making a temporary file in \"$work/locked\")" "$ADVICE" \
    "${other[@]}"
check_eq "what the write-protected folder holds afterwards" "" "$(ls -A locked)"
echo "analysis file reasons: ok"
