#!/usr/bin/env bash
# Runs the built zp_host on a script and actions written here, as a user would from a shell:
# zp_host_end_to_end.sh ZP_HOST PROBE_MODULE PYTHON
set -euo pipefail
zp_host=$1
probe_module=$2
python=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > shot.zps <<'SCRIPT'
#! zp_host script 1
Root {
 format {320 240 0 0 320 240 1}
 first_frame 1
 last_frame 20
 frame 1
}
Camera {
 name Camera1
 focal 30.72
}
KnobProbe {
 name KnobProbe1
}
SCRIPT

cat > do.txt <<'ACTIONS'
# edits, one of them undone
frame 5
set Camera1.focal 35
set Camera1.translate.z 2 @10   # keyed at 10
set KnobProbe1.integer 11
undo
press KnobProbe1.ask
print Camera1.translate.z 9-10
view Camera1 3d 64 48
key v
snapshot out/camera.png
ACTIONS

# The module comes through the environment here; the in-process tests pass --plugin.
ZP_PLUGIN_PATH="$probe_module" "$zp_host" run shot.zps --do do.txt --answer yes --save out/result.zps \
    --report out/report.json > run.log
grep -q "^\[8\] print Camera1.translate.z 9-10$" run.log
grep -q "Camera1.translate.z @10 = 2$" run.log
grep -q "^\s*focal 35$" out/result.zps
"$python" -c "import sys; sys.exit(open('out/camera.png', 'rb').read(8) != b'\\x89PNG\\r\\n\\x1a\\n')"
if grep -q "integer" out/result.zps; then exit 1; fi  # back at its default, so not written
"$python" - out/report.json <<'CHECK'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["ok"] is True, r
assert len(r["actions"]) == 10 and all(a["ok"] for a in r["actions"]), r["actions"]
assert r["prints"][0]["values"][1] == {"frame": 10, "text": "2", "numbers": [2]}, r["prints"]
assert any(l["kind"] == "?" and l["text"] == "Replace all keys?" for l in r["log"]), r["log"]
assert r["outputs"] == ["out/camera.png"] and r["unused_answers"] == 0, r
CHECK

# A module named by a file of the current folder is that file, not a name for the loader to search.
cp "$probe_module" probe_here.so
"$zp_host" run shot.zps --plugin probe_here.so > /dev/null
# The same bare name from the environment goes to the loader's search, which does not look here.
status=0
ZP_PLUGIN_PATH=probe_here.so "$zp_host" run shot.zps > /dev/null 2> err.log || status=$?
test "$status" -eq 1
grep -q "cannot load plug-in probe_here.so" err.log
# A folder takes the modules it holds, given either way; without actions the run says what it loaded.
mkdir modules
cp "$probe_module" modules/probe.so
"$zp_host" run shot.zps --plugin modules > load.log
ZP_PLUGIN_PATH="$work/modules" "$zp_host" run shot.zps > load_env.log
grep -qx "loaded shot.zps: 2 nodes, frames 1-20; no actions given (--do ACTIONS plays them)" load.log
cmp load.log load_env.log

# A malformed line fails with its number and a plain exit status, never a crash.
printf 'frame 2\nset Camera1.focal\n' > bad.txt
status=0
ZP_PLUGIN_PATH="$probe_module" "$zp_host" run shot.zps --do bad.txt --save never.zps 2> err.log > /dev/null || status=$?
test "$status" -eq 1
grep -q "bad.txt: line 2: too few words" err.log
test ! -e never.zps

# So does an unanswered question, and a bad command line exits 2.
status=0
ZP_PLUGIN_PATH="$probe_module" "$zp_host" run shot.zps --do do.txt > /dev/null 2> err.log || status=$?
test "$status" -eq 1
grep -q "line 7: unanswered question" err.log
status=0
"$zp_host" run shot.zps --answer perhaps 2> /dev/null || status=$?
test "$status" -eq 2

# Help and a bad command line answer without the session's libraries: the program links none of
# them, and answers even when the session library cannot be found.
if readelf -d "$zp_host" | grep -E "NEEDED.*(python|libGL|libEGL|OSMesa|opencv|DDImage|assimp)"; then
    echo "zp_host links the session's libraries" >&2
    exit 1
fi
mkdir alone
cp "$zp_host" alone/zp_host
alone/zp_host --help | grep -q "^usage: zp_host run SCRIPT"
status=0
alone/zp_host run shot.zps --cancel-at-frame 1e17 2> err.log || status=$?
test "$status" -eq 2
grep -q "is outside -1000000 to 1000000" err.log
status=0
alone/zp_host run shot.zps 2> err.log || status=$?
test "$status" -eq 1
grep -q "cannot load the session library" err.log
echo "zp_host end to end: ok"
