// Where the client comes from, as each deployment tells it, and never as
// DNS names it.
#include "login/remote_client.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"

namespace {

DaemonRecord g_record;  // what the daemon's utmp record holds in a case
int g_reads = 0;        // how often utmp was read in the case

// Passed to remote_client_start as the utmp reader. It takes no arguments, so the record to give
// and the count of calls go through the two globals, which a test sets before the start.
DaemonRecord fake_record() {
  g_reads++;
  return g_record;
}

// Both flags set: only such a record may yield an address. The table's {true, false, ...} row
// still gives its host, but an empty address.
DaemonRecord record_of_this_run(const char* host) { return {true, true, host}; }

TEST(RemoteClient, AddressFromTheConnectionHostAsTheDaemonNamedIt) {
  const DaemonRecord none;
  struct Case {
    const char* what;
    const char* host_argument;  // -h HOST
    const char* remote_addr;    // REMOTE_ADDR
    DaemonRecord record;
    const char* address;  // remote_address()
    // The first of these that is not empty: -h, the address from REMOTE_ADDR, the record's host
    // with its port left on.
    const char* host;     // remote_host()
    // 0 where REMOTE_ADDR settles the address; otherwise 1, even with -h given, because the
    // address still needs the record.
    int reads;            // utmp reads for both answers
  } cases[] = {
      {"systemd units", "203.0.113.9", "203.0.113.9", none, "203.0.113.9", "203.0.113.9", 0},
      {"inetd through telnet-login-peer", "127.0.0.1", "127.0.0.1", record_of_this_run("localhost"),
       "127.0.0.1", "127.0.0.1", 0},
      {"inetd with %h: a reverse DNS name that reads like an address", "203.0.113.99", nullptr,
       record_of_this_run("203.0.113.99"), "", "203.0.113.99", 1},
      {"inetd with %h: a name", "evil.example.org", nullptr, none, "", "evil.example.org", 1},
      {"busybox telnetd", nullptr, nullptr, record_of_this_run("127.0.0.1:51796"), "127.0.0.1",
       "127.0.0.1:51796", 1},
      {"busybox telnetd, IPv6", nullptr, nullptr, record_of_this_run("[2001:db8::1]:2323"),
       "2001:db8::1", "[2001:db8::1]:2323", 1},
      {"busybox telnetd, IPv4 mapped into IPv6", nullptr, nullptr,
       record_of_this_run("[::ffff:198.51.100.7]:40000"), "198.51.100.7",
       "[::ffff:198.51.100.7]:40000", 1},
      {"a record of the terminal only, left by an earlier run",
       nullptr,
       nullptr,
       {true, false, "198.51.100.7:4000"},
       "",
       "198.51.100.7:4000",
       1},
      {"busybox telnetd in stunnel's exec mode", nullptr, "198.51.100.7", record_of_this_run(""),
       "198.51.100.7", "198.51.100.7", 0},
      {"REMOTE_ADDR mapped into IPv6", "x", "::ffff:198.51.100.7", none, "198.51.100.7", "x", 0},
      {"REMOTE_ADDR that is no address", "203.0.113.99", "localhost", none, "", "203.0.113.99", 1},
      {"REMOTE_ADDR empty (unset where the unit expanded it)", "", "", none, "", "", 1},
      {"an empty -h", "", "203.0.113.9", none, "203.0.113.9", "203.0.113.9", 0},
      {"nothing known", nullptr, nullptr, none, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("REMOTE_ADDR", c.remote_addr);
    g_record = c.record;
    g_reads = 0;
    // Also drops the answers kept from the row before.
    remote_client_start(c.host_argument, fake_record);
    EXPECT_EQ(remote_address(), c.address);
    EXPECT_EQ(remote_host(), c.host);
    EXPECT_EQ(remote_address(), c.address);  // kept
    // Counted after three questions, so a read for each would show as 3.
    EXPECT_EQ(g_reads, c.reads);
  }
}

TEST(RemoteClient, NothingIsReadUntilAskedAndUtmpOnlyOnce) {
  ScopedEnv env("REMOTE_ADDR", nullptr);
  g_record = record_of_this_run("127.0.0.1:51796");
  g_reads = 0;
  remote_client_start(nullptr, fake_record);
  EXPECT_EQ(g_reads, 0);
  EXPECT_EQ(remote_host(), "127.0.0.1:51796");
  EXPECT_EQ(remote_address(), "127.0.0.1");
  // Host first, then address, the reverse of the table's order: one read serves both either way.
  EXPECT_EQ(g_reads, 1);
  // REMOTE_ADDR is read at the start: set later, it changes nothing.
  ScopedEnv later("REMOTE_ADDR", "203.0.113.9");
  EXPECT_EQ(remote_address(), "127.0.0.1");
  // A new run starts afresh.
  remote_client_start(nullptr, fake_record);
  EXPECT_EQ(remote_address(), "203.0.113.9");
  // The count was not reset, so 1 means that the second start read no record: REMOTE_ADDR now
  // answers, though g_record still holds the old host.
  EXPECT_EQ(g_reads, 1);
}

}  // namespace
