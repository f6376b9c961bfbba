#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace {

// The ports below this are left to the host's own services.
constexpr int kLowest = 10000;

/// The range the kernel takes the local ports of connections from.
void connection_ports(int* low, int* high) {
  *low = 32768;  // the kernel's default
  *high = 60999;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    int l, h;
    if (fscanf(f, "%d %d", &l, &h) == 2 && l <= h) {
      *low = l;
      *high = h;
    }
    fclose(f);
  }
}

/// Binds a socket to 127.0.0.1:`port` (any port for 0); the port bound,
/// or -1.
int bind_port(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int bound = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    bound = ntohs(a.sin_port);
  }
  close(s);
  return bound;
}

}  // namespace

int free_port() {
  int low, high;
  connection_ports(&low, &high);
  // Below the connections' range and above it; chosen at random, so that
  // tests that ask at the same time hardly ever get the same one.
  int below = low > kLowest ? low - kLowest : 0;
  int above = high < 65535 ? 65535 - high : 0;
  if (below + above > 0) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> any(0, below + above - 1);
    for (int tries = 0; tries < 100; tries++) {
      int n = any(pick);
      int port = n < below ? kLowest + n : high + 1 + (n - below);
      if (bind_port(port) == port) return port;
    }
  }
  return bind_port(0);  // no such range here: any free port
}
