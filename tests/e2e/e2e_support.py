"""What the end-to-end scripts of this folder share: how they fail, run a
program, read and write a file, mount in their namespace and wait."""

import subprocess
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
