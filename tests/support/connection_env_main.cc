// connection-env PROGRAM [ARGUMENT...]
// Runs PROGRAM on an accepted connection (standard input) as systemd starts
// a service of a socket with Accept=yes: REMOTE_ADDR and REMOTE_PORT are
// set to the client's numeric address and port, and ${REMOTE_ADDR} and
// ${REMOTE_PORT} in the arguments are replaced by them, as systemd expands
// them in ExecStart ("$$" is a "$" that starts no variable). A link-local
// client is written with its zone, the name of the interface it came in
// on, as systemd writes it ("fe80::1%eth0"). For systemd-socket-activate,
// which sets neither.
#include <arpa/inet.h>
#include <net/if.h>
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
      char name[IF_NAMESIZE] = {};
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && in6->sin6_scope_id != 0) {
        address = std::string(text) + "%" +
                  (if_indextoname(in6->sin6_scope_id, name) != nullptr
                       ? std::string(name)
                       : std::to_string(in6->sin6_scope_id));
        port = std::to_string(ntohs(in6->sin6_port));
        return true;
      }
    }
    port = std::to_string(ntohs(in6->sin6_port));
  } else {
    return false;
  }
  address = text;
  return true;
}

/// `s` with ${REMOTE_ADDR} and ${REMOTE_PORT} replaced and each "$$" made
/// "$", left to right, as systemd expands a command line.
std::string expand(const std::string& s, const std::string& address, const std::string& port) {
  std::string out;
  for (size_t at = 0; at < s.size();) {
    if (s.compare(at, 2, "$$") == 0) {
      out += '$';
      at += 2;
    } else if (s.compare(at, 14, "${REMOTE_ADDR}") == 0) {
      out += address;
      at += 14;
    } else if (s.compare(at, 14, "${REMOTE_PORT}") == 0) {
      out += port;
      at += 14;
    } else {
      out += s[at++];
    }
  }
  return out;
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
    a = expand(a, address, port);
    c_args.push_back(a.data());
  }
  c_args.push_back(nullptr);
  execv(c_args[0], c_args.data());
  perror(c_args[0]);
  return 127;
}
