#!/usr/bin/env python3
"""The shipped fail2ban filter and jail ban for real.

fail2ban-server runs with the shipped filter and jail, switched on as
README says (Debian's own fail2ban configuration otherwise), reading the
journal of a systemd-journald of the test's own, which takes the system
log's messages as on Debian. Clients fail on port 23 from loopback
addresses, first through the systemd service's command line (inetutils
telnetd starting the login program on each connection that
systemd-socket-activate accepts, with the client's address set as systemd
sets it: connection-env), then through the shipped inetd line
(inetutils-inetd starting telnet-login-peer, then telnetd):

  127.0.0.2  five failures over three connections (2 + 2 + 1): banned
  127.0.0.3  four failures over two connections: not banned
  127.0.0.4  five failures, while the daemon's hosts file names 127.0.0.4
             "localhost", as a client's reverse DNS name may: the ban is of
             127.0.0.4, and fail2ban does not take it for this host itself
  127.0.0.5  under inetd, five failures while a DNS server (dnsmasq) answers
             the reverse lookup of 127.0.0.5 with "203.0.113.99", a name
             that reads as another host's address: the log and the login
             records name 127.0.0.5 and the ban is of 127.0.0.5, never of
             203.0.113.99
  127.0.0.6  under inetd, one failure through a line of an earlier version,
             which gives the program telnetd's %h and no address, while
             127.0.0.6's reverse name is "203.0.113.98" (and inetutils
             telnetd writes that name in its utmp record for the program):
             the log names no address, btmp shows the name as the host
             with no address, nothing is counted
  127.0.0.9  no connection, but six failure messages under the program's
             tag written by a user other than root (logger): not counted

and the banned addresses' next connections are refused by the nftables
rule, while 127.0.0.3 still reaches "login: ". Where nftables cannot be
used (a kernel without it), a stand-in action records the bans instead,
the refusal is not checked, and the test says so.

Everything runs in a mount, network and process id namespace of its own
(run as `unshare --mount --net --pid`): the machine's firewall, /dev/log,
journal, /var/log, /run, /etc/hosts, /etc/resolv.conf and fail2ban
configuration are untouched, ports 23 and 53 are the namespace's, and
every process the test started (the daemons, and the logins and shells
they started) ends with it. The login program is the
build's nopause copy, so that failures do not wait five seconds each.

usage: fail2ban_ban_test.py SOURCE_DIR SERVICE_UNIT INETD_CONF INSTALLED_LOGIN
                            INSTALLED_PEER LOGIN PEER CONNECTION_ENV
Exit status 0 passed, 1 failed, 77 skipped (not root, or a program missing).
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from e2e_support import PATH, SKIP, fail, mount, read, run, run_inside_namespaces, wait_until

PROGRAMS = ["fail2ban-server", "fail2ban-client", "journalctl", "nft", "unshare", "ip",
            "systemd-socket-activate", "/usr/sbin/telnetd", "/usr/sbin/inetutils-inetd",
            "dnsmasq", "setpriv", "logger", "utmpdump"]
JOURNALD = ["/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald"]
PTR_NAME = "203.0.113.99"  # 127.0.0.5's reverse DNS name
EARLIER_PTR_NAME = "203.0.113.98"  # 127.0.0.6's
EARLIER_PORT = 2323  # the inetd line of an earlier version
DNS_SERVER = "127.0.0.53"
PORT = 23  # the jail's "port = telnet"


# ---- the namespace: fresh /run, /var/log, /dev and fail2ban state ----


def private_dev(work):
    """A /dev of the namespace's own, so that /dev/log is journald's here and
    not the machine's; the devices the daemons and the login use are the
    machine's."""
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
    os.mkdir("/dev/shm", 0o1777)
    os.symlink("/run/systemd/journal/dev-log", "/dev/log")
    run("umount", "-l", old)


