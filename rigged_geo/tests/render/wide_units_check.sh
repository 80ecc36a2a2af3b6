#!/usr/bin/env bash
# Keeps the code built for AVX2 away from plain callers: in the objects of the *_wide units, no function that
# the linker may keep for the whole program (a weak or unique symbol: a template, an inline function, an
# implicit member) holds a VEX-encoded instruction, which a processor without AVX cannot run. The linker keeps
# one copy of such a function, whichever object it meets first, so that a wide unit's copy may serve every
# caller. Nor does a unit's static initialisation, which runs on every processor. The units' own functions,
# reached only where the processor has AVX2, are neither; seeing their instructions shows that the scan reads
# the objects at all.
#
# wide_units_check.sh NM OBJDUMP OBJECT...
set -uo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 NM OBJDUMP OBJECT..." >&2
    exit 2
fi
nm_tool=$1
objdump_tool=$2
shift 2

# Prints, for each function of an object whose disassembly holds a VEX-encoded instruction (its mnemonic starts
# with v: vmovss, vbroadcastss, vzeroupper...), whether any caller may run it ("shared") or only the unit's own
# ("own"), its mangled name and the first such instruction. The weak functions' names come first on the input,
# one a line, ended by an empty line.
vex_functions() {
    { "$nm_tool" --defined-only "$1" | awk '$2 == "W" || $2 == "V" || $2 == "u" { print $3 }' && echo &&
        "$objdump_tool" -d --no-show-raw-insn "$1"; } | awk '
        !listed { if ($0 == "") listed = 1; else weak[$0] = 1; next }
        /^[0-9a-f]+ <.*>:$/ { name = $2; sub(/^</, "", name); sub(/>:$/, "", name); next }
        /^ *[0-9a-f]+:\t/ {
            split($0, field, "\t")
            if (name != "" && !(name in seen) && field[2] ~ /^v[a-z0-9]+/) {
                seen[name] = 1
                shared = (name in weak) || (name ~ /^_GLOBAL__(sub_)?I_|__static_initialization_and_destruction/)
                print (shared ? "shared" : "own") "\t" name "\t" field[2]
            }
        }'
}

failed=0
wide_seen=0
for object in "$@"; do
    if [ ! -f "$object" ]; then
        echo "$object: no such object" >&2
        exit 2
    fi
    listing=$(vex_functions "$object") || exit 2
    if [ -n "$listing" ]; then
        wide_seen=1
    fi
    while IFS=$'\t' read -r kind name instruction; do
        if [ "$kind" = shared ]; then
            echo "$(basename "$object"): $(c++filt -- "$name") holds $instruction" >&2
            failed=1
        fi
    done <<<"$listing"
done

if [ "$wide_seen" -eq 0 ]; then
    echo "no VEX-encoded instruction in any object: the scan sees nothing of the wide units" >&2
    exit 1
fi
if [ "$failed" -ne 0 ]; then
    echo "functions that any caller may be handed are built for AVX2" >&2
    exit 1
fi
echo "no shared function of $# objects holds a VEX-encoded instruction"
