#!/usr/bin/env bash
# The command the head builder's demo prints for loading its saved script runs as printed, from another
# folder, without zp_host on the PATH and without the data folder set: demo_load_command_test.sh DEMO_OUTPUT
set -euo pipefail
source "$(dirname "$0")/../../host/tests/checks.sh"
command=$(sed -n '/reads its head model from/{n;p;}' "$1")
[[ -n "$command" ]] || fail "the demo's load command" "a line after \"reads its head model from\" in $1" \
    "$(head -c 2000 "$1")"
cd /
status=0
env -u ZANTROPE_DATA_PATH PATH=/usr/bin:/bin bash -c "$command" || status=$?
check_eq "the exit of the demo's load command (its output above), run from /: $command" 0 "$status"