def prepare_namespace(work, source_dir):
    if run("ip", "link", "set", "lo", "up").returncode != 0:
        fail("cannot bring the namespace's loopback up")
    for d in ["/run", "/var/log", "/var/lib/fail2ban"]:
        os.makedirs(d, exist_ok=True)
        mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", d)
    os.makedirs("/run/fail2ban")
    # The login records, which the program writes only where they exist.
    for f in ["/run/utmp", "/var/log/wtmp", "/var/log/btmp"]:
        open(f, "w").close()
    private_dev(work)
    # Debian's fail2ban configuration with the shipped filter and jail
    # installed and switched on as README says, and no other jail.
    conf = os.path.join(work, "fail2ban")
    shutil.copytree("/etc/fail2ban", conf, symlinks=True)
    for name in os.listdir(conf):
        if name.endswith(".local"):
            os.remove(os.path.join(conf, name))
    shutil.rmtree(os.path.join(conf, "jail.d"))
    os.mkdir(os.path.join(conf, "jail.d"))
    for kind in ["filter.d", "jail.d"]:
        shutil.copy(os.path.join(source_dir, "examples/fail2ban", kind, "telnet-login.conf"),
                    os.path.join(conf, kind, "telnet-login.conf"))
    with open(os.path.join(conf, "jail.d", "telnet-login.local"), "w") as f:
        f.write("[telnet-login]\nenabled = true\n")
    if run("nft", "add", "table", "inet", "probe").returncode == 0:
        run("nft", "delete", "table", "inet", "probe")
        nftables = True
    else:
        # The shipped jail with a stand-in action that records its bans.
        print("nftables cannot be used here: bans are recorded by a stand-in action")
        with open(os.path.join(conf, "action.d", "record-bans.conf"), "w") as f:
            f.write("[Definition]\nactionban = echo <ip> >> /run/bans\n"
                    "actionunban = true\n")
        with open(os.path.join(conf, "jail.d", "telnet-login.local"), "a") as f:
            f.write("banaction = record-bans\n")
        nftables = False
    mount("--bind", conf, "/etc/fail2ban")
    return nftables


# ---- the daemons ----

class Daemons:
    def __init__(self, work):
        self.work = work
        self.started = []

    def start(self, name, args, env=None):
        log = open(os.path.join(self.work, name + ".out"), "w")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             env=env or {"PATH": PATH}, start_new_session=True)
        self.started.append((name, p))
        return p

    def stop(self, name, p):
        if name == "fail2ban":
            # Takes its rules away as it stops.
            run("fail2ban-client", "stop")
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()

    def stop_one(self, name):
        for i, (n, p) in enumerate(self.started):
            if n == name:
                self.stop(n, p)
                del self.started[i]
                return

    def stop_all(self):
        for name, p in reversed(self.started):
            self.stop(name, p)


def start_journal(daemons, work):
    """systemd-journald with a configuration of the test's own: the journal
    in /run (the namespace's), nothing forwarded anywhere. The namespace's
    /dev has no kmsg for it to read or write."""
    conf = os.path.join(work, "journald.conf")
    with open(conf, "w") as f:
        f.write("[Journal]\nStorage=volatile\nForwardToSyslog=no\nForwardToKMsg=no\n"
                "ForwardToConsole=no\nForwardToWall=no\nReadKMsg=no\n")
    os.makedirs("/run/systemd/journal")
    journald = next((p for p in JOURNALD if os.path.exists(p)), None)
    daemons.start("journald", ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               'mount --bind "$0" /etc/systemd/journald.conf && exec "$@"', conf,
                               journald])
    wait_until("journald's /dev/log", lambda: os.path.exists("/run/systemd/journal/dev-log"))


def journal():
    """The program's messages, and anything under its tag."""
    return run("journalctl", "-D", "/run/log/journal", "-o", "cat",
               "SYSLOG_IDENTIFIER=telnet-login").stdout


def start_fail2ban(daemons):
    daemons.start("fail2ban", ["fail2ban-server", "-f", "-x"])
    wait_until("the telnet-login jail",
               lambda: run("fail2ban-client", "status", "telnet-login").returncode == 0)


def inetd_line(inetd_conf, installed_login, installed_peer, login, peer, etc):
    """The shipped inetd line on port 23, with the build's programs for the
    installed ones and `etc` for the configuration directory."""
    line = next(l for l in read(inetd_conf).splitlines() if l and not l.startswith("#"))
    fields = line.split(None, 6)
    if fields[5] != installed_peer or installed_login + " -h ${REMOTE_ADDR}" not in fields[6]:
        fail("the inetd line does not start %s and %s -h ${REMOTE_ADDR}: %s" %
             (installed_peer, installed_login, line))
    fields[5] = peer
    fields[6] = fields[6].replace(installed_login + " ", login + " ").replace(
        "ETC=/etc/telnet-login ", "ETC=%s " % etc)
    return "\t".join(fields) + "\n"


