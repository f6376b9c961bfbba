// telnet-login-peer: tells the telnet daemon's command line the client's
// numeric address, which the daemon itself does not pass on.
//
// A super-server (inetd) or a TLS terminator (stunnel's exec mode) starts
// it for each connection in place of the telnet daemon:
//
//   telnet-login-peer [--from-env VARIABLE] [--per-source N] PROGRAM ARGUMENT0 [ARGUMENT...]
//
// It finds the client's address, sets REMOTE_ADDR to it (as systemd does
// for a socket unit with Accept=yes), replaces each "${REMOTE_ADDR}" in
// the arguments by it (as systemd does in ExecStart), and runs PROGRAM
// with the arguments (the first of them is its argument 0) as its child,
// which it ends at the login's deadline when it has started no program of
// its own by then (platform/watch.h); a source with --per-source
// connections already is turned away first. inetutils telnetd starts its
// login program with an empty environment and hands it only the client's
// reverse DNS name (%h), so its -E command line is where the address
// reaches telnet-login: "... REMOTE_ADDR=${REMOTE_ADDR}
// /usr/sbin/telnet-login -h ${REMOTE_ADDR}".
#pragma once

#include <string>
#include <vector>

#include "login/penalty_settings.h"

/// The connections one source may have at once unless --per-source says
/// otherwise.
constexpr int kDefaultPerSource = 10;

/// What the command line asks for.
struct PeerCommand {
  const char* from_env = nullptr;      // --from-env VARIABLE: the address is that variable's
  int per_source = kDefaultPerSource;  // --per-source N: 0 for no limit
  char** program = nullptr;            // PROGRAM ARGUMENT0 [ARGUMENT...], ending in nullptr
};

/// Reads the command line (argv[0] is telnet-login-peer's own): the
/// options, each at most once in any order, then the program. False when
/// it does not name a program and its argument 0, or --per-source is no
/// number from 0 to 10000.
bool parse_peer_command(int argc, char** argv, PeerCommand* out);

/// The client's numeric address. With --from-env, the value of that
/// variable (`env_value`; nullptr when unset), as a terminator that runs
/// the daemon on a connection of its own sets it: stunnel's exec mode
/// gives the program a local socket (a socket pair, or a TCP connection
/// over loopback, whose peer is stunnel itself) and sets REMOTE_HOST to
/// the client's address. Otherwise the peer of standard input, the
/// client's connection under inetd (`peer`: empty when standard input is
/// no TCP/IP connection or the client has gone). Empty when unknown: a
/// name is never taken.
std::string connection_address(bool from_env, const char* env_value, const std::string& peer);

/// The value of the variable `name` that the daemon's arguments set for
/// the program: what follows "NAME=" at the start of an argument or after a
/// blank in one (as in the -E command line of inetutils telnetd), up to the
/// next blank. nullopt-like: `*found` false when none sets it.
std::string setting_of(const std::vector<std::string>& args, const std::string& name, bool* found);

/// The LOGIN_TIMEOUT, in seconds, that the daemon's arguments hand the
/// program: the digits after "LOGIN_TIMEOUT=" at the start of an argument
/// or after a blank in one (as in the -E command line of inetutils
/// telnetd), read as the program reads the variable. 0 when none is given
/// or it asks for no limit.
long long login_timeout_of(const std::vector<std::string>& args);

/// How long the daemon has to start its program when the arguments set no
/// LOGIN_TIMEOUT: a client that has not even finished the telnet
/// negotiation by then never gets to a prompt.
constexpr long long kStartLimitSeconds = 60;

/// The name under which connections from `address` are counted (its
/// source under the penalties' settings `settings`, as a file name: an IPv4
/// address, or an IPv6 network "2001:db8:1:2::_64"); "" when they are not
/// counted (no address, or one of an exempt network).
std::string per_source_name(const std::string& address, const PenaltySettings& settings);

/// `args` with every "${REMOTE_ADDR}" replaced by `address`; nothing else
/// in them changes.
std::vector<std::string> with_remote_addr(std::vector<std::string> args,
                                          const std::string& address);
