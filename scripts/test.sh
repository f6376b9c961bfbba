#!/usr/bin/env bash
# Builds the program and runs every test.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh --install-only  only installs what the tests need
# Run as root on a fresh Debian machine, it first installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/install-packages.sh
install_packages cmake g++ make libcrypt-dev libgtest-dev libbenchmark-dev busybox-static man-db groff-base \
  inetutils-telnetd systemd procps fail2ban rsyslog nftables iproute2 strace
# The fail2ban jail's journal backend, a DNS server for the reverse name of
# a client (the fail2ban test), and telnet over TLS (stunnel, and openssl's
# client).
install_packages python3-systemd dnsmasq-base stunnel4 openssl
# The Debian package's test builds the package and checks it.
install_packages build-essential debhelper dpkg-dev lintian
# The login through PAM: Linux-PAM's headers, and pam_wrapper (with
# pam_matrix) for a PAM stack of the tests' own.
install_packages libpam0g-dev libpam-wrapper
# Where the release keeps logins in wtmpdb and lastlog2 (Debian 13): their
# tools and PAM modules, which the tests read and run, and the libraries'
# headers (and sd-bus's, for logind) for the program's records helper;
# and pam_systemd (libpam-systemd, as the installer sets up), through which
# a PAM login gets the logind session that who and w list there.
release=$(. /etc/os-release && echo "${VERSION_ID%%.*}")
if [ "${release:-0}" -ge 13 ] 2>/dev/null; then
  install_packages wtmpdb libpam-wtmpdb libwtmpdb-dev lastlog2 libpam-lastlog2 liblastlog2-dev \
    libsystemd-dev libpam-systemd
fi
# The inetd test runs inetutils-inetd, which would replace another inetd
# (xinetd, openbsd-inetd): a machine with one keeps it and skips the test.
if ! dpkg-query -W -f='${db:Status-Abbrev}${Provides}\n' 2>/dev/null | grep '^ii.*inet-superserver' >/dev/null; then
  install_packages inetutils-inetd
fi
# The LDAP directory test's slapd, nslcd and PAM modules, left inert on the machine.
. scripts/install-directory.sh
install_directory_packages
[ "${1:-}" != "--install-only" ] || exit 0

build=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
# The test command needs every test: a missing GoogleTest is an error here.
cmake -S . -B "$build" -DBUILD_TESTING=ON -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON "${flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest -j"$(nproc)" --output-on-failure
