// Fixtures for end-to-end tests through real telnet daemons: a free port, a
// daemon process that goes with the test, and a telnet client.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/free_port.h"

/// A daemon started with exactly `env` as its environment, in a process
/// group of its own with its output in `log_path`. When the object goes,
/// the group is sent SIGTERM and the daemon is waited for, and then every
/// process that it started and that is left (a login, a shell, at any
/// depth) is killed: the daemon runs under daemon-keeper, which inherits
/// them. The same happens when the thread that made the object ends
/// first. As root, the daemon runs away from the machine's login records
/// (records.h).
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env,
         const std::string& log_path);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  /// The daemon's process id (-1 when it could not be started).
  pid_t pid() const { return pid_; }

 private:
  pid_t keeper_ = -1;  // daemon-keeper, the daemon's parent
  pid_t pid_ = -1;
};

/// A telnet client on 127.0.0.1. It answers the daemon's option requests as
/// a plain terminal client does: the daemon may echo and suppress go-ahead,
/// everything else is refused. Received data is kept with the telnet
/// commands taken out and a CR NUL read as CR.
class TelnetClient {
 public:
  /// Connects, retrying for a while when the daemon is still starting.
  explicit TelnetClient(int port) : TelnetClient(port, "", "127.0.0.1") {}
  /// The same from the local address `from` ("" for any) to `to` (an IPv4
  /// or IPv6 address).
  TelnetClient(int port, const std::string& from, const std::string& to);
  ~TelnetClient();
  TelnetClient(const TelnetClient&) = delete;
  TelnetClient& operator=(const TelnetClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  /// Sends `s` as it is; false when the connection does not take it.
  bool send(const std::string& s);

  /// Waits for `text` in the data after the last match.
  bool expect(const std::string& text, int timeout_ms = 10000);
  /// True, moving the mark behind it, when `text` has already arrived.
  bool take(const std::string& text);
  /// Reads once what is there without waiting; false once the daemon has
  /// closed the connection.
  bool read_available();
  /// Reads until the daemon closes the connection.
  bool wait_closed(int timeout_ms = 10000);
  bool closed() const { return closed_; }
  /// Whether the daemon has sent anything yet, telnet commands included.
  bool heard_from() const { return heard_from_; }
  const std::string& data() const { return data_; }

 private:
  /// Waits up to `timeout_ms` for data and reads it; false on timeout or
  /// when the connection is closed.
  bool pump(int timeout_ms);
  void take_byte(unsigned char c);
  void negotiate(unsigned char verb, unsigned char option);

  enum State { kData, kCommand, kOption, kBlock, kBlockIac } state_ = kData;
  unsigned char verb_ = 0;      // the DO, DONT, WILL or WONT being read
  bool after_cr_ = false;       // the last data byte was CR
  bool daemon_does_[256] = {};  // options the daemon has on, as we agreed
  int fd_ = -1;
  bool closed_ = false;
  bool heard_from_ = false;
  std::string data_;
  size_t mark_ = 0;
};

/// How a client that never gets to a prompt ended.
struct IdleEnd {
  long long closed_after_ms = -1;  // from the start given; -1: still open at the end
  std::string data;                // what the daemon sent after the call began, commands and all
};

/// Idle clients on the connections `fds`: reads and drops what the daemon
/// sends, never answering its negotiation, and sends a telnet NOP on each
/// every `nop_every_ms` (a client that trickles; 0: none), until the
/// daemon has closed every one or `timeout_ms` has passed.
std::vector<IdleEnd> idle_until_closed(const std::vector<int>& fds, long long start_ms,
                                       int timeout_ms, int nop_every_ms = 0);

/// Silent clients, clients that trickle a telnet NOP a second, one that
/// answers the negotiation at once and one that answers it only after 5 s
/// (then all stay silent), from 127.0.0.2 to the daemon at `port` whose
/// LOGIN_TIMEOUT is `timeout` seconds (6 or more): adds a test failure
/// unless each connection is closed at its deadline from the connection
/// (generous bounds, the late one's well below the 5 s + `timeout` it
/// would get counted from the program's start). `daemon_log` is shown with
/// a failure.
void expect_idle_clients_end(int port, int timeout, const std::string& daemon_log);

/// Through the daemon at `port` (inetutils telnetd behind
/// telnet-login-peer, configuration directory `etc`): ten connections at
/// once from 127.0.0.2, silent or at the prompt, and an eleventh is told
/// "Too many connections from your address" and closed, while 127.0.0.3
/// is served; once two have gone the source connects again; and with
/// 127.0.0.0/29 exempt in `etc`'s penalties file it has more. Adds a test
/// failure otherwise (with `daemon_log`).
void expect_ten_at_once_per_source(int port, const std::string& etc, const std::string& daemon_log);

/// What reconnect_fast did.
struct FloodResult {
  int connected = 0;  // connections the daemon's host took
  long long elapsed_ms = 0;
};

/// One source (`from`) that connects to `port` on 127.0.0.1 and closes the
/// connection at once, `count` times, with up to 32 connections under way
/// at once, for `timeout_ms` at most: the way a client that is refused at
/// once keeps coming back.
FloodResult reconnect_fast(int port, const std::string& from, int count, int timeout_ms);

/// The name a telnet daemon gives a client on 127.0.0.1: the name the
/// address resolves to, or the address itself.
std::string loopback_host_name();

/// The command lines (argument 0 first) of the running processes of the
/// program at `path` whose environment holds every one of `env_entries`
/// ("NAME=value"). Other tests may run the same program at the same time:
/// an entry only this test's processes have (its ETC) keeps theirs out.
std::vector<std::vector<std::string>> command_lines_of(const std::string& path,
                                                       const std::vector<std::string>& env_entries);
inline std::vector<std::vector<std::string>> command_lines_of(const std::string& path,
                                                              const std::string& env_entry) {
  return command_lines_of(path, std::vector<std::string>{env_entry});
}