def earlier_inetd_line(login, etc):
    """An inetd line as an earlier version shipped it: telnetd's %h as -h,
    no REMOTE_ADDR."""
    return ("127.0.0.1:%d\tstream\ttcp\tnowait\troot\t/usr/sbin/telnetd\ttelnetd -h -E "
            "\"/usr/bin/env TELNET_COMSPEC=/bin/sh ETC=%s LOGIN_TIMEOUT=60 %s -h %%h\"\n" %
            (EARLIER_PORT, etc, login))


def start_inetd(daemons, line):
    """inetutils-inetd with `line`, where the client's reverse DNS name comes
    from dnsmasq (127.0.0.5 is PTR_NAME) through the resolver of a mount
    namespace of its own: /etc/resolv.conf names the DNS server, and /etc/hosts
    names no loopback address but 127.0.0.1."""
    work = daemons.work
    conf = os.path.join(work, "inetd.conf")
    with open(conf, "w") as f:
        f.write(line)
    with open(os.path.join(work, "resolv.conf"), "w") as f:
        f.write("nameserver %s\n" % DNS_SERVER)
    with open(os.path.join(work, "hosts-dns"), "w") as f:
        f.write("127.0.0.1 localhost\n")
    daemons.start("dnsmasq", ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                              "--no-resolv", "--no-hosts", "--listen-address=" + DNS_SERVER,
                              "--bind-interfaces", "--port=53", "--user=root", "--pid-file=",
                              "--log-facility=-",
                              "--ptr-record=5.0.0.127.in-addr.arpa," + PTR_NAME,
                              "--ptr-record=6.0.0.127.in-addr.arpa," + EARLIER_PTR_NAME])
    resolver = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0/resolv.conf" /etc/resolv.conf && '
                'mount --bind "$0/hosts-dns" /etc/hosts && exec "$@"', work]
    # The resolver gives the name, as telnetd's %h would: the test is not
    # idle.
    wait_until("the reverse DNS name of 127.0.0.5",
               lambda: PTR_NAME in run(*resolver, "getent", "hosts", "127.0.0.5").stdout)
    daemons.start("inetd", resolver + ["inetutils-inetd", "--debug", "--pidfile", conf])
    wait_until("inetd to listen", lambda: not refused("127.0.0.3"))


def service_command(unit_path, installed_login, login, installed_peer, peer, etc):
    """The service's ExecStart as systemd runs it for one connection, with
    the variables of its Environment= lines (ETC replaced by `etc`, as a
    drop-in would) and the build's programs for the installed ones.
    ${REMOTE_ADDR} is left for connection-env."""
    env, exec_line = {}, None
    for line in read(unit_path).splitlines():
        if line.startswith("Environment="):
            name, _, value = line[len("Environment="):].partition("=")
            env[name] = value
        elif line.startswith("ExecStart="):
            exec_line = line[len("ExecStart="):].lstrip("-")
    if exec_line is None or "ETC" not in env:
        fail("the unit has no ExecStart or sets no ETC")
    env["ETC"] = etc
    if "%" in exec_line.replace("%%", ""):
        fail("a specifier this test does not know in: " + exec_line)
    args = []
    for word in shlex.split(exec_line.replace("%%", "%")):
        word = re.sub(r"\$\{(\w+)\}",
                      lambda m: m.group(0) if m.group(1).startswith("REMOTE_")
                      else env.get(m.group(1), ""), word)
        if word == installed_peer:
            word = peer
        args.append(word.replace(installed_login + " ", login + " "))
    if not any(login + " -h ${REMOTE_ADDR}" in a for a in args):
        fail("ExecStart does not start %s -h ${REMOTE_ADDR}: %s" % (installed_login, exec_line))
    return args, env


