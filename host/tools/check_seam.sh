#!/usr/bin/env bash
# Keeps plug-in code portable to the real host kit: under plugin/ no file includes the headless
# harness or the stand-in's internals, and only the porting seam (plugin/cn/host_compat.*) uses a
# kit name that no host documentation confirms (host/ndk/UNCONFIRMED.txt). Tests under
# plugin/tests/ drive the harness and are exempt; so are benchmarks under plugin/bench/ from the
# include rule, as they draw in the harness's GL context.
set -uo pipefail
root="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
src="$root/plugin"
list="$root/host/ndk/UNCONFIRMED.txt"
[ -d "$src" ] || exit 0
status=0

files=$(find "$src" \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -not -path "$src/tests/*" | sort)
[ -n "$files" ] || exit 0

plugin_files=$(echo "$files" | grep -v "^$src/bench/")
if [ -n "$plugin_files" ] && grep -nE '#include *[<"](hostsim|kit)/' $plugin_files; then
    echo "plug-in code includes the harness or the stand-in's internals" >&2
    status=1
fi

seam_free=$(echo "$files" | grep -v "^$src/cn/host_compat\.")
while read -r name _; do
    case "$name" in ''|'#'*|'~'*) continue ;; esac
    word="${name##*::}"
    if [ -n "$seam_free" ] && grep -nwF -- "$word" $seam_free; then
        echo "unconfirmed kit name '$name' used outside plugin/cn/host_compat" >&2
        status=1
    fi
done < "$list"
exit $status
