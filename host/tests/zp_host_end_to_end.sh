#!/usr/bin/env bash
# Runs the built zp_host on a script and actions written here, as a user would from a shell:
# zp_host_end_to_end.sh ZP_HOST PROBE_MODULE PYTHON
set -euo pipefail
zp_host=$1
probe_module=$2
python=$3
source "$(dirname "$0")/checks.sh"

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
check_has "the print's line" run.log "^\[8\] print Camera1.translate.z 9-10$"
check_has "the printed value" run.log "Camera1.translate.z @10 = 2$"
check_has "the focal length saved" out/result.zps "^\s*focal 35$"
check_eq "the snapshot's first bytes" "89504e470d0a1a0a" "$(head -c 8 out/camera.png | od -An -tx1 | tr -d ' \n')"
check_lacks "the knob back at its default, not saved" out/result.zps "integer"
"$python" - out/report.json <<'CHECK'
import json, sys
r = json.load(open(sys.argv[1]))
def expect(what, wanted, got):
    if wanted != got:
        sys.exit("FAIL: the report's %s\n  expected: %r\n  got:      %r" % (what, wanted, got))
expect("ok", True, r["ok"])
expect("actions that went well", [True] * 10, [a["ok"] for a in r["actions"]])
expect("second printed value", {"frame": 10, "text": "2", "numbers": [2]}, r["prints"][0]["values"][1])
expect("question asked", True, any(l["kind"] == "?" and l["text"] == "Replace all keys?" for l in r["log"]))
expect("outputs", ["out/camera.png"], r["outputs"])
expect("unused answers", 0, r["unused_answers"])
CHECK

# A module named by a file of the current folder is that file, not a name for the loader to search.
cp "$probe_module" probe_here.so
"$zp_host" run shot.zps --plugin probe_here.so > /dev/null
# The same bare name from the environment goes to the loader's search, which does not look here.
status=0
ZP_PLUGIN_PATH=probe_here.so "$zp_host" run shot.zps > /dev/null 2> err.log || status=$?
check_eq "a bare module name from the environment: exit" 1 "$status"
check_has "a bare module name from the environment: errors" err.log "cannot load plug-in probe_here.so"
# A folder takes the modules it holds, given either way; without actions the run says what it loaded.
mkdir modules
cp "$probe_module" modules/probe.so
"$zp_host" run shot.zps --plugin modules > load.log
ZP_PLUGIN_PATH="$work/modules" "$zp_host" run shot.zps > load_env.log
check_has "a run without actions: output" load.log \
    "^loaded shot\.zps: 2 nodes, frames 1-20; no actions given \(--do ACTIONS plays them\)$"
check_same "a folder of modules from the environment: output" load_env.log load.log

# A malformed line fails with its number and a plain exit status, never a crash.
printf 'frame 2\nset Camera1.focal\n' > bad.txt
status=0
ZP_PLUGIN_PATH="$probe_module" "$zp_host" run shot.zps --do bad.txt --save never.zps 2> err.log > /dev/null || status=$?
check_eq "a malformed action: exit" 1 "$status"
check_has "a malformed action: errors" err.log "bad.txt: line 2: too few words"
check_absent "a malformed action: the saved script" never.zps

# So does an unanswered question, and a bad command line exits 2.
status=0
ZP_PLUGIN_PATH="$probe_module" "$zp_host" run shot.zps --do do.txt > /dev/null 2> err.log || status=$?
check_eq "an unanswered question: exit" 1 "$status"
check_has "an unanswered question: errors" err.log "line 7: unanswered question"
status=0
"$zp_host" run shot.zps --answer perhaps 2> /dev/null || status=$?
check_eq "a bad answer: exit" 2 "$status"

# Help and a bad command line answer without the session's libraries: the program links none of
# them, and answers even when the session library cannot be found.
check_eq "the session's libraries zp_host links" "" \
    "$(readelf -d "$zp_host" | grep -E "NEEDED.*(python|libGL|libEGL|OSMesa|opencv|DDImage|assimp)")"
mkdir alone
cp "$zp_host" alone/zp_host
alone/zp_host --help > help.log
check_has "help without the session library" help.log "^usage: zp_host run SCRIPT"
status=0
alone/zp_host run shot.zps --cancel-at-frame 1e17 2> err.log || status=$?
check_eq "a bad command line without the session library: exit" 2 "$status"
check_has "a bad command line without the session library: errors" err.log "is outside -1000000 to 1000000"
status=0
alone/zp_host run shot.zps 2> err.log || status=$?
check_eq "a run without the session library: exit" 1 "$status"
check_has "a run without the session library: errors" err.log "cannot load the session library"
echo "zp_host end to end: ok"
