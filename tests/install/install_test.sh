#!/bin/sh
# Installs the build (stripped) into a temporary DESTDIR and checks what
# lands where: the list of files, their modes, the installed telnet-login,
# the service files naming the installed program, and the example account
# file; then that the uninstall target takes it all away again.
#   install_test.sh CMAKE BUILD_DIR PREFIX UNIT_DIR VERSION SOURCE_DIR [PAM_PROGRAM SYSCONF_DIR
#                   [RECORDS_PROGRAM]]
# PAM_PROGRAM and SYSCONF_DIR, given by a build with telnet-login-pam, are
# where that program goes and the configuration directory of the PAM file;
# RECORDS_PROGRAM, given by a build with telnet-login-records, where that
# one goes.
set -eu
cmake=$1 build=$2 prefix=$3 unitdir=$4 version=$5 source=$6 pamprogram=${7:-} sysconfdir=${8:-}
recordsprogram=${9:-}

dest=$(mktemp -d "${TMPDIR:-/tmp}/tl-install-XXXXXX")
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

log=$(DESTDIR=$dest "$cmake" --install "$build" --strip 2>&1) || { echo "$log" >&2; fail "cmake --install"; }
root=$dest$prefix
units=$dest$unitdir

# Exactly these files, and nothing outside the prefix but, with the PAM
# program, the PAM file in the configuration directory (/etc under the
# prefix /usr).
expected=$(grep -v '^$' <<LIST | sort
$root/sbin/telnet-login
$root/sbin/telnet-login-peer
$root/sbin/telnet-passwd
$root/share/man/man8/telnet-login.8
$root/share/man/man8/telnet-login-peer.8
$root/share/man/man8/telnet-passwd.8
$root/share/bash-completion/completions/telnet-passwd
$root/share/doc/telnet-login/LICENSE
$root/share/doc/telnet-login/examples/inetd.conf
$root/share/doc/telnet-login/examples/stunnel.conf
$root/share/doc/telnet-login/examples/fail2ban/filter.d/telnet-login.conf
$root/share/doc/telnet-login/examples/fail2ban/jail.d/telnet-login.conf
$root/share/doc/telnet-login/examples/telnet-login/issue
$root/share/doc/telnet-login/examples/telnet-login/motd
$root/share/doc/telnet-login/examples/telnet-login/passwd
$root/share/doc/telnet-login/examples/telnet-login/penalties
$units/telnet-login.socket
$units/telnet-login@.service
${pamprogram:+$dest$pamprogram}
${sysconfdir:+$dest$sysconfdir/pam.d/telnet-login}
${recordsprogram:+$dest$recordsprogram}
LIST
)
actual=$(find "$dest" ! -type d | sort)
[ "$actual" = "$expected" ] || {
  echo "expected:" >&2; echo "$expected" >&2; echo "installed:" >&2; echo "$actual" >&2
  fail "the installed files differ"
}

