#!/usr/bin/env bash
# A --out file that cannot be written fails the demo, naming the file and the system's reason once, and
# what was there stays: demo_out_file_failure_test.sh ZP_HOST PLUGIN_MODULE OUT
set -euo pipefail
source "$(dirname "$0")/../../host/tests/checks.sh"
zp_host=$1
plugin=$2
out=$3
rm -rf "$out"
mkdir -p "$out/last_frame.png"
status=0
"$zp_host" demo track-cube --frames 3 --size 160x120 --plugin "$plugin" --out "$out" > /dev/null 2> "$out.err" ||
    status=$?
[[ $status == 1 ]] || fail "a folder in the way of last_frame.png: exit" 1 "$status"$'\n'"$(head -c 2000 "$out.err")"
said="cannot write \"$out/last_frame.png\": Is a directory"
check_eq "a folder in the way of last_frame.png: lines \"$said\"" 1 "$(grep -cF -- "$said" "$out.err" || true)"
[[ -d "$out/last_frame.png" ]] || fail "the folder in the way of last_frame.png" "a folder" \
    "$(ls -ld "$out/last_frame.png" 2>&1)"
echo "demo --out file failure: ok"
