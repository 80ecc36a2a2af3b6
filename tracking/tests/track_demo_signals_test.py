"""The engine demo stopped as a user stops it, and its results read through a pipe while it runs.

track_demo_signals_test.py ZP_TRACK_DEMO

Ctrl-C, SIGTERM, SIGHUP and a closed output pipe end it as they end zp_host: with the status of the
signal, one line saying which (none for the pipe, as for any program in a pipeline), and no temporary
folder left in its TMPDIR; a later run removes the folder of one killed outright. The signal comes while
the run is known to be under way and cannot have ended: after its first progress line, with its
standard output a pipe whose buffer the test filled, so that its first line of results waits there.
"""
import errno
import fcntl
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading

DEMO = sys.argv[1]
F_SETPIPE_SZ = 1031


def full_pipe():
    """A pipe whose buffer is full: a write to it waits until the test reads."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"\0" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def drain(fd, into):
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError as e:
            if e.errno == errno.EINTR:
                continue
            raise
        if not chunk:
            break
        into.append(chunk)
    os.close(fd)


def start(tmpdir, stdout, *args):
    return subprocess.Popen([DEMO, "--frames", "4", *args], stdout=stdout, stderr=subprocess.PIPE,
                            env=dict(os.environ, TMPDIR=tmpdir), pass_fds=())


def stopped_run(tmpdir, name, *args):
    """Runs the demo with the arguments and sends it the signal of that name (PIPE: its output's reader
    went before it wrote). Returns the exit status (minus the signal that ended it) and its standard
    error."""
    if name == "PIPE":
        read_end, write_end = os.pipe()
        os.close(read_end)
    else:
        read_end, write_end = full_pipe()
    run = start(tmpdir, write_end, *args)
    os.close(write_end)
    first = run.stderr.readline()
    assert first, "the demo ended before its first progress line"
    results = []
    reader = None
    if name != "PIPE":
        run.send_signal(getattr(signal, "SIG" + name))
        reader = threading.Thread(target=drain, args=(read_end, results))
        reader.start()
    err = first + run.stderr.read()
    run.wait()
    if reader:
        reader.join()
    return run.returncode, err.decode()


def contents(folder):
    """Every file below the folder with its bytes."""
    found = {}
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def leftovers(tmpdir):
    return sorted(os.listdir(tmpdir))


def check(condition, what):
    if not condition:
        sys.exit("track demo signals: " + what)


with tempfile.TemporaryDirectory() as work:
    for name, said in [("INT", "interrupted by SIGINT"), ("TERM", "terminated by SIGTERM"),
                       ("HUP", "terminated by SIGHUP"), ("PIPE", None)]:
        tmpdir = os.path.join(work, name)
        os.mkdir(tmpdir)
        status, err = stopped_run(tmpdir, name)
        number = getattr(signal, "SIG" + name)
        check(status == -number, "SIG%s: status %d, wanted %d; it said: %s" % (name, status, -number, err))
        lines = err.splitlines()
        if said:
            check(lines[-1] == "zp_track_demo: " + said, "SIG%s: the last line is %r" % (name, lines[-1]))
            check(sum("zp_track_demo:" in line for line in lines) == 1, "SIG%s: %s" % (name, err))
        else:
            check(not any("zp_track_demo:" in line for line in lines), "a closed output said: " + err)
        check(leftovers(tmpdir) == [], "SIG%s left %s" % (name, leftovers(tmpdir)))

    # Killed outright, it leaves its folder, with its analysis; the next run removes it.
    tmpdir = os.path.join(work, "KILL")
    os.mkdir(tmpdir)
    status, err = stopped_run(tmpdir, "KILL")
    check(status == -signal.SIGKILL, "SIGKILL: status %d" % status)
    left = leftovers(tmpdir)
    check(len(left) == 1 and left[0].startswith("zp_track_demo_"), "a killed run left %s" % left)
    later = subprocess.run([DEMO, "--frames", "3"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=dict(os.environ, TMPDIR=tmpdir))
    check(later.returncode == 0, "the later run failed: " + later.stderr.decode())
    check(leftovers(tmpdir) == [], "the later run left %s" % leftovers(tmpdir))

    # --out receives the results only once all are complete: a stopped run leaves an earlier run's
    # folder as it was, and makes no new one.
    kept = os.path.join(work, "kept")
    earlier = subprocess.run([DEMO, "--frames", "3", "--out", kept], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=work))
    check(earlier.returncode == 0, "the earlier run failed: " + earlier.stderr.decode())
    before = contents(kept)
    check(sorted(before) == ["errors.csv", "first_frame.png", "last_frame.png"], "--out got %s" % sorted(before))
    status, err = stopped_run(work, "INT", "--out", kept)
    check(status == -signal.SIGINT, "a run with --out stopped: status %d; it said: %s" % (status, err))
    check(contents(kept) == before, "a stopped run changed --out: %s" % sorted(contents(kept)))
    status, err = stopped_run(work, "INT", "--out", os.path.join(work, "fresh", "results"))
    check(not os.path.exists(os.path.join(work, "fresh")), "a stopped run made its new --out folder")

    # An --out that cannot be made is said as the writer says it, before any work.
    in_the_way = os.path.join(work, "a file")
    with open(in_the_way, "w") as f:
        f.write("a file\n")
    for out, reason in [(os.path.join(in_the_way, "sub"), "Not a directory"), (in_the_way, "File exists")]:
        refused = subprocess.run([DEMO, "--frames", "3", "--out", out], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=work))
        said = refused.stderr.decode()
        wanted = 'zp_track_demo: cannot make the folder "%s": %s\n' % (out, reason)
        check(refused.returncode == 1 and said == wanted, "--out %s: status %d, said %r, wanted %r" %
              (out, refused.returncode, said, wanted))

    # Through a pipe its results come a line at a time: every table is there while it writes its
    # --out files (errors.csv, here a named pipe the test opens once the results are out).
    out = os.path.join(work, "out")
    os.mkdir(out)
    os.mkfifo(os.path.join(out, "errors.csv"))
    run = start(work, subprocess.PIPE, "--out", out)
    errors = []
    err_reader = threading.Thread(target=drain, args=(os.dup(run.stderr.fileno()), errors))
    run.stderr.close()
    err_reader.start()
    with open(os.path.join(out, "errors.csv"), "rb") as table:
        fd = run.stdout.fileno()
        shown = b""
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            shown += chunk
        csv = table.read()
    rest = run.stdout.read()
    run.wait()
    err_reader.join()
    check(run.returncode == 0, "the run with a pipe failed: " + b"".join(errors).decode())
    check(b"Refined between the keyframes" in shown,
          "while it wrote errors.csv, the pipe held only %r" % shown.decode())
    check(csv.startswith(b"pass,frame,"), "errors.csv held %r" % csv[:40])
    check(rest.startswith(b"wrote ") and b"OK: mean corner error" in rest, "then came %r" % rest.decode())
print("track demo signals: ok")
