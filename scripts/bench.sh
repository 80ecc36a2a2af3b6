#!/usr/bin/env bash
# Builds in Release and runs every benchmark program (or those whose name contains $1).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
for b in build/release/bench/*; do
    [ -x "$b" ] || continue
    case "$(basename "$b")" in *"${1:-}"*) ;; *) continue ;; esac
    echo "== $(basename "$b")"
    "$b" --benchmark_counters_tabular=true
done
