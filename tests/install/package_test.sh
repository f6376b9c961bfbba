#!/bin/sh
# The Debian package, on this machine: builds it from a copy of the tree
# with dpkg-buildpackage, checks it with lintian, installs it with apt,
# logs in through the installed units' command line while upgrading to a
# rebuilt package of a higher version (the test InstalledPackage.* of
# TESTS), checks that the accounts, the logs and an edited conffile are
# kept, then removes (the configuration stays) and purges (it goes).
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
[ -x /usr/bin/systemd-socket-activate ] || [ -x /lib/systemd/systemd-socket-activate ] ||
  skip "systemd-socket-activate is not installed"
# An administrator's telnet-login stays untouched.
if dpkg-query -W -f='${db:Status-Abbrev}' telnet-login 2>/dev/null | grep -qv '^un'; then
  skip "the telnet-login package is on this machine"
fi
for f in /etc/telnet-login /usr/sbin/telnet-login /etc/fail2ban/filter.d/telnet-login.conf \
  /etc/fail2ban/jail.d/telnet-login.conf; do
  [ ! -e $f ] || skip "$f exists"
done
(cd "$source" && dpkg-checkbuilddeps) || skip "the package's build dependencies are missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/tl-package-XXXXXX")
# apt reads the package files as its own user.
chmod 0755 "$work"
cleanup() {
  if dpkg-query -W -f='${db:Status-Abbrev}' telnet-login 2>/dev/null | grep -qv '^un'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq telnet-login >/dev/null 2>&1 </dev/null ||
      dpkg --purge telnet-login >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -y -q --no-install-recommends "$@" </dev/null >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2; fail "apt-get $*"; }; }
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

# The upgrade: the same tree with a changelog entry of a higher version,
# built again (its programs are already compiled).
new_version=$version+upgrade1
{
  printf 'telnet-login (%s) UNRELEASED; urgency=medium\n\n  * A test upgrade.\n\n' "$new_version"
  printf ' -- Test <test@example.org>  %s\n\n' "$(date -R)"
  cat "$work/src/debian/changelog"
} >"$work/changelog" && mv "$work/changelog" "$work/src/debian/changelog"
build -nc
new_deb=$work/telnet-login_${new_version}_$(dpkg --print-architecture).deb
[ -f "$new_deb" ] || fail "no $new_deb"

# No error from lintian; the warnings that are kept are explained in
# debian/telnet-login.lintian-overrides.
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || {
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
for f in /usr/sbin/telnet-login /usr/sbin/telnet-passwd; do
  [ "$(stat -c %a $f)" = 755 ] || fail "$f has mode $(stat -c %a $f)"
done
! readelf -l /usr/sbin/telnet-login | grep -q INTERP || fail "telnet-login is not static"
[ "$(/usr/sbin/telnet-login --version)" = "telnet-login $version" ] || fail "telnet-login --version"
for f in /usr/share/man/man8/telnet-login.8.gz /usr/share/man/man8/telnet-passwd.8.gz \
  /usr/share/bash-completion/completions/telnet-passwd \
  /lib/systemd/system/telnet-login.socket /lib/systemd/system/telnet-login@.service \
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
[ "$conffiles" = "/etc/fail2ban/filter.d/telnet-login.conf /etc/fail2ban/jail.d/telnet-login.conf /etc/telnet-login/issue /etc/telnet-login/motd /etc/telnet-login/penalties " ] ||
  fail "conffiles: $conffiles"

# An administrator's account and edited conffile.
# shellcheck disable=SC2016  # $USER is the session shell's
printf 'secret\n' | telnet-passwd --etc /etc/telnet-login add bob --stdin --home / \
  --shell '/bin/sh -c "echo shell of $USER && read x"' >/dev/null || fail "telnet-passwd add"
echo "Edited by the administrator." >>/etc/telnet-login/motd
cp /etc/telnet-login/motd "$work/motd"

# A login through the installed units' command line, and the upgrade
# while its session runs.
INSTALLED_SERVICE_UNIT=/lib/systemd/system/telnet-login@.service \
  PACKAGE_UPGRADE_COMMAND="apt-get install -y -q --no-install-recommends $new_deb </dev/null" \
  "$tests" --gtest_filter='InstalledPackage.*' >"$work/login.log" 2>&1 || {
  cat "$work/login.log" >&2; fail "the login through the installed units"; }
grep -q '^\[  PASSED  \] 1 test' "$work/login.log" && ! grep -q SKIPPED "$work/login.log" || {
  cat "$work/login.log" >&2; fail "the login test did not run"; }
[ "$(installed_version)" = "ii $new_version" ] || fail "after the upgrade: $(installed_version)"

# Everything the administrator had is kept.
kept() {
  grep -q '^bob:' /etc/telnet-login/passwd || fail "$1: the account is gone"
  grep -q 'user logout: bob' /etc/telnet-login/login.log || fail "$1: the log is gone"
  cmp -s /etc/telnet-login/motd "$work/motd" || fail "$1: the edited motd is not kept"
}
kept "upgrade"
[ "$(stat -c %a /etc/telnet-login/passwd)" = 600 ] || fail "passwd mode after the upgrade"

apt_get remove telnet-login
[ "$(installed_version)" = "rc $new_version" ] || fail "after remove: $(installed_version)"
for f in /usr/sbin/telnet-login /usr/sbin/telnet-passwd /lib/systemd/system/telnet-login@.service; do
  [ ! -e $f ] || fail "$f is left after remove"
done
kept "remove"
[ -f /etc/fail2ban/jail.d/telnet-login.conf ] || fail "remove took the jail"

apt_get purge telnet-login
[ -z "$(dpkg-query -W -f='${db:Status-Abbrev}' telnet-login 2>/dev/null | grep -v '^un')" ] ||
  fail "after purge: $(installed_version)"
for f in /etc/telnet-login /etc/fail2ban/filter.d/telnet-login.conf /etc/fail2ban/jail.d/telnet-login.conf; do
  [ ! -e $f ] || fail "$f is left after purge"
done
echo "built, installed, upgraded from $version to $new_version, removed and purged"
