#!/usr/bin/env python3
"""Installing the shipped fail2ban filter and jail never breaks fail2ban.

The Debian package puts both files into /etc/fail2ban. fail2ban refuses
its whole configuration when one jail cannot start (no log file for a file
backend, a backend that cannot be loaded), and then no jail runs, sshd's
neither. So on each kind of host below, with fail2ban's Debian
configuration and sshd's jail switched on (jail.d/defaults-debian.conf):

  journal   a host that logs to the systemd journal only (Debian 12's
            default: no rsyslog, no /var/log/auth.log), where the
            administrator put sshd's jail on the journal (jail.local:
            [sshd] backend = systemd)
  rsyslog   a host with rsyslog writing /var/log/auth.log, fail2ban's
            defaults
  minimal   the rsyslog host with fail2ban installed without the packages
            it recommends (no python3-systemd), where fail2ban does not
            depend on python3-systemd (Debian 12; Debian 13's does, so
            there is no such host there)

the shipped files as installed leave `fail2ban-client -t` passing (and
on the minimal host, where -t cannot tell whether a backend loads, sshd's
jail starting with fail2ban-server); and switched on as README says
(telnet-login.local: enabled = true), where the journal can be read, the
configuration still passes, and the jail reads the journal with the
filter's match of root's messages only.

Everything runs in a mount and network namespace of its own (run as
`unshare --mount --net`): /etc/fail2ban is a copy of the machine's with the
shipped files added, and /run, /var/log and /var/lib/fail2ban are fresh.

usage: fail2ban_config_test.py SOURCE_DIR
Exit status 0 passed, 1 failed, 77 skipped (not root, or fail2ban missing).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from e2e_support import PATH, SKIP, fail, mount, read, run, write

PYTHON_SYSTEMD = "/usr/lib/python3/dist-packages/systemd"


def fresh_state():
    """Empty /run, /var/log and fail2ban's database, as on a fresh host."""
    for d in ["/run", "/var/log", "/var/lib/fail2ban"]:
        os.makedirs(d, exist_ok=True)
        mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", d)
    os.makedirs("/run/fail2ban")


def configuration(work, source_dir, host):
    """Debian's fail2ban configuration, sshd's jail on, the shipped files
    installed; the administrator's choices of `host`."""
    conf = os.path.join(work, "fail2ban-" + host)
    shutil.copytree("/etc/fail2ban", conf, symlinks=True)
    for name in os.listdir(conf):
        if name.endswith(".local"):
            os.remove(os.path.join(conf, name))
    shutil.rmtree(os.path.join(conf, "jail.d"))
    os.mkdir(os.path.join(conf, "jail.d"))
    write(os.path.join(conf, "jail.d", "defaults-debian.conf"), "[sshd]\nenabled = true\n")
    for kind in ["filter.d", "jail.d"]:
        shutil.copy(os.path.join(source_dir, "examples/fail2ban", kind, "telnet-login.conf"),
                    os.path.join(conf, kind, "telnet-login.conf"))
    if host == "journal":
        write(os.path.join(conf, "jail.local"), "[sshd]\nbackend = systemd\n")
    return conf


def check_config(host, what):
    r = run("fail2ban-client", "-t")
    if r.returncode != 0:
        fail("%s host, %s: fail2ban-client -t failed:\n%s%s" % (host, what, r.stdout, r.stderr))


def check_sshd_starts(host):
    """fail2ban-server starts with the configuration, and sshd's jail runs."""
    open("/var/log/fail2ban.log", "w").close()
    r = run("fail2ban-server", "-b", "-x")
    try:
        deadline = time.monotonic() + 60
        while "Jail 'sshd' started" not in read("/var/log/fail2ban.log"):
            if time.monotonic() > deadline:
                fail("%s host: sshd's jail did not start:\n%s%s\n%s" %
                     (host, r.stdout, r.stderr, read("/var/log/fail2ban.log")[-4000:]))
            time.sleep(0.1)
    finally:
        run("fail2ban-client", "stop")


def check_switched_on(conf, host):
    write(os.path.join(conf, "jail.d", "telnet-login.local"), "[telnet-login]\nenabled = true\n")
    check_config(host, "the jail switched on")
    dump = run("fail2ban-client", "-d").stdout
    for want in ["['add', 'telnet-login', 'systemd']",
                 "['set', 'telnet-login', 'addjournalmatch', 'SYSLOG_IDENTIFIER=telnet-login', "
                 "'_UID=0']"]:
        if want not in dump:
            fail("%s host: the jail switched on lacks %s:\n%s" % (host, want, dump))


def fail2ban_needs_python_systemd():
    """Whether the installed fail2ban package depends on python3-systemd,
    so that no host has fail2ban without it."""
    depends = run("dpkg-query", "-W", "-f=${Depends}", "fail2ban").stdout
    return any(alternative.split()[0] == "python3-systemd"
               for item in depends.split(",") for alternative in item.split("|")
               if alternative.split())


def inside(source_dir):
    work = tempfile.mkdtemp(prefix="fail2ban-config-test.")
    hosts = ["journal", "rsyslog", "minimal"]
    if fail2ban_needs_python_systemd():
        hosts.remove("minimal")
        print("minimal host: none here (fail2ban depends on python3-systemd)")
    try:
        for host in hosts:
            fresh_state()
            if host != "journal":
                open("/var/log/auth.log", "w").close()
            if host == "minimal":
                mount("-t", "tmpfs", "tmpfs", PYTHON_SYSTEMD)  # python3-systemd not installed
            conf = configuration(work, source_dir, host)
            mount("--bind", conf, "/etc/fail2ban")
            check_config(host, "as installed")
            if host == "minimal":
                # The one fault `-t` does not see: a backend that cannot load.
                check_sshd_starts(host)
            else:
                check_switched_on(conf, host)
            run("umount", "/etc/fail2ban")
            if host == "minimal":
                run("umount", PYTHON_SYSTEMD)
            print("%s host: fail2ban's configuration passes" % host)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        return 0
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("skipped: needs root")
        return SKIP
    missing = [p for p in ["fail2ban-server", "fail2ban-client", "unshare"]
               if shutil.which(p, path=PATH) is None]
    if missing:
        print("skipped: not installed: " + " ".join(missing))
        return SKIP
    if not os.path.isdir(PYTHON_SYSTEMD):
        print("skipped: python3-systemd is not installed")
        return SKIP
    if run("unshare", "--mount", "--net", "true").returncode != 0:
        print("skipped: no mount and network namespaces here")
        return SKIP
    r = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private",
                        sys.executable, os.path.abspath(__file__), "--inside", sys.argv[1]],
                       env={"PATH": PATH})
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
