#!/bin/sh
# The Debian package, on this machine: builds it from a copy of the tree
# with dpkg-buildpackage, checks it with lintian, installs it with apt,
# logs in through the installed units' command line while upgrading to
# the same package with a higher version, through PAM and through the inetd
# line an administrator adds with update-inetd (the tests
# InstalledPackage.* of TESTS), checks that the accounts, the logs and an
# edited conffile are kept, then removes (the configuration stays, the
# inetd line is disabled) and purges (both go). /etc/inetd.conf is the
# machine's only in name: the steps that touch it run in a mount
# namespace where it is a copy of the test's.
#   package_test.sh SOURCE_DIR TESTS VERSION
# Needs root, the Debian build tools and a machine without the package;
# otherwise it is skipped (status 77). It leaves the machine as it found it.
set -eu
source=$1 tests=$2 version=$3

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "installing a package needs root"
for tool in dpkg-buildpackage dpkg-checkbuilddeps dh lintian apt-get; do
  command -v $tool >/dev/null || skip "$tool is not installed"
done
[ -x /usr/sbin/telnetd ] || skip "/usr/sbin/telnetd (inetutils-telnetd) is not installed"
[ -x /usr/sbin/inetutils-inetd ] && [ -x /usr/sbin/update-inetd ] && [ -f /etc/inetd.conf ] ||
  skip "inetutils-inetd is not installed"
command -v unshare >/dev/null || skip "unshare is not installed"
[ -x /usr/bin/systemd-socket-activate ] || [ -x /lib/systemd/systemd-socket-activate ] ||
  skip "systemd-socket-activate is not installed"
# An administrator's telnet-login stays untouched.
if dpkg-query -W -f='${db:Status-Abbrev}' telnet-login 2>/dev/null | grep -qv '^un'; then
  skip "the telnet-login package is on this machine"
fi
for f in /etc/telnet-login /usr/sbin/telnet-login /etc/fail2ban/filter.d/telnet-login.conf \
  /etc/fail2ban/jail.d/telnet-login.conf /etc/fail2ban/jail.d/telnet-login.local; do
  [ ! -e $f ] || skip "$f exists"
done
(cd "$source" && dpkg-checkbuilddeps) || skip "the package's build dependencies are missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/tl-package-XXXXXX")
# fail2ban's own check of its configuration, as the machine has it now:
# the purge must leave it as it is.
f2b_check() {
  if command -v fail2ban-client >/dev/null; then
    fail2ban-client -t >"$work/f2b.log" 2>&1 && echo passes || echo fails
  else
    : >"$work/f2b.log"
  fi
}
# apt reads the package files as its own user.
chmod 0755 "$work"
cleanup() {
  [ -z "${jail_local:-}" ] || rm -f "$jail_local"
  if dpkg-query -W -f='${db:Status-Abbrev}' telnet-login 2>/dev/null | grep -qv '^un'; then
    UPDATE_INETD_FAKE_IT=1 DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq telnet-login >/dev/null 2>&1 </dev/null ||
      dpkg --purge telnet-login >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
f2b_before=$(f2b_check)
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -y -q --no-install-recommends "$@" </dev/null >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2; fail "apt-get $*"; }; }
# A command with /etc/inetd.conf the test's copy; update-inetd changes it
# there and wakes no inetd of the machine's.
with_inetd_conf() {
  UPDATE_INETD_FAKE_IT=1 unshare -m sh -c 'mount --bind "$0" /etc/inetd.conf && exec "$@"' \
    "$work/inetd.conf" "$@"
}
apt_get_inetd() { with_inetd_conf apt-get -y -q --no-install-recommends "$@" </dev/null \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get $*"; }; }
installed_version() { dpkg-query -W -f='${db:Status-Abbrev}${Version}' telnet-login 2>/dev/null; }

# The tree without build directories, so that the build starts clean.
mkdir "$work/src"
tar -C "$source" --exclude=./.git --exclude='./build*' --exclude='./obj-*' \
  --exclude=./debian/telnet-login --exclude=./debian/.debhelper -cf - . | tar -C "$work/src" -xf -
build() {
  (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b "$@") \
    >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; fail "dpkg-buildpackage $*"; }
}
started=$(date +%s)
build
deb=$work/telnet-login_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb (the package's version must be the project's, $version)"
echo "package built in $(($(date +%s) - started)) s"

