"""What the end-to-end scripts of this folder share: how they fail, run a
program, read and write a file, run themselves in namespaces of their own,
mount there and wait."""

import os
import subprocess
import sys
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def fail(message):
    print("FAILED: " + message, flush=True)
    raise SystemExit(1)


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, env={"PATH": PATH}, **kwargs)


def read(path):
    """The file's text, or "" when it cannot be read."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def run_inside_namespaces(script, args):
    """Runs `script` again as `script --inside ARGS...`, in a mount,
    network and process id namespace of its own; its exit status, or SKIP
    where there are no such namespaces. The script is the first process of
    its process id namespace: whatever is left of what it started is killed
    when it ends, and so is the script when unshare is killed (a run that
    timed out)."""
    if run("unshare", "--mount", "--net", "--pid", "--fork", "true").returncode != 0:
        print("skipped: no mount, network and process id namespaces here")
        return SKIP
    r = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private",
                        "--pid", "--fork", "--mount-proc", "--kill-child",
                        sys.executable, os.path.abspath(script), "--inside"] + list(args),
                       env={"PATH": PATH})
    return r.returncode


def mount(*args):
    r = run("mount", *args)
    if r.returncode != 0:
        fail("mount " + " ".join(args) + ": " + r.stderr)


def wait_until(what, condition, timeout=60.0):
    """Polls `condition` until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.05)
