#!/usr/bin/env bash
# Keeps plug-in code portable to the real host kit: under plugin/ no file includes the headless
# harness or the stand-in's internals; only the porting seam (plugin/cn/host_compat.*) uses a kit
# name that no host documentation confirms (host/ndk/UNCONFIRMED.txt); and only the seam names a
# host number (an integer constant whose name speaks of the host's events, keys, modifiers, buttons,
# handles, cursors, viewer, toolbars, knob flags or kinds, geometry groups or rebuild bits). Tests
# under plugin/tests/ drive the harness and are exempt; so are benchmarks under plugin/bench/ from
# the include rule, as they draw in the harness's GL context.
#
# check_seam.sh [ROOT]    checks the tree at ROOT (default: this repository)
# check_seam.sh --self-test   checks that a planted host number outside the seam is caught
set -uo pipefail

# An integral constant defined from a literal (a constexpr or const variable, a #define or an
# enumerator) whose upper-case name holds a word of the host's vocabulary.
HOST_WORDS='EVENTS?|KEYS?|MODIFIERS?|BUTTONS?|STATES?|HANDLES?|CURSORS?|VIEWER|VIEWABLE|TOOLBAR|FLAGS?|GROUPS?|KNOB_TYPE|REBUILD|CHANNELS?|ATTRIB'
NAME="([A-Z0-9]+_)*($HOST_WORDS)(_[A-Z0-9]+)*"
LITERAL='(0[xX][0-9a-fA-F]+|[0-9]+)[uUlL]*'
HOST_NUMBER="(const|constexpr)[^=;()]*[^A-Za-z0-9_]$NAME *= *$LITERAL *;|#define +$NAME +$LITERAL( |$)|^ *$NAME *= *$LITERAL *,? *(//.*)?$"

if [ "${1:-}" = "--self-test" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    mkdir -p "$tmp/plugin/cn" "$tmp/plugin/tests" "$tmp/host/ndk"
    : >"$tmp/host/ndk/UNCONFIRMED.txt"
    printf 'constexpr int VIEWER_EVENT_KEY_PRESS = 10;\n' >"$tmp/plugin/cn/host_compat.h"
    printf 'constexpr int FRAMES = 10;\nconstexpr int COL_R_X_IDX = 1;\n' >"$tmp/plugin/clean.cpp"
    printf 'constexpr int KEY_CODE = 16777216;\n' >"$tmp/plugin/tests/exempt_test.cpp"
    "$0" "$tmp" >/dev/null 2>&1 || { echo "self-test: a clean tree is refused" >&2; exit 1; }
    planted=(
        'constexpr int KEY_PRESS_EVENT = 10;'
        '    static constexpr unsigned int MAX_UNMODIFIED_STATE = 0x1FFFFFF;'
        'const int TOOLBAR_POSITION = 16;'
        '#define VIEWER_HANDLE_CONTEXT 20'
        'constexpr unsigned ALL_GEOMETRY_GROUPS = 0x3Fu;'
        '    XY_KNOB_TYPE = 12,'
    )
    for line in "${planted[@]}"; do
        printf '%s\n' "$line" >"$tmp/plugin/planted.cpp"
        if "$0" "$tmp" >/dev/null 2>&1; then
            echo "self-test: not caught: $line" >&2
            exit 1
        fi
    done
    exit 0
fi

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

if [ -n "$seam_free" ] && grep -nE "$HOST_NUMBER" $seam_free; then
    echo "host numbers defined outside plugin/cn/host_compat: name them there" >&2
    status=1
fi
exit $status