# The upgrade: the same package with a higher version (its programs,
# scripts and files are the same; dpkg replaces them all the same).
new_version=$version+upgrade1
new_deb=$work/telnet-login_${new_version}_$(dpkg --print-architecture).deb
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $new_version/" "$work/upgrade/DEBIAN/control"
dpkg-deb -Zgzip -b "$work/upgrade" "$new_deb" >/dev/null
[ -f "$new_deb" ] || fail "no $new_deb"

# No error or warning from lintian; the warnings that are kept are
# explained in debian/telnet-login.lintian-overrides.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2; fail "lintian"; }
grep -v 'root privileges' "$work/lintian.log" || true

# Nothing in the maintainer scripts starts, stops or restarts a unit but
# the socket's stop on removal: open sessions outlive an upgrade.
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
if grep -n 'deb-systemd-invoke\|systemctl.*\(start\|stop\|restart\|kill\)\|pkill\|killall' \
    "$work/control"/*inst "$work/control"/*rm | grep -v "deb-systemd-invoke stop 'telnet-login.socket'"; then
  fail "a maintainer script above starts or stops a service"
fi

apt_get install "$deb"
[ "$(installed_version)" = "ii $version" ] || fail "installed: $(installed_version)"

# What goes where.
pam_program=/usr/libexec/telnet-login/telnet-login-pam
for f in /usr/sbin/telnet-login /usr/sbin/telnet-login-peer /usr/sbin/telnet-passwd $pam_program; do
  [ "$(stat -c %a $f)" = 755 ] || fail "$f has mode $(stat -c %a $f)"
done
for f in /usr/sbin/telnet-login /usr/sbin/telnet-login-peer; do
  ! readelf -l $f | grep -q INTERP || fail "$f is not static"
done
for program in telnet-login telnet-passwd; do
  [ "$(/usr/sbin/$program --version)" = "$program $version" ] ||
    fail "$program --version: $(/usr/sbin/$program --version)"
done
# The shipped PAM stack keeps the last login where Linux-PAM has
# pam_lastlog (skipped without a word where it has none); the program
# writes wtmp.
grep -q '^-session *optional *pam_lastlog\.so nowtmp$' /etc/pam.d/telnet-login ||
  fail "/etc/pam.d/telnet-login has no pam_lastlog with nowtmp, skipped when missing"
# The account-file logins' records helper, where the release keeps wtmpdb
# and lastlog2.
records_program=/usr/libexec/telnet-login/telnet-login-records
if [ -d /var/lib/wtmpdb ]; then
  [ "$(stat -c %a $records_program 2>/dev/null)" = 755 ] || fail "$records_program is not installed"
fi
# The manual pages name the package's paths.
for page in telnet-login telnet-login-peer; do
  zcat /usr/share/man/man8/$page.8.gz | grep -q '^telnet stream tcp nowait root /usr/sbin/telnet\\-login\\-peer$' ||
    fail "$page.8 does not name /usr/sbin/telnet-login-peer"
done
zcat /usr/share/man/man8/telnet-login.8.gz | grep -q '^\.I /usr/lib/systemd/system$' ||
  fail "telnet-login.8 does not name the units' directory, /usr/lib/systemd/system"
! zcat /usr/share/man/man8/*telnet*.8.gz | grep -n 'usr/local/[^ ]*telnet' ||
  fail "a manual page names /usr/local"
for f in /usr/share/man/man8/telnet-login.8.gz /usr/share/man/man8/telnet-passwd.8.gz \
  /usr/share/man/man8/telnet-login-peer.8.gz \
  /usr/share/bash-completion/completions/telnet-passwd \
  /usr/lib/systemd/system/telnet-login.socket /usr/lib/systemd/system/telnet-login@.service \
  /usr/share/doc/telnet-login/examples/inetd.conf \
  /etc/fail2ban/filter.d/telnet-login.conf /etc/fail2ban/jail.d/telnet-login.conf; do
  [ -f $f ] || fail "$f is not installed"
done
grep -q ' /usr/sbin/telnet-login ' /usr/share/doc/telnet-login/examples/inetd.conf ||
  fail "the inetd line does not start /usr/sbin/telnet-login"
# Installed, not enabled: no port opens by itself.
[ -z "$(find /etc/systemd/system -name 'telnet-login*' 2>/dev/null)" ] || fail "a unit is enabled"
[ "$(stat -c %a /etc/telnet-login)" = 700 ] || fail "/etc/telnet-login has mode $(stat -c %a /etc/telnet-login)"
[ "$(stat -c %a /etc/telnet-login/passwd)" = 600 ] || fail "passwd has mode $(stat -c %a /etc/telnet-login/passwd)"
[ -f /etc/telnet-login/issue ] && [ -f /etc/telnet-login/motd ] || fail "no issue or motd"
[ -z "$(telnet-passwd --etc /etc/telnet-login list)" ] || fail "the account file holds an account"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' telnet-login | awk 'NF { print $1 }' | sort | tr '\n' ' ')
[ "$conffiles" = "/etc/fail2ban/filter.d/telnet-login.conf /etc/fail2ban/jail.d/telnet-login.conf /etc/pam.d/telnet-login /etc/telnet-login/issue /etc/telnet-login/motd /etc/telnet-login/penalties " ] ||
  fail "conffiles: $conffiles"

# What the tests through the installed socket unit share (only where
# systemd runs the machine): a telnet client in Python that refuses every
# option telnetd asks about, as the plainest client does, and the socket on
# loopback only, through a runtime drop-in that goes with the test.
cat >"$work/unit_client.py" <<'PYEOF'
import socket, time
IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251

class Client:
    """A connection to the socket unit on 127.0.0.1:23 from `source`."""

    def __init__(self, source="127.0.0.1", timeout=30):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", 23))
        self.text = b""
        self.closed = False

    def read_until(self, marker, seconds=30):
        """Reads, answering options, until `marker` has come, the daemon has
        closed or `seconds` have gone; whether it came."""
        deadline = time.time() + seconds
        while marker not in self.text and time.time() < deadline:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                break
            if not data:
                self.closed = True
                break
            i = 0
            while i < len(data):
                if data[i] == IAC and i + 2 < len(data) and data[i + 1] in (DO, DONT, WILL, WONT):
                    answer = WONT if data[i + 1] in (DO, DONT) else DONT
                    self.sock.sendall(bytes([IAC, answer, data[i + 2]]))
                    i += 3
                else:
                    self.text += data[i:i + 1]
                    i += 1
        return marker in self.text
PYEOF
dropin=/run/systemd/system/telnet-login.socket.d
pam_dropin=/run/systemd/system/telnet-login@.service.d
start_socket_on_loopback() {
  mkdir -p $dropin
  printf '[Socket]\nListenStream=\nListenStream=127.0.0.1:23\n' >$dropin/loopback.conf
  systemctl daemon-reload
  systemctl start telnet-login.socket
}
stop_socket() {
  systemctl stop telnet-login.socket 2>/dev/null || true
  rm -rf $dropin $pam_dropin
  systemctl daemon-reload
}
unit_python() { PYTHONPATH=$work python3 "$@"; }

# A connection through the installed units under the machine's own systemd
# (where systemd runs the machine): nothing warns of anything on an
# ordinary connection, and the program answers.
if [ -d /run/systemd/system ] && command -v python3 >/dev/null; then
  since=$(date +%s)
  start_socket_on_loopback || fail "systemctl start telnet-login.socket"
  # A client waits for the prompt.
  unit_python -c '
import sys
from unit_client import Client
c = Client()
sys.exit(0 if c.read_until(b"login: ") else "no login prompt: %r" % c.text)' || {
    journalctl -q --no-pager --since "@$since" >&2; stop_socket; fail "a connection to the socket unit"; }
  for _ in $(seq 100); do
    [ -z "$(systemctl list-units --no-legend 'telnet-login@*.service')" ] && break
    sleep 0.1
  done
  # systemd's own messages about the units: PID 1's, and those of the
  # process that sets up each connection's service (systemd-executor, in
  # the unit), with the program's.
  warnings=$( (journalctl -q --no-pager --since "@$since" -p warning -u 'telnet-login@*' -u telnet-login.socket
    journalctl -q --no-pager --since "@$since" -p warning _PID=1 | grep telnet-login) || true)
  # A flood of fast connections from one source (600, each closed at once,
  # past systemd's default trigger limit of 200 in 2 s) leaves the socket
  # listening; then ten connections at once from one address are served and
  # an eleventh is closed without a prompt, while another address still
  # gets one. (systemd warns of the dropped eleventh: after the check above.)
  unit_python -c '
import socket, sys, time
from unit_client import Client
for _ in range(600):
    try:
        Client("127.0.0.2").sock.close()
    except OSError:
        pass
time.sleep(1)
held = []
for i in range(10):
    c = Client("127.0.0.4")
    if not c.read_until(b"login: "):
        sys.exit("connection %d of 10 from one address got no prompt: %r" % (i + 1, c.text))
    held.append(c)
eleventh = Client("127.0.0.4")
if eleventh.read_until(b"login: ", 10) or not eleventh.closed:
    sys.exit("the eleventh connection from one address was served: %r" % eleventh.text)
other = Client("127.0.0.3")
if not other.read_until(b"login: "):
    sys.exit("another address got no prompt beside ten of one: %r" % other.text)' || {
    journalctl -q --no-pager --since "@$since" >&2; stop_socket; fail "the flood of one source through the socket unit"; }
  state=$(systemctl is-active telnet-login.socket || true)
  [ "$state" = active ] || { stop_socket; fail "telnet-login.socket is $state after a flood of one source"; }
  stop_socket
  [ -z "$warnings" ] || fail "systemd warned of the units: $warnings"
  grep -q 'telnet login started' /etc/telnet-login/login.log || fail "the unit's connection logged no start"
  echo "a connection through the installed units: no warning from systemd; a flood of one source left the socket active, and its eleventh connection at once was refused"
else
  echo "not run here: a connection through the units under the machine's own systemd (systemd is not running)"
fi

# who, w and loginctl list a session through the installed socket unit
# while it runs, and not after the logout, for a login from the account
# file of an account that is a system user of its uid (the program asks
# logind for its session) and for a PAM login (pam_systemd): where systemd
# keeps no utmp, they list logind's sessions. Only where systemd runs the
# machine, which keeps them.
if [ -d /run/systemd/system ] && command -v python3 >/dev/null && command -v loginctl >/dev/null; then
  who_user=tlwho
  ! id $who_user >/dev/null 2>&1 || fail "the user $who_user exists already"
  useradd -M -d / -s /bin/sh $who_user || fail "useradd $who_user"
  echo "$who_user:who-secret" | chpasswd || fail "chpasswd $who_user"
  printf 'who-secret\n' | telnet-passwd --etc /etc/telnet-login add $who_user --stdin >/dev/null 2>&1 ||
    fail "telnet-passwd add $who_user"
  stop_who_socket() {
    stop_socket
    telnet-passwd --etc /etc/telnet-login del $who_user >/dev/null 2>&1 || true
    userdel $who_user 2>/dev/null || true
  }
  cat >"$work/session_listed.py" <<'PYEOF'
# Logs in as NAME with PASSWORD at 127.0.0.1:23, and while the shell runs
# checks that who, w and loginctl list NAME; after the shell's exit, that
# none does any more.
import subprocess, sys, time
from unit_client import Client
name, password = sys.argv[1], sys.argv[2]
conn = Client()
def read_until(marker):
    if not conn.read_until(marker):
        sys.exit("no %r: %r" % (marker, conn.text))
def listings():
    out = {}
    for command in (["who"], ["w", "-h"], ["loginctl", "list-sessions", "--no-legend"]):
        r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out[" ".join(command)] = r.stdout
    return out
def listing(out):
    return [c for c, o in out.items() if any(name in line.split() for line in o.splitlines())]
read_until(b"login: ")
conn.sock.sendall(name.encode() + b"\r\n")
read_until(b"assword: ")
conn.sock.sendall(password.encode() + b"\r\n")
conn.sock.sendall(b"echo ready-$((6*7))\r\n")
read_until(b"ready-42")
during = listings()
missing = [c for c in during if c not in listing(during)]
conn.sock.sendall(b"exit\r\n")
while conn.sock.recv(4096):
    pass
after = listings()
for _ in range(100):
    if not listing(after):
        break
    time.sleep(0.1)
    after = listings()
problems = []
if missing:
    problems.append("during the session %s did not list %s: %r" % (", ".join(missing), name, during))
if listing(after):
    problems.append("after the logout %s still listed %s: %r" % (", ".join(listing(after)), name, after))
sys.exit("; ".join(problems) if problems else 0)
PYEOF
  start_socket_on_loopback || { stop_who_socket; fail "systemctl start telnet-login.socket"; }
  since=$(date +%s)
  unit_python "$work/session_listed.py" $who_user who-secret || {
    journalctl -q --no-pager --since "@$since" >&2; stop_who_socket
    fail "who, w and loginctl and an account-file login of a system user through the socket unit"; }
  mkdir -p $pam_dropin
  printf '[Service]\nEnvironment=LOGIN_AUTH=pam\n' >$pam_dropin/pam.conf
  systemctl daemon-reload
  since=$(date +%s)
  unit_python "$work/session_listed.py" $who_user who-secret || {
    journalctl -q --no-pager --since "@$since" >&2; stop_who_socket
    fail "who, w and loginctl and a PAM login through the socket unit"; }
  stop_who_socket
  echo "who, w and loginctl list an account-file login of a system user and a PAM login while they run, and not after"
else
  echo "not run here: who, w and loginctl and a login through the units (systemd is not running the machine, which keeps utmp)"
fi

# An administrator's account and edited conffile.
# shellcheck disable=SC2016  # $USER is the session shell's
printf 'secret\n' | telnet-passwd --etc /etc/telnet-login add bob --stdin --home / \
  --shell '/bin/sh -c "echo shell of $USER && read x"' >/dev/null || fail "telnet-passwd add"
# An account with the uid telnet-passwd gives by default, in the package's
# directory (neither --etc nor ETC).
# shellcheck disable=SC2016  # $USER and $(tty) are the session shell's
printf 'secret\n' | env -u ETC telnet-passwd add carol --stdin --home / \
  --shell '/bin/sh -c "echo shell of $USER on $(tty) && read x"' >/dev/null 2>&1 ||
  fail "telnet-passwd add without --etc"
[ "$(env -u ETC telnet-passwd list | awk 'NR > 1 { print $1 }' | tr '\n' ' ')" = "bob carol " ] ||
  fail "telnet-passwd list without --etc: $(env -u ETC telnet-passwd list 2>&1)"
# shellcheck disable=SC2016  # the completion's variables
[ "$(env -u ETC bash -c '. /usr/share/bash-completion/completions/telnet-passwd
  COMP_WORDS=(telnet-passwd passwd ""); COMP_CWORD=2; _telnet_passwd; echo "${COMPREPLY[*]}"')" = \
  "bob carol" ] || fail "bash completion does not list the accounts without ETC"
echo "Edited by the administrator." >>/etc/telnet-login/motd
cp /etc/telnet-login/motd "$work/motd"

# The inetd line as README has the administrator add it, with update-inetd
# (inetutils-telnetd's own disabled telnet line is deleted first, or
# update-inetd would enable that one instead).
cp /etc/inetd.conf "$work/inetd.conf"
line=$(grep -v '^#' /usr/share/doc/telnet-login/examples/inetd.conf)
with_inetd_conf sh -c 'update-inetd --remove telnet && update-inetd --group STANDARD --add "$0"' \
  "$line" || fail "update-inetd --add"
# And one for another address that the administrator switched off: no
# upgrade or install switches it on.
printf '#<off># 192.0.2.1:%s\n' "$line" >>"$work/inetd.conf"

# Logins through the installed units' command line, one of them while the
# package is upgraded, through PAM, and through the inetd line.
with_inetd_conf env INSTALLED_SERVICE_UNIT=/usr/lib/systemd/system/telnet-login@.service \
  PACKAGE_UPGRADE_COMMAND="apt-get install -y -q --no-install-recommends $new_deb </dev/null" \
  LAST_LOGIN_ACCOUNT=carol INSTALLED_PAM_PROGRAM=$pam_program INSTALLED_INETD_CONF=/etc/inetd.conf \
  "$tests" --gtest_filter='InstalledPackage.*' >"$work/login.log" 2>&1 || {
  cat "$work/login.log" >&2; fail "the logins through the installed package"; }
grep -q '^\[  PASSED  \] 4 tests' "$work/login.log" && ! grep -q SKIPPED "$work/login.log" || {
  cat "$work/login.log" >&2; fail "the login tests did not all run"; }
[ "$(installed_version)" = "ii $new_version" ] || fail "after the upgrade: $(installed_version)"

# Everything the administrator had is kept.
kept() {
  grep -q '^bob:' /etc/telnet-login/passwd || fail "$1: the account is gone"
  grep -q 'user logout: bob' /etc/telnet-login/login.log || fail "$1: the log is gone"
  cmp -s /etc/telnet-login/motd "$work/motd" || fail "$1: the edited motd is not kept"
}
kept "upgrade"
[ "$(stat -c %a /etc/telnet-login/passwd)" = 600 ] || fail "passwd mode after the upgrade"

# The lines of the test's inetd.conf that start the programs.
inetd_lines() { grep -F '/usr/sbin/telnet-login-peer' "$work/inetd.conf" || true; }
# The shipped line on, the other one off.
inetd_lines_are() {
  [ "$(inetd_lines | grep -c "^$1telnet	")" = 1 ] &&
    [ "$(inetd_lines | grep -c '^#<off># 192\.0\.2\.1:telnet	')" = 1 ] &&
    [ "$(inetd_lines | wc -l)" = 2 ] || fail "the inetd lines $2: $(inetd_lines)"
}
inetd_lines_are '' "after the upgrade"

apt_get_inetd remove telnet-login
[ "$(installed_version)" = "rc $new_version" ] || fail "after remove: $(installed_version)"
# No inetd line is left that starts a program no longer there.
inetd_lines_are '#<off># ' "after remove"
for f in /usr/sbin/telnet-login /usr/sbin/telnet-passwd /usr/lib/systemd/system/telnet-login@.service; do
  [ ! -e $f ] || fail "$f is left after remove"
done
kept "remove"
[ -f /etc/telnet-login/lastlog ] || fail "no /etc/telnet-login/lastlog to purge"

# Installed again, the package switches on the line its removal switched
# off, and a second removal switches it off again.
apt_get_inetd install "$new_deb"
inetd_lines_are '' "after a new install"
[ ! -e /var/lib/telnet-login ] || fail "/var/lib/telnet-login is left after a new install"
apt_get_inetd remove telnet-login
inetd_lines_are '#<off># ' "after a second remove"
[ -f /etc/fail2ban/jail.d/telnet-login.conf ] || fail "remove took the jail"

# The jail switched on as README says, in the file the purge takes with it.
jail_local=/etc/fail2ban/jail.d/telnet-login.local
printf '[telnet-login]\nenabled = true\n' >$jail_local
apt_get_inetd purge telnet-login
# dpkg warns of nothing (a directory of the package's left not empty).
! grep -i 'warning' "$work/apt.log" || fail "apt-get purge warned"
[ "$(f2b_check)" = "$f2b_before" ] && ! grep telnet-login "$work/f2b.log" || {
  cat "$work/f2b.log" >&2; fail "fail2ban-client -t after the purge"; }
[ -z "$(inetd_lines)" ] || fail "the inetd line after purge: $(inetd_lines)"
[ -z "$(dpkg-query -W -f='${db:Status-Abbrev}' telnet-login 2>/dev/null | grep -v '^un')" ] ||
  fail "after purge: $(installed_version)"
for f in /etc/telnet-login /etc/fail2ban/filter.d/telnet-login.conf /etc/fail2ban/jail.d/telnet-login.conf \
  $jail_local /etc/pam.d/telnet-login /var/lib/telnet-login; do
  [ ! -e $f ] || fail "$f is left after purge"
done
echo "built, installed, upgraded from $version to $new_version, removed and purged"