def start_service(daemons, args, env, connection_env):
    # For the daemon, 127.0.0.4's name is "localhost", as the owner of an
    # address may choose for its reverse DNS name. A hosts file names
    # addresses both ways, so only the daemon's namespace has it: the name
    # of this host's own "localhost" is no client's to choose.
    hosts = os.path.join(daemons.work, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.4 localhost\n" + read("/etc/hosts"))
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
    command += ["systemd-socket-activate", "--inetd", "--accept",
                "--listen=0.0.0.0:%d" % PORT]
    command += ["--setenv=%s=%s" % kv for kv in sorted(env.items())]
    daemons.start("socket-activate", command + [connection_env] + args)
    out = os.path.join(daemons.work, "socket-activate.out")
    wait_until("systemd-socket-activate to listen", lambda: "Listening on" in read(out))


# ---- a telnet client ----

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
ECHO, SGA = 1, 3


class Client:
    """A telnet client from address `source`, answering option requests as
    a plain terminal client does (the daemon may echo and suppress
    go-ahead; everything else is refused)."""

    def __init__(self, source, port=PORT):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((source, 0))
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.data = b""
        self.mark = 0
        self.state = None

    def take(self, chunk):
        i = 0
        while i < len(chunk):
            c = chunk[i]
            if self.state is None:
                if c == IAC:
                    self.state = "iac"
                else:
                    self.data += bytes([c])
            elif self.state == "iac":
                self.state = {DO: DO, DONT: DONT, WILL: WILL, WONT: WONT,
                              SB: "sb"}.get(c)
            elif self.state == "sb":
                self.state = "sb-iac" if c == IAC else "sb"
            elif self.state == "sb-iac":
                self.state = None if c == SE else "sb"
            else:
                verb, self.state = self.state, None
                if verb == DO:
                    self.sock.sendall(bytes([IAC, WONT, c]))
                elif verb == WILL:
                    self.sock.sendall(bytes([IAC, DO if c in (ECHO, SGA) else DONT, c]))
            i += 1

    def expect(self, text):
        want = text.encode()
        deadline = time.monotonic() + 20
        while self.data.find(want, self.mark) < 0:
            if time.monotonic() > deadline:
                fail("no %r in %r" % (text, self.data))
            chunk = self.sock.recv(4096)
            if not chunk:
                fail("closed before %r: %r" % (text, self.data))
            self.take(chunk)
        self.mark = self.data.find(want, self.mark) + len(want)

    def fail_logins(self, count):
        """`count` failed attempts; returns once the program has logged the
        last (it asks again, or ends after the fifth)."""
        self.expect("login: ")
        for n in range(count):
            self.sock.sendall(b"intruder\r\n")
            self.expect("password: ")
            self.sock.sendall(b"wrong\r\0")
            self.expect("login failed.")
            if n + 1 < 5:
                self.expect("login: ")

    def close(self):
        self.sock.close()


def fail_from(source, connections, port=PORT):
    for count in connections:
        c = Client(source, port)
        c.fail_logins(count)
        c.close()


def forge(source, count):
    """Failure messages under the program's tag, as any local user can write
    them."""
    for _ in range(count):
        run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "logger", "-p",
            "authpriv.notice", "-t", "telnet-login",
            "FAILED LOGIN 1 FROM %s FOR root, Authentication failure" % source)


def btmp_clients():
    """(host, address) of each btmp record."""
    records = re.findall(r"^\[6\] \[\d+\] \[[^]]*\] \[[^]]*\] \[[^]]*\] \[([^]]*)\] \[([^]]*)\]",
                         run("utmpdump", "/var/log/btmp").stdout, re.M)
    return [(h.strip(), a.strip()) for h, a in records]


def banned():
    out = run("fail2ban-client", "status", "telnet-login").stdout
    m = re.search(r"Banned IP list:\s*(.*)", out)
    return sorted(m.group(1).split()) if m else []