# Programs executable by all and writable by root only; the rest read-only.
for f in $actual; do
  case $f in
    */sbin/* | "$dest$pamprogram" | "$dest$recordsprogram") want=755 ;;
    *) want=644 ;;
  esac
  mode=$(stat -c %a "$f")
  [ "$mode" = "$want" ] || fail "$f has mode $mode, not $want"
done

# The installed program runs (its run path rewritten) and says what it is,
# without any environment, as a plain line that scripts can read.
out=$(env -i "$root/sbin/telnet-login" --version) || fail "telnet-login --version failed"
[ "$out" = "telnet-login $version" ] || fail "telnet-login --version printed '$out'"

# telnet-login hands LOGIN_AUTH=pam over to the PAM program where it was
# installed, and that program is the same login.
if [ -n "$pamprogram" ]; then
  grep -qaF "$pamprogram" "$root/sbin/telnet-login" ||
    fail "telnet-login does not name $pamprogram"
  out=$(env -i "$dest$pamprogram" --version) || fail "telnet-login-pam --version failed"
  [ "$out" = "telnet-login $version" ] || fail "telnet-login-pam --version printed '$out'"
fi
# telnet-login starts the records helper where it was installed.
if [ -n "$recordsprogram" ]; then
  grep -qaF "$recordsprogram" "$root/sbin/telnet-login" ||
    fail "telnet-login does not name $recordsprogram"
fi

# --strip leaves out the debugging information.
for f in "$root/sbin/telnet-login" "$root/sbin/telnet-login-peer" "$root/sbin/telnet-passwd" \
  ${pamprogram:+"$dest$pamprogram"} ${recordsprogram:+"$dest$recordsprogram"}; do
  ! readelf -S "$f" | grep -q '\.debug_' || fail "$f is not stripped"
done

# The manual pages name the programs where they were installed, and this
# version; nothing else of them differs from doc/.
sbin=$(printf %s "$prefix/sbin" | sed 's/-/\\-/g')
for page in telnet-login.8 telnet-login-peer.8 telnet-passwd.8; do
  installed=$root/share/man/man8/$page
  ! grep -n '@[A-Z_]*@' "$installed" || fail "a placeholder was left in $page"
  grep -m1 '^\.TH ' "$installed" | grep -q " \"telnet-login $version\" \"System Manager's Manual\"\$" ||
    fail "$page's footer: $(grep -m1 '^\.TH ' "$installed")"
  [ "$(diff "$source/doc/$page" "$installed" | grep -c '^>')" = \
    "$(grep -c '@[A-Z_]*@' "$source/doc/$page")" ] || fail "$page differs from doc/$page"
done
for page in telnet-login.8 telnet-login-peer.8; do
  grep -qF "$sbin/telnet\\-login " "$root/share/man/man8/$page" ||
    fail "$page does not name $prefix/sbin/telnet-login"
done

# The service files start the program where it was installed.
grep -q "^ExecStart=-$prefix/sbin/telnet-login-peer /usr/sbin/telnetd " "$units/telnet-login@.service" &&
  grep -q "$prefix/sbin/telnet-login -h \$\${REMOTE_ADDR}\"\$" "$units/telnet-login@.service" ||
  fail "telnet-login@.service does not start $prefix/sbin/telnet-login-peer and $prefix/sbin/telnet-login"
inetd=$root/share/doc/telnet-login/examples/inetd.conf
grep -q "root	$prefix/sbin/telnet-login-peer	telnet-login-peer " "$inetd" &&
  grep -q "$prefix/sbin/telnet-login -h \${REMOTE_ADDR}\"\$" "$inetd" ||
  fail "inetd.conf does not start $prefix/sbin/telnet-login-peer and $prefix/sbin/telnet-login"
stunnel=$root/share/doc/telnet-login/examples/stunnel.conf
grep -q "^exec = $prefix/sbin/telnet-login-peer\$" "$stunnel" &&
  grep -q " -l $prefix/sbin/telnet-login\$" "$stunnel" ||
  fail "stunnel.conf does not start $prefix/sbin/telnet-login-peer and $prefix/sbin/telnet-login"
! grep -l '@[A-Z_]*@' "$units/telnet-login@.service" "$inetd" "$stunnel" ||
  fail "a placeholder was left"

# The example configuration directory takes accounts as it is.
etc=$dest/etc
cp -r "$root/share/doc/telnet-login/examples/telnet-login" "$etc"
# Installed as documentation, readable by all; in use, it is root's alone.
chmod 600 "$etc/passwd"
"$root/sbin/telnet-passwd" --etc "$etc" check >/dev/null || fail "check of the example passwd"
printf 'secret\n' | "$root/sbin/telnet-passwd" --etc "$etc" add alice --stdin >/dev/null ||
  fail "add to the example passwd"
"$root/sbin/telnet-passwd" --etc "$etc" check >/dev/null || fail "check after add"
echo "installed into $dest: $(echo "$actual" | wc -l) files"

# The uninstall target removes every installed file, and the directories
# of the program's own name with them.
rm -rf "$etc"
log=$(DESTDIR=$dest "$cmake" --build "$build" --target uninstall 2>&1) || {
  echo "$log" >&2; fail "the uninstall target"; }
left=$(find "$dest" ! -type d -o -name 'telnet-login*')
[ -z "$left" ] || { echo "$left" >&2; fail "left after uninstall"; }
