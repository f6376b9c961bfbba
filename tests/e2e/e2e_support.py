"""What the end-to-end scripts of this folder share: how they fail, run a
program, read and write a file, run themselves in namespaces of their own,
mount there and wait."""

import os
import socket
import struct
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


# struct utmpx as the C library on x86_64 writes it: ut_type, ut_pid,
# ut_line, ut_id, ut_user, ut_host, ut_exit, ut_session, ut_tv, ut_addr_v6.
UTMPX = struct.Struct("<h2xi32s4s32s256s4xi2i16s20x")
USER_PROCESS = 7
LOGIN_PROCESS = 6


def login_records(path):
    """(type, user, line, host, address) of each record in a file of login
    records (utmp, wtmp, btmp), as last and lastb show them; the address
    is "" when the record has none. Read here rather than through a tool
    (utmpdump, lastb) that a release may not ship."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    records = []
    for at in range(0, len(data) - UTMPX.size + 1, UTMPX.size):
        kind, _, line, _, user, host, _, _, _, addr = UTMPX.unpack_from(data, at)
        if addr[4:] == bytes(12):
            address = "" if addr[:4] == bytes(4) else socket.inet_ntop(socket.AF_INET, addr[:4])
        else:
            address = socket.inet_ntop(socket.AF_INET6, addr)
        text = [b.split(b"\0", 1)[0].decode(errors="backslashreplace") for b in (user, line, host)]
        records.append((kind, text[0], text[1], text[2], address))
    return records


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
