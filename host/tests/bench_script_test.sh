#!/usr/bin/env bash
# scripts/bench.sh runs the benchmark programs whose name holds its filter, and refuses a filter that
# none holds, naming it and the programs there are, before it builds anything: bench_script_test.sh REPO
#
# The script runs from a copy of itself in a tree of two benchmark sources, with stand-ins for the build
# and the programs, each of which writes down that it ran.
set -euo pipefail
repo=$1
source "$(dirname "$0")/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build/release/bench" "$tree/alpha/bench" "$tree/beta/bench"
cp "$repo/scripts/bench.sh" "$tree/scripts/bench.sh"
touch "$tree/alpha/bench/render_bench.cpp" "$tree/beta/bench/solver_bench.cpp"
stand_in() {
    printf '#!/usr/bin/env bash\necho "%s ran" >> "%s/ran.log"\n' "$1" "$work" > "$tree/$1"
    chmod +x "$tree/$1"
}
stand_in scripts/build.sh
stand_in build/release/bench/solver_bench
stand_in build/release/bench/render_bench

# Each case: the arguments (one word, "-" for none, "a b" for two), the status, a text of the output
# (an extended regular expression; empty: any), and what ran, in order, separated by ";".
cases=(
    "-|0||scripts/build.sh;build/release/bench/render_bench;build/release/bench/solver_bench"
    "solver|0|== solver_bench|scripts/build.sh;build/release/bench/solver_bench"
    "nomatch|2|no benchmark program matches \"nomatch\"; the programs are:|"
    "a b|2|one filter at most, not 2|"
)
for c in "${cases[@]}"; do
    IFS='|' read -r args status text ran <<< "$c"
    read -ra words <<< "$args"
    [[ "$args" == "-" ]] && words=()
    rm -f "$work/ran.log"
    got=0
    "$tree/scripts/bench.sh" "${words[@]}" > "$work/out.log" 2>&1 < /dev/null || got=$?
    check_eq "the status of bench.sh $args" "$status" "$got"
    [[ -z "$text" ]] || check_has "the output of bench.sh $args" "$work/out.log" "$text"
    check_eq "what bench.sh $args ran" "$ran" "$( [[ -f "$work/ran.log" ]] && sed 's/ ran$//' "$work/ran.log" | paste -sd ';' || true)"
done
# A refusal lists the programs there are, so that the user sees what to choose.
"$tree/scripts/bench.sh" nomatch > "$work/out.log" 2>&1 || true
check_has "the programs listed by a refusal" "$work/out.log" "^  render_bench$"
check_has "the programs listed by a refusal" "$work/out.log" "^  solver_bench$"
echo "bench.sh: all passed"
