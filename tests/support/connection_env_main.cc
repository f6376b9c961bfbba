// connection-env PROGRAM [ARGUMENT...]
// Runs PROGRAM on an accepted connection (standard input) as systemd starts
// a service of a socket with Accept=yes: REMOTE_ADDR and REMOTE_PORT are
// set to the client's numeric address and port, and ${REMOTE_ADDR} and
// ${REMOTE_PORT} in the arguments are replaced by them, as systemd expands
// them in ExecStart. For systemd-socket-activate, which sets neither.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

/// The client's address as systemd writes it: an IPv4 address mapped into
/// IPv6 as plain IPv4.
bool peer(std::string& address, std::string& port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getpeername(0, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = std::to_string(ntohs(in->sin_port));
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    port = std::to_string(ntohs(in6->sin6_port));
  } else {
    return false;
  }
  address = text;
  return true;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: connection-env PROGRAM [ARGUMENT...]\n");
    return 126;
  }
  std::string address, port;
  if (!peer(address, port)) {
    perror("connection-env: standard input is no connection");
    return 126;
  }
  setenv("REMOTE_ADDR", address.c_str(), 1);
  setenv("REMOTE_PORT", port.c_str(), 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<char*> c_args;
  for (std::string& a : args) {
    replace_all(a, "${REMOTE_ADDR}", address);
    replace_all(a, "${REMOTE_PORT}", port);
    c_args.push_back(a.data());
  }
  c_args.push_back(nullptr);
  execv(c_args[0], c_args.data());
  perror(c_args[0]);
  return 127;
}
