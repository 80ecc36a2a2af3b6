# Runs of zp_host that a test signals at a point, and the checks of their reports, sourced by the
# tests after they set python to the Python interpreter and moved into their working folder.

# Runs the command with its output in out.log and err.log; once it opens the named pipe for reading
# (a writer's open then succeeds), does what the second word says, then ends every read of the pipe
# at once (an open and a close for each reader) until the command ends. Prints the exit status, or
# minus the signal that ended the process. The second word is a signal (KILL, INT or TERM; INT+TERM
# sends both, one after the other; group:INT sends it to the command's process group, as the
# terminal's Ctrl-C does to a shell and the program it runs), or run:ACTION, a shell command (a change
# the run meets when it goes on).
at_pipe() {
    local pipe=$1 what=$2
    shift 2
    "$python" - "$pipe" "$what" "$@" <<'DRIVE'
import errno, os, signal, subprocess, sys, time
pipe, what, command = sys.argv[1], sys.argv[2], sys.argv[3:]
group = what.startswith('group:')

def writer():
    try:
        return os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno != errno.ENXIO:  # no reader yet
            raise
        return None

with open('out.log', 'wb') as out, open('err.log', 'wb') as err:
    run = subprocess.Popen(command, stdout=out, stderr=err, start_new_session=group)
    fd = writer()
    while fd is None:
        if run.poll() is not None:
            sys.exit('the run ended before it read ' + pipe)
        time.sleep(0.01)
        fd = writer()
    if what.startswith('run:'):
        subprocess.run(['bash', '-c', what[len('run:'):]], check=True)
    else:
        for name in what[len('group:') if group else 0:].split('+'):
            if group:
                os.killpg(run.pid, getattr(signal, 'SIG' + name))
            else:
                run.send_signal(getattr(signal, 'SIG' + name))
    while fd is not None or run.poll() is None:
        if fd is not None:
            os.close(fd)
        time.sleep(0.01)
        fd = writer()
    print(run.returncode)
DRIVE
}

# interrupt_at_pipe PIPE SIGNAL COMMAND...: at_pipe with a signal.
interrupt_at_pipe() {
    at_pipe "$@"
}

# act_at_pipe PIPE ACTION COMMAND...: at_pipe with a shell command.
act_at_pipe() {
    local pipe=$1 action=$2
    shift 2
    at_pipe "$pipe" "run:$action" "$@"
}
# check_report WHAT OK ERROR...: the run's report.json says ok (True or False) with those errors.
check_report() {
    local what=$1 ok=$2
    shift 2
    "$python" - report.json "$ok" "$@" <<'CHECK' || fail "$what: report.json" "ok $ok, errors [$*]" "$(cat report.json)"
import json, sys
r = json.load(open(sys.argv[1]))
sys.exit(r["ok"] is not (sys.argv[2] == "True") or r["errors"] != sys.argv[3:])
CHECK
}

# Runs the command with its output read from a new named pipe out.pipe into out.log and its errors in
# err.log; once a line starting with the words comes, sends SIGINT, then reads the rest. Prints the
# exit status, or minus the signal that ended the process.
interrupt_at_line() {
    local words=$1
    shift
    rm -f out.pipe
    mkfifo out.pipe
    "$python" - "$words" "$@" <<'DRIVE'
import os, signal, subprocess, sys
words, command = sys.argv[1], sys.argv[2:]
reader = os.open('out.pipe', os.O_RDONLY | os.O_NONBLOCK)
os.set_blocking(reader, True)
with open('out.pipe', 'wb') as writer, open('err.log', 'wb') as err:
    run = subprocess.Popen(command, stdout=writer, stderr=err)
sent = False
with os.fdopen(reader, 'rb') as pipe, open('out.log', 'wb') as log:
    for line in iter(pipe.readline, b''):  # to the end of the run's output
        log.write(line)
        if not sent and line.decode().split('] ', 1)[-1].startswith(words):
            run.send_signal(signal.SIGINT)
            sent = True
run.wait()
if not sent:
    sys.exit('the run never began "%s"' % words)
print(run.returncode)
DRIVE
}

