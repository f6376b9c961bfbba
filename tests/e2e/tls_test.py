#!/usr/bin/env python3
"""Telnet over TLS with stunnel in front of the daemon, as README's recipe.

The shipped stunnel configuration (stunnel4, exec mode: telnet-login-peer
taking the client's address from stunnel's REMOTE_HOST, then busybox
telnetd in inetd fashion, then the login program) runs with a
throwaway self-signed certificate made here, on port 992 of 192.0.2.1, an
address of this host other than the terminator's loopback one. A real TLS
client (openssl s_client) connects, fails once and logs in; the login
program's environment holds the recipe's variables only. Then a link-local
client, from a network namespace of its own on a veth pair, fails once
through a second stunnel, and the failure names its address (stunnel names
it with the zone, this host's interface). The system
log, btmp and wtmp name the client by its address, 192.0.2.1, although the
daemon's connection is stunnel's own local one (whose peer, on some
systems a loopback TCP connection, is 127.0.0.1).

Everything runs in a mount, network and process id namespace of its own
(run as `unshare --mount --net --pid`): /run, /var/log and /dev (with a
/dev/log that the test reads) are fresh, so the machine's records and log
are untouched, and every process the test started (stunnel, and the
logins and shells it started) ends with it.

usage: tls_test.py STUNNEL_CONF INSTALLED_LOGIN INSTALLED_PEER LOGIN PEER
Exit status 0 passed, 1 failed, 77 skipped (not root, or a program missing).
"""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from e2e_support import (LOGIN_PROCESS, PATH, SKIP, USER_PROCESS, fail, login_records, mount, read,
                         run, run_inside_namespaces, wait_until)

ADDRESS = "192.0.2.1"  # the host's address that the client connects to, and from
PORT = 992
DES_SECRET = "abNANd1rDfiNc"  # the password "secret", DES with the salt "ab"


def prepare_namespace(work):
    """Fresh /run and /var/log with empty login records, and a /dev of the
    namespace's own whose /dev/log is a socket this test reads."""
    for command in [["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", ADDRESS + "/32", "dev", "lo"]]:
        r = run(*command)
        if r.returncode != 0:
            fail(" ".join(command) + ": " + r.stderr)
    for d in ["/run", "/var/log"]:
        mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", d)
    for f in ["/run/utmp", "/var/log/wtmp", "/var/log/btmp"]:
        open(f, "w").close()
    old = os.path.join(work, "olddev")
    os.mkdir(old)
    mount("--rbind", "/dev", old)
    mount("-t", "tmpfs", "-o", "mode=755,nosuid", "tmpfs", "/dev")
    for name in ["null", "zero", "full", "random", "urandom", "tty"]:
        open("/dev/" + name, "w").close()
        mount("--bind", old + "/" + name, "/dev/" + name)
    os.mkdir("/dev/pts")
    mount("--rbind", old + "/pts", "/dev/pts")
    os.symlink("pts/ptmx", "/dev/ptmx")
    os.symlink("/proc/self/fd", "/dev/fd")
    run("umount", "-l", old)
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    return log


def stunnel_conf(path, installed_login, installed_peer, login, peer, work):
    """The shipped configuration with the test's address, certificate,
    configuration directory and build programs."""
    text = read(path)
    for want in ["foreground = yes", "accept = 992", "exec = " + installed_peer,
                 "execArgs = telnet-login-peer --from-env REMOTE_HOST ",
                 "REMOTE_ADDR=${REMOTE_ADDR} ", " -l " + installed_login + "\n"]:
        if want not in text:
            fail("the shipped stunnel configuration lacks %r:\n%s" % (want, text))
    text = text.replace("accept = 992", "accept = %s:%d" % (ADDRESS, PORT))
    text = text.replace("/etc/stunnel/telnet-login.pem", os.path.join(work, "telnet-login.pem"))
    text = text.replace("exec = " + installed_peer, "exec = " + peer)
    text = text.replace(" -l " + installed_login + "\n", " -l " + login + "\n")
    text = text.replace("ETC=/etc/telnet-login ", "ETC=%s " % os.path.join(work, "etc"))
    return text


