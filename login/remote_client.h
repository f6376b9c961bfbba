// The client of this run: where its connection comes from.
//
// Two answers, each found once per run, when first asked:
//
// - The client's numeric address, taken from the connection, never from a
//   name: the system log (and so fail2ban) names the client by it, and
//   whatever acts on a source of failures counts by it. A telnet daemon's
//   -h HOST is never taken for it: telnetd's %h is the reverse DNS name of
//   the client's address when it has one, a name the client's owner
//   chooses, and it may well read "203.0.113.99".
// - The remote host the records show (utmp, wtmp, btmp), as the system's
//   login shows it: the daemon's -h HOST as given.
//
// The address comes, in this order, from
//   1. REMOTE_ADDR: telnet-login-peer (under the systemd units, inetd and
//      stunnel) sets it before it starts the daemon, as systemd does for
//      each connection that a socket unit with Accept=yes accepts; the
//      command lines hand it on through the daemon;
//   2. the record busybox telnetd writes in utmp for this very run (a
//      LOGIN_PROCESS record of this process on this terminal), when it
//      names the client as an address with a port ("127.0.0.1:51796",
//      "[2001:db8::1]:2323"), the form in which busybox writes the peer of
//      the connection: a name from DNS never has a colon, so a daemon that
//      writes the client's name there (inetutils telnetd writes its %h) is
//      never taken for an address.
// Nothing else: without either the address is unknown.
#pragma once

#include <string>

#include "platform/login_records.h"

/// Starts the run's answers afresh: `host_argument` is the daemon's -h HOST
/// (nullptr when it gave none), which must outlive the run; REMOTE_ADDR is
/// read now. Nothing else is looked at yet. `find_record` finds the
/// daemon's utmp record (the program's own unless a test gives another); it
/// is called at most once in the run, and only when an answer needs it.
void remote_client_start(const char* host_argument, DaemonRecord (*find_record)() = daemon_record);

/// The client's numeric address ("203.0.113.9", "2001:db8::1"; an IPv4
/// address mapped into IPv6 as the IPv4 address), from the sources above;
/// empty when unknown. Reads utmp (once) only when REMOTE_ADDR gave none.
const std::string& remote_address();

/// The remote host the records show: -h HOST as given; else the address
/// that REMOTE_ADDR gave; else the host the daemon wrote in its utmp record
/// (as written: "127.0.0.1:51796"). Empty when unknown. Reads utmp (once)
/// only in the last case.
const std::string& remote_host();