def refused(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", PORT))
        return False
    except ConnectionRefusedError:
        return True
    finally:
        s.close()


def inside(source_dir, unit, inetd_conf, installed_login, installed_peer, login, peer,
           connection_env):
    work = tempfile.mkdtemp(prefix="fail2ban-test.")
    os.chmod(work, 0o755)
    daemons = Daemons(work)
    try:
        nftables = prepare_namespace(work, source_dir)
        etc = os.path.join(work, "etc")
        os.mkdir(etc)
        open(os.path.join(etc, "passwd"), "w").close()
        start_journal(daemons, work)
        start_fail2ban(daemons)

        # Under the systemd units. 127.0.0.3's failures come first: once a
        # later host is banned, fail2ban has read them all.
        args, env = service_command(unit, installed_login, login, installed_peer, peer, etc)
        start_service(daemons, args, env, connection_env)
        fail_from("127.0.0.3", [2, 2])
        forge("127.0.0.9", 6)
        fail_from("127.0.0.2", [2, 2, 1])
        fail_from("127.0.0.4", [3, 2])
        wait_until("the bans", lambda: banned() == ["127.0.0.2", "127.0.0.4"] or
                   len(banned()) > 2)
        if banned() != ["127.0.0.2", "127.0.0.4"]:
            fail("banned %s\n%s" % (banned(), read("/var/log/fail2ban.log")))
        daemons.stop_one("socket-activate")

        # Under inetd, with a reverse DNS name that reads as an address.
        start_inetd(daemons, inetd_line(inetd_conf, installed_login, installed_peer, login,
                                         peer, etc) + earlier_inetd_line(login, etc))
        fail_from("127.0.0.5", [2, 2, 1])
        want = ["127.0.0.2", "127.0.0.4", "127.0.0.5"]
        wait_until("the ban under inetd", lambda: banned() == want or len(banned()) > 3)
        fail_from("127.0.0.6", [1], EARLIER_PORT)
        wait_until("the failure through the earlier line",
                   lambda: "FAILED LOGIN 1 FOR UNKNOWN, " in journal())
        f2b_log = read("/var/log/fail2ban.log")
        messages = journal()
        if banned() != want:
            fail("banned %s\n%s" % (banned(), f2b_log))
        found = re.findall(r"\[telnet-login\] Found (\S+)", f2b_log)
        counts = {a: found.count(a) for a in sorted(set(found))}
        if counts != {"127.0.0.2": 5, "127.0.0.3": 4, "127.0.0.4": 5, "127.0.0.5": 5}:
            fail("failures found per host: %s\n%s" % (counts, f2b_log))
        if "FROM 127.0.0.9" not in messages:
            fail("the forged messages are not in the journal:\n" + messages)
        for wrong in ["FROM localhost", "FROM " + PTR_NAME, "FROM " + EARLIER_PTR_NAME]:
            if wrong in messages:
                fail("the log names the client by its name (%s):\n%s" % (wrong, messages))
        for right in ["FAILED LOGIN 1 FROM 127.0.0.4 FOR", "FAILED LOGIN 1 FROM 127.0.0.5 FOR"]:
            if right not in messages:
                fail("the log does not name the client's address (%s):\n%s" % (right, messages))
        if "Ignore" in f2b_log or "DNS" in f2b_log:
            fail("fail2ban ignored or looked up a host:\n" + f2b_log)
        # lastb: the host as named (the address, under both deployments) and
        # the address.
        clients = btmp_clients()
        if (clients.count(("127.0.0.5", "127.0.0.5")) != 5 or
                any(PTR_NAME in h for h, _ in clients) or
                clients.count((EARLIER_PTR_NAME, "0.0.0.0")) != 1):
            fail("btmp's records name the clients as %s" % clients)

        if not nftables:
            if sorted(read("/run/bans").split()) != want:
                fail("the action banned " + read("/run/bans"))
            print("banned %s (recorded, not by nftables)" % banned())
            return
        # The rule is in the firewall, and the banned hosts are refused.
        ruleset = run("nft", "list", "ruleset").stdout
        for address in want:
            if address not in ruleset:
                fail("%s is not in the ruleset:\n%s" % (address, ruleset))
        for address in ["127.0.0.3", "127.0.0.6", "127.0.0.9", PTR_NAME, EARLIER_PTR_NAME]:
            if address in ruleset:
                fail("%s is in the ruleset:\n%s" % (address, ruleset))
        for address in want:
            if not refused(address):
                fail("the banned %s could connect" % address)
        c = Client("127.0.0.3")
        c.expect("login: ")
        c.close()
        print("banned %s; 127.0.0.3 still served" % banned())
    except BaseException:
        # What the daemons wrote, to tell why.
        print("---- the journal:\n" + journal()[-6000:])
        logs = ["/var/log/fail2ban.log"]
        logs += [os.path.join(work, n + ".out")
                 for n in ["journald", "fail2ban", "socket-activate", "dnsmasq", "inetd"]]
        for log in logs:
            print("---- %s:\n%s" % (log, read(log)[-6000:]))
        raise
    finally:
        daemons.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) == 10 and sys.argv[1] == "--inside":
        inside(*sys.argv[2:])
        return 0
    if len(sys.argv) != 9:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("skipped: needs root")
        return SKIP
    missing = [p for p in PROGRAMS if shutil.which(p, path=PATH) is None]
    if not any(os.path.exists(p) for p in JOURNALD):
        missing.append("systemd-journald")
    if not os.path.isdir("/usr/lib/python3/dist-packages/systemd"):
        missing.append("python3-systemd (the jail's journal backend)")
    if missing:
        print("skipped: not installed: " + " ".join(missing))
        return SKIP
    return run_inside_namespaces(__file__, sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