class TlsClient:
    """openssl s_client on a pipe: what it receives, and what it sends."""

    def __init__(self, ca, target="%s:%d" % (ADDRESS, PORT), prefix=()):
        self.p = subprocess.Popen(
            list(prefix) +
            ["openssl", "s_client", "-quiet", "-nocommands", "-verify_return_error",
             "-CAfile", ca, "-verify_hostname", "telnet-login.test", "-connect", target],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={"PATH": PATH}, start_new_session=True)
        self.data = b""
        self.mark = 0

    def expect(self, text, timeout=20.0):
        want = text.encode()
        deadline = time.monotonic() + timeout
        while self.data.find(want, self.mark) < 0:
            left = deadline - time.monotonic()
            if left <= 0:
                fail("no %r in %r" % (text, self.data))
            ready, _, _ = select.select([self.p.stdout], [], [], left)
            if ready:
                chunk = os.read(self.p.stdout.fileno(), 4096)
                if not chunk:
                    fail("closed before %r: %r\n%s" % (text, self.data, self.p.stderr.read()))
                self.data += chunk
        self.mark = self.data.find(want, self.mark) + len(want)

    def send(self, text):
        self.p.stdin.write(text.encode())
        self.p.stdin.flush()

    def close(self):
        try:
            os.killpg(self.p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.p.wait()


class SystemLog:
    """The texts of the messages sent to /dev/log, read as they come: a
    sender blocks once a few wait."""

    def __init__(self, sock):
        self.sock = sock
        self.texts = []
        self.lock = threading.Lock()
        threading.Thread(target=self.listen, daemon=True).start()

    def listen(self):
        while True:
            text = self.sock.recv(8192).decode(errors="replace")
            with self.lock:
                self.texts.append(re.sub(r"^<\d+>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d "
                                         r"telnet-login\[\d+\]: ", "", text))

    def messages(self):
        with self.lock:
            return list(self.texts)


def records(path):
    """(type, host, address) of each record in a login records file."""
    return [(kind, host, address) for kind, _, _, host, address in login_records(path)]


def environment_of(program):
    """The environment of the one process running `program`, as a dict."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) == program:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    found.append(f.read())
        except OSError:
            pass
    if len(found) != 1:
        fail("%d processes run %s" % (len(found), program))
    return dict(v.decode(errors="replace").partition("=")[::2]
                for v in found[0].split(b"\0") if v)


def check_login_environment(login, etc):
    """telnet-login is started with the recipe's variables and nothing of
    stunnel's or the terminator's (REMOTE_HOST, REMOTE_PORT, stunnel's own
    environment)."""
    env = environment_of(login)
    want = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TERM": "vt100", "TELNET_COMSPEC": "/bin/sh",
            "ETC": etc, "LOGIN_TIMEOUT": "60", "REMOTE_ADDR": ADDRESS}
    if env != want:
        fail("telnet-login's environment is %s, not %s" % (sorted(env.items()),
                                                           sorted(want.items())))


LINK_CLIENT = "fe80::c08f:faff:fe16:96b5"  # a client on a link of its own to this host's eth0


def link_local_client(conf_path, installed_login, installed_peer, login, peer, work, log):
    """A link-local client, on a veth pair to this host's eth0, through a
    second stunnel on port 993: stunnel's REMOTE_HOST names it with the
    zone, this host's interface ("fe80::...%eth0"), which telnet-login-peer
    leaves off. The failure is logged with the address."""
    for command in [["ip", "netns", "add", "client"],
                    ["ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0",
                     "netns", "client"],
                    ["ip", "addr", "add", "fe80::1/64", "dev", "eth0", "nodad"],
                    ["ip", "link", "set", "eth0", "up"],
                    ["ip", "netns", "exec", "client", "ip", "link", "set", "lo", "up"],
                    ["ip", "netns", "exec", "client", "ip", "addr", "add", LINK_CLIENT + "/64",
                     "dev", "peer0", "nodad"],
                    ["ip", "netns", "exec", "client", "ip", "link", "set", "peer0", "up"]]:
        r = run(*command)
        if r.returncode != 0:
            fail(" ".join(command) + ": " + r.stderr)
    conf = os.path.join(work, "stunnel6.conf")
    with open(conf, "w") as f:
        f.write(stunnel_conf(conf_path, installed_login, installed_peer, login, peer, work)
                .replace("accept = %s:%d" % (ADDRESS, PORT), "accept = :::993"))
    out_path = os.path.join(work, "stunnel6.out")
    out = open(out_path, "w")
    stunnel = subprocess.Popen(["stunnel4", conf], stdin=subprocess.DEVNULL, stdout=out,
                               stderr=out, start_new_session=True, env={"PATH": PATH})
    client = None
    try:
        wait_until("the second stunnel to listen", lambda: "Configuration successful" in
                   read(out_path))
        client = TlsClient(os.path.join(work, "cert.pem"), "[fe80::1%peer0]:993",
                           ["ip", "netns", "exec", "client"])
        client.expect("login: ")
        client.send("bob\r\n")
        client.expect("password: ")
        client.send("wrong\r\n")
        client.expect("login failed.")
        want = "FAILED LOGIN 1 FROM %s FOR bob, Authentication failure" % LINK_CLIENT
        wait_until("the failure's message", lambda: want in log.messages())
        print("a link-local client over TLS is logged as %s" % LINK_CLIENT)
    except BaseException:
        print("---- the second stunnel:\n" + read(out_path)[-4000:])
        raise
    finally:
        if client is not None:
            client.close()
        os.killpg(stunnel.pid, signal.SIGTERM)
        stunnel.wait()


def inside(conf_path, installed_login, installed_peer, login, peer):
    work = tempfile.mkdtemp(prefix="tls-test.")
    os.chmod(work, 0o755)
    stunnel = None
    client = None
    try:
        log = SystemLog(prepare_namespace(work))
        etc = os.path.join(work, "etc")
        os.mkdir(etc)
        with open(os.path.join(etc, "passwd"), "w") as f:
            f.write("bob:%s:0:0:Bob:%s:/bin/sh -c \"echo shell of $USER && read x\"\r\n" %
                    (DES_SECRET, work))
        # A throwaway certificate, key beside it as stunnel reads them.
        pem = os.path.join(work, "telnet-login.pem")
        r = run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                "/CN=telnet-login.test", "-addext", "subjectAltName=DNS:telnet-login.test",
                "-keyout", pem, "-out", os.path.join(work, "cert.pem"))
        if r.returncode != 0:
            fail("openssl req: " + r.stderr)
        with open(pem, "a") as f:
            f.write(read(os.path.join(work, "cert.pem")))
        os.chmod(pem, 0o600)
        conf = os.path.join(work, "stunnel.conf")
        with open(conf, "w") as f:
            f.write(stunnel_conf(conf_path, installed_login, installed_peer, login, peer, work))
        out = open(os.path.join(work, "stunnel.out"), "w")
        stunnel = subprocess.Popen(["stunnel4", conf], stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=out, start_new_session=True,
                                   # stunnel's own environment, none of it for the login
                                   env={"PATH": PATH, "LOGIN_AUTH": "pam", "TZ": "UTC0"})
        wait_until("stunnel to listen", lambda: "Configuration successful" in
                   read(os.path.join(work, "stunnel.out")))

        client = TlsClient(os.path.join(work, "cert.pem"))
        client.expect("login: ")
        check_login_environment(login, etc)
        client.send("bob\r\n")
        client.expect("password: ")
        client.send("wrong\r\n")
        client.expect("login failed.")
        client.expect("login: ")
        client.send("bob\r\n")
        client.expect("password: ")
        client.send("secret\r\n")
        client.expect("shell of bob")
        if b"secret" in client.data or b"wrong" in client.data:
            fail("the password was echoed: %r" % client.data)

        # The records and the log name the client's address, never stunnel's
        # side of the local socket.
        wait_until("the login's message",
                   lambda: any(m.startswith("LOGIN ON ") for m in log.messages()))
        got = log.messages()
        for want in ["FAILED LOGIN 1 FROM %s FOR bob, Authentication failure" % ADDRESS,
                     "LOGIN ON pts/"]:
            if not any(m.startswith(want) for m in got):
                fail("no message %r in %s" % (want, got))
        if not all(m.endswith("BY bob FROM " + ADDRESS) for m in got if m.startswith("LOGIN ON")):
            fail("the login is not logged with the client's address: %s" % got)
        btmp = records("/var/log/btmp")
        if btmp != [(LOGIN_PROCESS, ADDRESS, ADDRESS)]:
            fail("btmp holds %s" % btmp)
        wtmp = [r for r in records("/var/log/wtmp") if r[0] == USER_PROCESS]
        if wtmp != [(USER_PROCESS, ADDRESS, ADDRESS)]:
            fail("wtmp holds %s" % wtmp)
        client.send("\r\n")  # ends the shell's read
        client.close()
        client = None
        print("logged in over TLS from %s; the records and the log name it" % ADDRESS)
        link_local_client(conf_path, installed_login, installed_peer, login, peer, work, log)
    except BaseException:
        print("---- stunnel:\n" + read(os.path.join(work, "stunnel.out"))[-4000:])
        raise
    finally:
        if client is not None:
            client.close()
        if stunnel is not None:
            os.killpg(stunnel.pid, signal.SIGTERM)
            try:
                stunnel.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(stunnel.pid, signal.SIGKILL)
                stunnel.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--inside":
        inside(*sys.argv[2:])
        return 0
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("skipped: needs root")
        return SKIP
    missing = [p for p in ["stunnel4", "openssl", "busybox", "unshare", "ip"]
               if shutil.which(p, path=PATH) is None]
    if missing:
        print("skipped: not installed: " + " ".join(missing))
        return SKIP
    return run_inside_namespaces(__file__, sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
