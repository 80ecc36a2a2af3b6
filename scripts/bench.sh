#!/usr/bin/env bash
# Builds in Release and runs every benchmark program (or those whose name contains $1).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 1 ]; then
    echo "scripts/bench.sh: one filter at most, not $#: usage: scripts/bench.sh [name]" >&2
    exit 2
fi
# Each benchmark program is named after its source, <library>/bench/<name>.cpp, so a filter that matches
# none is refused before anything is installed or built.
shopt -s nullglob
programs=()
for source in */bench/*_bench.cpp; do
    programs+=("$(basename "$source" .cpp)")
done
chosen=()
for name in "${programs[@]}"; do
    case "$name" in *"${1:-}"*) chosen+=("$name") ;; esac
done
if [ ${#chosen[@]} -eq 0 ]; then
    echo "scripts/bench.sh: no benchmark program matches \"${1:-}\"; the programs are:" >&2
    printf '  %s\n' "${programs[@]}" >&2
    exit 2
fi

scripts/build.sh
for name in "${chosen[@]}"; do
    echo "== $name"
    "build/release/bench/$name" --benchmark_counters_tabular=true
done
