// telnet-login-peer [--from-env VARIABLE] [--per-source N] PROGRAM
// ARGUMENT0 [ARGUMENT...]: turns away a source that has N connections
// already, runs PROGRAM (a telnet daemon) with the client's numeric address
// in REMOTE_ADDR and in place of each "${REMOTE_ADDR}" of its arguments,
// and ends it at the login's deadline when it has not started its program
// by then. See login/peer_command.h.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "login/peer_command.h"
#include "login/penalties.h"
#include "platform/net_address.h"
#include "platform/penalty_store.h"
#include "platform/slot_lock.h"
#include "platform/system.h"
#include "platform/watch.h"

namespace {

// What a source that already has its connections gets, before any telnet
// negotiation (plain text is what a telnet client shows as it is).
constexpr char kTooMany[] = "\r\nToo many connections from your address; try again later.\r\n";

/// Standard error is the client's connection under inetd: short words.
void say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

/// In the child, when the daemon cannot be started (errno says why).
void tell_exec_failure(const char* path) {
  int error = errno;
  say("telnet-login-peer: cannot execute ");
  say(path);
  say(": ");
  say(strerror(error));
  say("\n");
}

/// The penalties' settings of the configuration directory that the
/// daemon's arguments hand the program (ETC=...), or of this process's ETC
/// (the socket units set it for the service): the exempt networks and the
/// sizes of a source. A fault in them is the program's to report.
PenaltySettings settings_for(const std::vector<std::string>& args) {
  bool found;
  std::string etc = setting_of(args, "ETC", &found);
  const char* own = getenv("ETC");
  std::string saved = own != nullptr ? own : "";
  if (found) setenv("ETC", etc.c_str(), 1);
  std::vector<std::string> problems;
  PenaltySettings settings = read_penalty_settings(&problems);
  // The daemon gets this process's environment as it was.
  if (found && own != nullptr) setenv("ETC", saved.c_str(), 1);
  if (found && own == nullptr) unsetenv("ETC");
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  PeerCommand command;
  if (!parse_peer_command(argc, argv, &command)) {
    say("usage: telnet-login-peer [--from-env VARIABLE] [--per-source N] PROGRAM ARGUMENT0 "
        "[ARGUMENT...]\n");
    return 2;
  }
  bool from_env = command.from_env != nullptr;
  std::string address = connection_address(from_env, from_env ? getenv(command.from_env) : nullptr,
                                           from_env ? "" : peer_address(STDIN_FILENO));
  if (address.empty()) {
    // Without an address the daemon's records could name the client only
    // by a name it chose: no service rather than that.
    say("telnet-login-peer: the client's address is unknown\n");
    return 1;
  }
  setenv("REMOTE_ADDR", address.c_str(), 1);
  std::vector<std::string> args;
  for (char** a = command.program + 1; *a != nullptr; a++) args.push_back(*a);
  args = with_remote_addr(args, address);
  // A source has at most --per-source connections at once: a slot of its
  // own in the login's directory for as long as the connection lasts. When
  // the slots cannot be used, nobody is turned away for it.
  const PenaltySettings settings = settings_for(args);
  Slot slot;
  if (command.per_source > 0) {
    std::string name = per_source_name(address, settings);
    if (!name.empty()) mkdir(kPenaltyDir, 0700);  // the penalty table's, as it makes it
    if (!name.empty() &&
        take_slot(std::string(kPenaltyDir) + "/sources", name, command.per_source, &slot) == 0) {
      ssize_t ignored = write(STDOUT_FILENO, kTooMany, strlen(kTooMany));
      (void)ignored;
      return 1;
    }
  }
  std::vector<char*> c_args;
  for (std::string& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  // This process starts with the connection: the login's time counts from
  // here. inetutils telnetd starts the program only once the client has
  // answered its negotiation, so a client that never answers (or answers
  // a byte at a time) would hold the connection for ever without a
  // deadline kept outside the daemon.
  long long seconds = login_timeout_of(args);
  if (seconds == 0) seconds = kStartLimitSeconds;
  bool ended_unstarted = false;
  int status = run_until_started(command.program[0], c_args.data(), monotonic_ms() + seconds * 1000,
                                 tell_exec_failure, &ended_unstarted);
  // A connection that never got to a prompt counts against its source as
  // one that ends at the deadline at the prompt does: a source cannot hold
  // connections for nothing at no cost by never answering.
  if (ended_unstarted) penalise_unstarted_connection(address, settings);
  return status;
}
