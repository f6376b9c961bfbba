#!/usr/bin/env bash
# Runs a telnet service on 127.0.0.1 (port 2323, or $PORT) that uses
# telnet-login, with a demo configuration directory in build/demo-etc.
# Connect with:  telnet 127.0.0.1 2323   (name: guest, password: $DEMO_PASSWORD or "guest")
# Run as root on a fresh Debian machine, it first installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
port=${PORT:-2323}
password=${DEMO_PASSWORD:-guest}

. scripts/install-packages.sh
install_packages cmake g++ make libcrypt-dev busybox-static telnet

# Configure without the tests the first time (the demo does not need
# them); an existing build keeps its own settings.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build build -j"$(nproc)" --target telnet-login telnet-passwd >/dev/null

# The demo configuration directory: one account, a notice, a message of the day.
etc=$top/build/demo-etc
home=$top/build/demo-home
mkdir -p "$etc" "$home"
if [ "$(id -u)" = 0 ]; then
  uid=65534 gid=65534   # the shell of a demo login runs as nobody
else
  uid=$(id -u) gid=$(id -g)
fi
chown "$uid:$gid" "$home" 2>/dev/null || true
chmod 0755 "$home"
rm -f "$etc/passwd" "$etc/passwd.bak"
# The guest deliberately shares the ids of an existing user (nobody, or
# whoever runs the demo): --non-unique says so.
printf '%s\n' "$password" | build/telnet-passwd --etc "$etc" add guest --stdin --non-unique \
  --uid "$uid" --gid "$gid" --fullname "Demo Guest" --home "$home" --shell "/bin/sh -i"
chmod 0600 "$etc/passwd"
printf 'Demo telnet service on %s.\nLog in as "guest".\n\n' "$(hostname)" > "$etc/issue"
printf 'Welcome, guest. Type "exit" to log out.\n' > "$etc/motd"

echo "telnet service on 127.0.0.1:$port; connect with: telnet 127.0.0.1 $port"
echo "account: guest / $password; logs in $etc (Ctrl-C stops the service)"
# The daemon passes its environment on to each login; -f /dev/null keeps
# the daemon's own issue text out of the way of the program's. An idle
# connection is closed after a minute; bash does not export HOSTNAME.
export TELNET_COMSPEC=/bin/sh ETC=$etc LOGIN_TIMEOUT=60 HOSTNAME="$(hostname)"
exec busybox telnetd -F -b "127.0.0.1:$port" -f /dev/null -l "$top/build/telnet-login"
