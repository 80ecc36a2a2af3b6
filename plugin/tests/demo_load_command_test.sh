#!/usr/bin/env bash
# The command the head builder's demo prints for loading its saved script runs as printed, from another
# folder, without zp_host on the PATH and without the data folder set: demo_load_command_test.sh DEMO_OUTPUT
set -euo pipefail
command=$(sed -n '/reads its head model from/{n;p;}' "$1")
if [[ -z "$command" ]]; then
    echo "no load command in $1" >&2
    exit 1
fi
cd /
env -u ZANTROPE_DATA_PATH PATH=/usr/bin:/bin bash -c "$command"
