#!/usr/bin/env bash
# A demo's CTest entry: the command ends with the status wanted (0 unless --status) and a line of its
# output matches the extended regular expression. CTest's PASS_REGULAR_EXPRESSION alone ignores the
# status, so a demo that printed its PASS line and then failed would pass.
# demo_passes.sh [--status N] [--log FILE] PATTERN COMMAND...
# (--log: a copy of the command's standard output, for the entries that read it)
source "$(dirname "$0")/../../host/tests/checks.sh"
wanted=0
log=/dev/null
while true; do
    case $1 in
    --status) wanted=$2 ;;
    --log) log=$2 ;;
    *) break ;;
    esac
    shift 2
done
pattern=$1
shift
err=$(mktemp)
out=$(mktemp)
trap 'rm -f "$err" "$out"' EXIT
# The output is shown as it comes, for a run that CTest stops on its time limit; the errors after it.
"$@" 2> "$err" | tee "$out" "$log"
status=${PIPESTATUS[0]}
cat "$err" >&2
matched=yes
grep -Eq -- "$pattern" "$out" "$err" || matched=no
if [[ $status != "$wanted" || $matched == no ]]; then
    fail "$*" "exit $wanted and a line matching \"$pattern\"" "exit $status, a line matching: $matched"
fi
