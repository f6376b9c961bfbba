// telnet-login-peer [--from-env VARIABLE] PROGRAM ARGUMENT0 [ARGUMENT...]:
// runs PROGRAM (a telnet daemon) with the client's numeric address in
// REMOTE_ADDR and in place of each "${REMOTE_ADDR}" of its arguments. See
// login/peer_command.h.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "login/peer_command.h"
#include "platform/net_address.h"

namespace {

/// Standard error is the client's connection under inetd: short words.
void say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  PeerCommand command;
  if (!parse_peer_command(argc, argv, &command)) {
    say("usage: telnet-login-peer [--from-env VARIABLE] PROGRAM ARGUMENT0 [ARGUMENT...]\n");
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
  std::vector<char*> c_args;
  for (std::string& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  execv(command.program[0], c_args.data());
  int error = errno;
  say("telnet-login-peer: cannot execute ");
  say(command.program[0]);
  say(": ");
  say(strerror(error));
  say("\n");
  return 126;
}
