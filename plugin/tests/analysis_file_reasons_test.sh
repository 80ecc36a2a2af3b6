#!/usr/bin/env bash
# An analysis file that cannot be written, as a user meets it in zp_host: the node's alert, the run's
# error and its report each say the sentence the user knows, the file and the system's reason, once;
# a folder on the way that does not exist yet is made.
# analysis_file_reasons_test.sh ZP_HOST PLUGIN_MODULE PYTHON
set -euo pipefail
zp_host=$1
plugin=$2
python=$3

# Under the leak checker, its summary of suppressed leaks would follow the lines checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

frames_tool="$(cd "$(dirname "$0")" && pwd)/../../host/tests/textured_frames.py"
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
# that it failed for the reason, said once in each place.
fails_with() {
    local file=$1 reason=$2
    shift 2
    script shot.zps "$file"
    local status=0
    "$@" "$zp_host" run shot.zps --do analyse.txt --plugin "$plugin" --report report.json > out.log 2> err.log ||
        status=$?
    local alert="Failed to save the analysis. Please check the file name: cannot write \"$file\": $reason"
    local error="line 1: pressing Tracker.analyse ended in an alert: $alert"
    if [[ $status -ne 1 || "$(cat err.log)" != "zp_host: $error" ]]; then
        echo "analysing into $file gave status $status and: $(cat err.log)" >&2
        echo "(wanted 1 and: zp_host: $error)" >&2
        exit 1
    fi
    # The alert is the run's one line with the reason: no log line says it again.
    test "$(grep -c -F "$reason" out.log)" -eq 1
    grep -q -x -F "    [!] $alert" out.log
    "$python" - report.json "$alert" "$error" "$reason" <<'CHECK'
import json, sys
report, alert, error, reason = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4]
assert report["ok"] is False and report["errors"] == [error], report["errors"]
alerts = [entry["text"] for entry in report["log"] if entry["kind"] == "!"]
assert alerts == [alert], alerts
assert report["actions"][0]["error"] == error[len("line 1: "):], report["actions"]
def strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from strings(item)
    elif isinstance(value, list):
        for item in value:
            yield from strings(item)
assert sum(text.count(reason) for text in strings(report)) == 3, report
CHECK
}

mkdir folder.precalc
fails_with folder.precalc "Is a directory"
test -d folder.precalc

# A file size limit, as "ulimit -f" sets it, with SIGXFSZ ignored so that the write fails instead: the
# analysis is larger than the limit, the report and the log are not.
fails_with limited.precalc "File too large" bash -c 'trap "" XFSZ; ulimit -f 8; exec "$@"' bash
if ls ./*.partial > /dev/null 2>&1; then exit 1; fi
test ! -e limited.precalc

# A missing folder is made, as for every output.
script shot.zps made/for/it/clip.precalc
"$zp_host" run shot.zps --do analyse.txt --plugin "$plugin" > /dev/null
head -c 2 made/for/it/clip.precalc | grep -qx PK
test "$(stat -c %s made/for/it/clip.precalc)" -gt 8192  # larger than the limit above

# A folder the user may not write: only without root.
other=()
if [ "$(id -u)" = 0 ]; then
    other=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
    if ! "${other[@]}" test -x "$zp_host" -a -r "$plugin" -a -r frames/plate.0001.ppm 2> /dev/null; then
        echo "analysis file reasons: ok (write-protected folder skipped: another user cannot run zp_host here)"
        exit 0
    fi
    chmod 0777 .
fi
mkdir locked
chmod 0555 locked
rm -f report.json
fails_with locked/clip.precalc "Permission denied (making a temporary file in \"$work/locked\")" "${other[@]}"
test -z "$(ls -A locked)"
echo "analysis file reasons: ok"
