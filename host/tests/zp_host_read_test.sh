#!/usr/bin/env bash
# How the built zp_host reads a script and an actions file that are not what a user writes: a device that
# never ends, a huge file typed by mistake, a pipe that sends nothing:
# zp_host_read_test.sh ZP_HOST PYTHON
set -euo pipefail
zp_host=$1
python=$2
source "$(dirname "$0")/checks.sh"

# Under the leak checker, its summary of suppressed leaks would follow the lines checked here.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# read_run INPUT SIGNAL COMMAND...: runs the command with its output in out.log and err.log, the word
# INPUT in it standing for the input the second word of INPUT names:
#   fifo:none     a named pipe no one writes;
#   fifo:silent   a named pipe whose writer sends nothing and stays;
#   fifo:TEXT     a named pipe whose writer sends the text and stays;
#   pipe:silent   a pipe the command is given, as <(...) gives one, whose writer sends nothing and stays;
#   file:PATH     the file at the path.
# Once the command holds the input open, sends the signal (INT, TERM, or none). Prints the exit status,
# or minus the signal that ended the process, and writes its peak memory in MiB to peak.log. A command
# still running after two minutes, or past 2 GiB, is killed (-9): it would have read on without end.
read_run() {
    local input=$1 signal=$2
    shift 2
    "$python" - "$input" "$signal" "$@" <<'DRIVE'
import errno, os, signal, subprocess, sys, time
(kind, what), name, command = sys.argv[1].split(':', 1), sys.argv[2], sys.argv[3:]
fifo = os.path.abspath('input.fifo')
if kind == 'fifo':
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    path = fifo
pipe = os.pipe() if kind == 'pipe' else None
if kind == 'pipe':
    path = '/dev/fd/%d' % pipe[0]
    pipe_link = 'pipe:[%d]' % os.fstat(pipe[0]).st_ino
if kind == 'file':
    path = what
command = [path if word == 'INPUT' else word for word in command]

def opened(pid):
    # Whether the process holds the input open: the named pipe, or the pipe a second time.
    links = []
    for fd in os.listdir('/proc/%d/fd' % pid):
        try:
            links.append(os.readlink('/proc/%d/fd/%s' % (pid, fd)))
        except OSError:
            pass
    if kind == 'pipe':
        return links.count(pipe_link) >= 2
    return fifo in links

def peak(pid):
    try:
        with open('/proc/%d/status' % pid) as status:
            for line in status:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0

with open('out.log', 'wb') as out, open('err.log', 'wb') as err:
    run = subprocess.Popen(command, stdout=out, stderr=err, pass_fds=[pipe[0]] if pipe else [])
if pipe:
    os.close(pipe[0])
writer, sent = None, name == 'none' or kind == 'file'
deadline = time.monotonic() + 120
status = None
while status is None:
    pid, code, usage = os.wait4(run.pid, os.WNOHANG)
    if pid:
        status = -os.WTERMSIG(code) if os.WIFSIGNALED(code) else os.WEXITSTATUS(code)
        run.returncode = status
        break
    if kind == 'fifo' and what != 'none' and writer is None:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            if what != 'silent':
                os.write(writer, what.encode())
        except OSError as e:
            if e.errno != errno.ENXIO:  # no reader yet
                raise
    if not sent and (writer is not None or opened(run.pid)):
        run.send_signal(getattr(signal, 'SIG' + name))
        sent = True
    if time.monotonic() > deadline or peak(run.pid) > 2048:
        run.kill()
    time.sleep(0.01)
with open('peak.log', 'w') as log:
    log.write(str(usage.ru_maxrss // 1024))
print(status)
DRIVE
}

# check_peak WHAT MIB: the last run's peak memory stayed under the size.
check_peak() {
    local peak
    peak=$(cat peak.log)
    ((peak < $2)) || fail "$1: peak memory" "under $2 MiB" "$peak MiB"
}

cat > shot.zps <<'SCRIPT'
#! zp_host script 1
Root {
 first_frame 1
 last_frame 10
}
SCRIPT
first_line='line 1: not a zp_host script (first line must be "#! zp_host script 1")'

# A file that is no script is refused at its first line, whatever comes after it, and costs little
# memory: a device that never ends, a file far larger than a script typed by mistake (here one of 4 GiB,
# which holds nothing but its first line, and takes no room on the drive), a pipe that sends a first line
# and then nothing, without end.
printf 'PK\003\004 footage\n' > footage.mov
truncate -s 4G footage.mov
for case in file:/dev/zero:/dev/zero file:footage.mov:footage.mov $'fifo:PK footage\n:'"$(pwd -P)/input.fifo"; do
    input=${case%:*}
    check_eq "run $input: exit" 1 "$(read_run "$input" none "$zp_host" run INPUT)"
    check_eq "run $input: errors" "zp_host: ${case##*:}: $first_line" "$(cat err.log)"
    check_peak "run $input" 1024
done

# An actions file, which has no first line of its own, is refused at its first line longer than a line
# may be.
check_eq "--do /dev/zero: exit" 1 "$(read_run file:/dev/zero none "$zp_host" run shot.zps --do INPUT)"
check_eq "--do /dev/zero: errors" \
    "zp_host: /dev/zero: line 1: the line is longer than 64 MiB, the most a line may hold" "$(cat err.log)"
check_peak "--do /dev/zero" 1024

# The first Ctrl-C or SIGTERM stops a read that waits for input: a named pipe that no one writes, or
# whose writer sends nothing, and a pipe from a command that sends nothing (zp_host run <(...)). The run
# ends by the signal, saying so.
for case in "fifo:none TERM -15 terminated by SIGTERM" "fifo:silent INT -2 interrupted by SIGINT" \
    "pipe:silent TERM -15 terminated by SIGTERM"; do
    read -r input signal status message <<< "$case"
    check_eq "run $input, SIG$signal: exit" "$status" "$(read_run "$input" "$signal" "$zp_host" run INPUT)"
    check_eq "run $input, SIG$signal: errors" "zp_host: $message" "$(cat err.log)"
    check_eq "--do $input, SIG$signal: exit" "$status" \
        "$(read_run "$input" "$signal" "$zp_host" run shot.zps --do INPUT)"
    check_eq "--do $input, SIG$signal: errors" "zp_host: $message" "$(cat err.log)"
done

echo "zp_host reads: ok"
