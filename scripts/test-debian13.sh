#!/usr/bin/env bash
# Runs the test command (scripts/test.sh) on a fresh Debian 13 (trixie):
# a new root from debootstrap, booted with its own systemd in a container
# (systemd-nspawn) with a private network, where a clean clone of the
# checkout's committed HEAD in /root/telnet-login installs what it needs
# and runs every test, the Debian package's too.
#   scripts/test-debian13.sh [scripts/test.sh's options]
# Run as root. Exits with the suite's status; the container is stopped
# and its root deleted whatever happens.
#
# Only debootstrap's result is kept between runs, in
# /var/cache/telnet-login-ci (TELNET_LOGIN_CI_CACHE to choose another
# place): everything the suite needs is installed into each fresh copy by
# scripts/test.sh itself, as on a new machine. DEBIAN_MIRROR chooses the
# mirror (http://deb.debian.org/debian).
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" = 0 ] || { echo "test-debian13.sh: needs root (debootstrap, systemd-nspawn)" >&2; exit 1; }
. scripts/install-packages.sh
install_packages debootstrap systemd-container git

cache=${TELNET_LOGIN_CI_CACHE:-/var/cache/telnet-login-ci}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
base=$cache/trixie-debootstrap.tar
commit=$(git rev-parse HEAD)

# The debootstrap result, made once per machine; the lock keeps two runs
# from making it at once.
mkdir -p "$cache"
(
  flock 9
  if [ ! -f "$base" ]; then
    echo "debootstrap trixie into $base"
    tmp=$(mktemp -d "$cache/debootstrap.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    debootstrap --include=systemd-sysv,dbus trixie "$tmp/root" "$mirror" >"$tmp/log" 2>&1 || {
      tail -30 "$tmp/log" >&2; exit 1; }
    tar -C "$tmp/root" --numeric-owner --xattrs -cf "$base.new" .
    mv "$base.new" "$base"
  fi
) 9>"$cache/lock"

work=$(mktemp -d /var/tmp/telnet-login-debian13.XXXXXX)
root=$work/root
machine=
nspawn_pid=
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  # nspawn asks the container's systemd to shut down (SIGRTMIN+3) on
  # SIGTERM; after a minute it is killed with all it holds.
  kill -TERM "$nspawn_pid" 2>/dev/null || true
  for _ in $(seq 600); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    echo "the container did not stop: killed" >&2
    kill -KILL -- "-$nspawn_pid" 2>/dev/null || kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
}
cleanup() {
  stop_container
  # Nothing of the container may stay mounted before its root goes.
  { grep -o " $root[^ ]*" /proc/self/mounts || true; } | sort -r | while read -r m; do umount -l "$m" || true; done
  rm -rf --one-file-system "$work"
  rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$root"
tar -C "$root" --numeric-owner --xattrs -xf "$base"
# The release's own mirrors, as the installer sets them up.
rm -f "$root/etc/apt/sources.list"
cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: trixie trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: trixie-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
echo debian13 >"$root/etc/hostname"
printf '127.0.1.1\tdebian13\n' >>"$root/etc/hosts"
# A clean clone of what is committed, in root's home (0700), where a new
# root user clones it.
git clone -q --no-checkout "$PWD" "$root/root/telnet-login"
git -C "$root/root/telnet-login" checkout -q --detach "$commit"
echo "Debian $(cat "$root/etc/debian_version") in $root, telnet-login $(git log -1 --format='%h %s' "$commit")"

# A name of its own, so that runs side by side do not meet in nspawn's
# directories under /run.
machine=debian13-$$
nspawn=(systemd-nspawn -q -D "$root" --register=no --keep-unit --machine="$machine")
login_env=(env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 TERM=dumb
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)

# apt with the host's network, before the boot: the packages the suite
# needs, as scripts/test.sh installs them.
started=$(date +%s)
setsid "${nspawn[@]}" --pipe "${login_env[@]}" /root/telnet-login/scripts/test.sh --install-only </dev/null
echo "packages installed in $(($(date +%s) - started)) s"

# The boot, with a network of its own (only loopback): nothing the tests
# start listens on the host's. nspawn's defaults give the tests what they
# use (namespaces, nftables rules in the container's network, pseudo-
# terminals, systemd-run and the journal): no capability or system call
# is added.
# systemd 257 runs on the unified cgroup hierarchy only, which nspawn
# gives it on a host with the legacy or hybrid one when asked to.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 setsid "${nspawn[@]}" --boot --private-network \
  </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 300); do
  leader=$(pgrep -P "$nspawn_pid" | head -1 || true)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/console.log" >&2; exit 1; }
  leader=
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console.log" >&2; echo "the container's systemd did not start" >&2; exit 1; }
inside() { nsenter --target "$leader" --all "${login_env[@]}" "$@"; }
# Until the boot is done (systemd answers only once it has made its
# socket, a moment after it started).
state=
for _ in $(seq 600); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded | maintenance | stopping) break ;; esac
  sleep 0.2
done
if [ "$state" != running ]; then
  echo "the container's system is $state:" >&2
  inside systemctl --failed --no-pager >&2 || true
fi

# The test command, as root logged in on the console would run it: in a
# unit of the container's systemd, so that the tests' processes are in its
# cgroups, with standard output and error here.
status=0
inside systemd-run --quiet --wait --pipe --collect --service-type=exec -p WorkingDirectory=/root/telnet-login \
  -p Environment=HOME=/root -p Environment=LANG=C.UTF-8 \
  /root/telnet-login/scripts/test.sh "$@" </dev/null || status=$?
echo "Debian 13: scripts/test.sh $* exited $status after $(($(date +%s) - started)) s"
exit $status
