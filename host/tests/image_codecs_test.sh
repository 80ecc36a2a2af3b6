#!/usr/bin/env bash
# The image codecs as the programs load them: through the project's module alone, found by the
# loader's rules; a run that will read or write an image and cannot load them is refused before its
# work, in the loader's words.
# image_codecs_test.sh ZP_HOST ZP_TRACK_DEMO CODECS_MODULE NOT_A_CODECS_MODULE OTHER_BUILD_CODECS_MODULE
set -euo pipefail
zp_host=$1
track_demo=$2
module=$3
other_module=$4
other_build=$5
source "$(dirname "$0")/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The programs do not link OpenCV's codecs, which bring a hundred libraries to every start; the module
# does, and sits where the run path of the programs that load it leads.
session=$(dirname "$zp_host")/libzp_host_session.so
for program in "$zp_host" "$session" "$track_demo"; do
    check_eq "the codecs $(basename "$program") links" "" "$(readelf -d "$program" | grep -E "NEEDED.*imgcodecs" || true)"
done
readelf -d "$module" | grep -Eq "NEEDED.*libopencv_imgcodecs" || fail "the codecs the module links" \
    "libopencv_imgcodecs" "$(readelf -d "$module" | grep NEEDED)"
for program in "$session" "$track_demo"; do
    runpath=$(readelf -d "$program" | sed -n 's/^.*(RUNPATH).*\[\(.*\)\]$/\1/p')
    [[ ":$runpath:" == *":$(dirname "$module"):"* ]] ||
        fail "the run path of $(basename "$program")" "one naming $(dirname "$module")" "$runpath"
done

cat > reads.zps <<'SCRIPT'
#! zp_host script 1
Root {
 format {96 72 0 0 96 72 1}
 first_frame 1
 last_frame 3
 frame 1
}
ReadImages {
 name Plate
 file frames/plate.####.png
 first 1
 last 3
}
SCRIPT
cat > plain.zps <<'SCRIPT'
#! zp_host script 1
Root {
 format {96 72 0 0 96 72 1}
 first_frame 1
 last_frame 3
 frame 1
}
Camera {
 name Camera1
}
SCRIPT
echo "frame 2" > frame.txt
printf 'view Camera1 2d 64 48\nsnapshot shot.png\n' > snapshot.txt

# Where the loader finds another file of the module's name first (LD_LIBRARY_PATH): one too short to be
# a library, a library without the module's entry point, and the module of another build.
mkdir short other later
: > short/libzp_image_codecs.so
cp "$other_module" other/libzp_image_codecs.so
cp "$other_build" later/libzp_image_codecs.so
# runs WHAT COMMAND...: refused with exit status 1 and the one line $said, before any work, where the
# loader finds the module of $kind.
runs() {
    local what="$1 ($kind)" status=0
    shift
    env LD_LIBRARY_PATH="$work/$kind" "$@" > out.log 2> err.log || status=$?
    check_eq "$what: exit status" 1 "$status"
    check_eq "$what: standard output" "" "$(cat out.log)"
    check_eq "$what: standard error" "$said" "$(cat err.log)"
}
for kind in short other later; do
    case "$kind" in
        short) why="$work/short/libzp_image_codecs.so: file too short" ;;
        other) why="$work/other/libzp_image_codecs.so: undefined symbol: zp_image_codecs_table" ;;
        later) why="$work/later/libzp_image_codecs.so is of another build (table version 2, string ABI 1; this \
program's: 1, 1)" ;;
    esac
    cannot="cannot load OpenCV's image codecs: $why"
    said="zp_track_demo: $cannot"
    runs "zp_track_demo --out" "$track_demo" --frames 3 --out out
    check_absent "the --out folder of a refused zp_track_demo ($kind)" out
    # Every run that refuses takes the same way there: one kind of failure shows it for each.
    [[ "$kind" == short ]] || continue
    said="zp_host demo: $cannot"
    runs "demo track-cube --out" "$zp_host" demo track-cube --frames 3 --size 160x120 --out out
    check_absent "the --out folder of a refused demo ($kind)" out
    runs "demo head-builder" "$zp_host" demo head-builder --frames 3 --size 64x48
    said="zp_host: $cannot"
    runs "run of a script reading images" "$zp_host" run reads.zps --do frame.txt
    runs "run taking a snapshot" "$zp_host" run plain.zps --do snapshot.txt
    check_absent "the snapshot of a refused run ($kind)" shot.png
done

# A run that touches no image file needs no codecs.
LD_LIBRARY_PATH="$work/short" "$zp_host" run plain.zps --do frame.txt > out.log
check_has "a run without images, codecs or none" out.log "frame 2"
echo "image codecs: ok"
