#!/usr/bin/env bash
# scripts/demo.sh takes a relative path on its command line from the caller's folder, although it
# works from the repository's: demo_script_paths_test.sh REPO
#
# The script runs from a copy of itself in a tree of stand-ins for what it installs, builds and runs,
# each of which writes down its folder and its arguments.
set -euo pipefail
repo=$1
source "$(dirname "$0")/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build/release/bin" "$work/stand-ins" "$work/caller/sub"
cp "$repo/scripts/demo.sh" "$tree/scripts/demo.sh"
stand_in() {
    cat > "$1" <<EOF
#!/usr/bin/env bash
printf '%s\n' "\$PWD" "\$@" > "$work/$2.args"
EOF
    chmod +x "$1"
}
stand_in "$tree/scripts/install_deps.sh" install_deps
stand_in "$work/stand-ins/cmake" cmake
stand_in "$tree/build/release/bin/zp_host" zp_host
stand_in "$tree/build/release/bin/zp_track_demo" zp_track_demo

# expect PROGRAM WANTED ARGS...: demo.sh ARGS..., run from caller/sub, runs PROGRAM with the arguments
# WANTED (one a line, after the words demo.sh puts first).
expect() {
    local program=$1 wanted=$2
    shift 2
    rm -f "$work/$program.args"
    local status=0
    (cd "$work/caller/sub" && PATH="$work/stand-ins:$PATH" "$tree/scripts/demo.sh" "$@") > "$work/out.log" 2>&1 ||
        status=$?
    check_eq "demo.sh $*: exit (output: $(head -c 2000 "$work/out.log"))" 0 "$status"
    local got
    got=$(cat "$work/$program.args" 2>/dev/null) || true
    [[ "$got" == *"$wanted" ]] || fail "demo.sh $*: the folder and arguments it ran $program with" \
        "lines ending with: $wanted" "$got"
}

here="$work/caller/sub"
expect zp_host "$(printf '%s\n' --out "$here/results")" --out results
expect zp_host "$(printf '%s\n' --frames 5 --out "$here/../up dir" --size 64x48)" track-cube --frames 5 --out "../up dir" --size 64x48
expect zp_host "$(printf '%s\n' --out "$here/-x")" head-builder --out -x
expect zp_host "$(printf '%s\n' --out /abs/results)" --out /abs/results
expect zp_track_demo "$(printf '%s\n' --out "$here/results" --frames 5)" engine --out results --frames 5
expect zp_host "$(printf '%s\n' --frames 4)" --frames 4

echo "demo.sh paths: all passed"
