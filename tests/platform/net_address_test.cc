#include "platform/net_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"

namespace {

TEST(NumericAddress, Table) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},  // one client, one form
      {"::1", "::1"},
      {"::ffff:198.51.100.7", "198.51.100.7"},  // mapped into IPv6: as IPv4
      {"::FFFF:c633:6407", "198.51.100.7"},
      // A link-local client as systemd writes it: the zone is this host's
      // interface (whatever its name, "%t" among them), the client the
      // address.
      {"fe80::c08f:faff:fe16:96b5%tap0", "fe80::c08f:faff:fe16:96b5"},
      {"fe80::1%eth0", "fe80::1"},
      {"fe80::1%Tx0", "fe80::1"},
      {"fe80::1%t", "fe80::1"},
      {"fe80::1%3", "fe80::1"},
      {"FE80::1%enp0s31f6", "fe80::1"},
      {"fe80::1%a-long-name.15", "fe80::1"},
      // Not an address: a name (also one that reads like an address to a
      // careless parser), a port, brackets, blanks, a zone of nothing, of a
      // name no interface can have, or after IPv4.
      {"fe80::1%", ""},
      {"fe80::1%%", ""},
      {"fe80::1%eth0%eth1", ""},
      {"fe80::1%eth 0", ""},
      {"fe80::1%eth0 ", ""},
      {"fe80::1%eth0\n", ""},
      {"fe80::1%a/b", ""},
      {"fe80::1%a:b", ""},
      {"fe80::1%sixteen-bytes-xx", ""},
      {"%eth0", ""},
      {"fe80::zz%eth0", ""},
      {"203.0.113.9%eth0", ""},
      {"localhost", ""},
      {"203.0.113.99.example.org", ""},
      {"203.0.113.9:23", ""},
      {"[2001:db8::1]", ""},
      {" 203.0.113.9", ""},
      {"203.0.113.9 ", ""},
      {"203.0.113", ""},
      {"0203.0.113.9", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(numeric_address(c.text), c.want) << c.text;
}

TEST(AddressOfEndpoint, OnlyAnAddressWithItsPort) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"127.0.0.1:51796", "127.0.0.1"},  // as busybox telnetd writes a client
      {"[::1]:2323", "::1"},
      {"[2001:db8::1]:1", "2001:db8::1"},
      {"[::ffff:198.51.100.7]:40000", "198.51.100.7"},
      {"203.0.113.9:65535", "203.0.113.9"},
      {"[fe80::c08f:faff:fe16:96b5%tap0]:51796", "fe80::c08f:faff:fe16:96b5"},
      {"[fe80::1%eth0]:23", "fe80::1"},
      {"[fe80::1%]:23", ""},
      {"[fe80::1%eth0]", ""},
      {"fe80::1%eth0:23", ""},
      {"[203.0.113.9%eth0]:23", ""},
      // A bare address may be a reverse DNS name that looks like one.
      {"203.0.113.99", ""},
      {"2001:db8::1", ""},
      {"2001:db8::1:2323", ""},
      {"[2001:db8::1]", ""},
      // A name with a port, a port out of range or not plainly written.
      {"host.example.org:23", ""},
      {"203.0.113.9:", ""},
      {"203.0.113.9:0", ""},
      {"203.0.113.9:65536", ""},
      {"203.0.113.9:023", ""},
      {"203.0.113.9:+23", ""},
      {"203.0.113.9:23 ", ""},
      {"[2001:db8::1]:x", ""},
      {"[2001:db8::1]2323", ""},
      {"[nonsense]:23", ""},
      {"[203.0.113.9]:23", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(address_of_endpoint(c.text), c.want) << c.text;
}

TEST(AddressBytes, AsTheRecordsKeepThem) {
  unsigned char b[16];
  ASSERT_TRUE(address_bytes("203.0.113.9", b));
  // The first four bytes are 203, 0, 113 and 9, and the rest are zero. The length 4 is given
  // because the second byte is zero and would otherwise end the literal.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 16),
            std::string("\xcb\x00\x71\x09", 4) + std::string(12, '\0'));
  ASSERT_TRUE(address_bytes("2001:db8::1", b));
  EXPECT_EQ(b[0], 0x20);
  EXPECT_EQ(b[15], 1);
  EXPECT_FALSE(address_bytes("localhost", b));
  // The buffer still held the IPv6 address from the call before, so this shows that a failure
  // clears it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 16), std::string(16, '\0'));
  EXPECT_FALSE(address_bytes("", b));
}

/// A listener on loopback and a client connected to it from `source`;
/// `server` is the accepted end (-1 when that failed).
struct Connection {
  int listener = -1, client = -1, server = -1;

  Connection(int family, const char* source) {
    // Zeroed, so both ports are 0 and the kernel picks a free one for each bind.
    sockaddr_storage at = {}, from = {};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
      auto* f = reinterpret_cast<sockaddr_in*>(&from);
      f->sin_family = AF_INET;
      inet_pton(AF_INET, source, &f->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      auto* f = reinterpret_cast<sockaddr_in6*>(&from);
      f->sin6_family = AF_INET6;
      inet_pton(AF_INET6, source, &f->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The order matters: getsockname puts the port the kernel chose into `at` before connect uses
    // it, and the client is bound first so that it connects from `source`. The backlog lets
    // connect finish before accept4, so one thread can play both ends.
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), len) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0 &&
        bind(client, reinterpret_cast<sockaddr*>(&from), len) == 0 &&
        connect(client, reinterpret_cast<sockaddr*>(&at), len) == 0) {
      server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  ~Connection() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) close(fd);
    }
  }
};

TEST(PeerAddress, OfATcpConnection) {
  Connection v4(AF_INET, "127.0.0.7");
  ASSERT_GE(v4.server, 0);
  EXPECT_EQ(peer_address(v4.server), "127.0.0.7");
  EXPECT_EQ(peer_address(v4.listener), "");  // not connected

  Connection v6(AF_INET6, "::1");
  if (v6.server < 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(peer_address(v6.server), "::1");
}

TEST(PeerAddress, NoneForWhatIsNoNetworkConnection) {
  int pair[2];
  // A connected pair does have a peer, but one without an IP address.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  EXPECT_EQ(peer_address(a.get()), "");
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  EXPECT_EQ(peer_address(r.get()), "");
  EXPECT_EQ(peer_address(-1), "");
}

}  // namespace
