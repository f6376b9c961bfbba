// telnet-login-peer: the address it hands on, and where.
#include "login/peer_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Options come first and are optional; what is left must hold at least two words, the path to run
// and the program's argument 0. So "/usr/sbin/telnetd" alone is refused while "/usr/sbin/telnetd
// telnetd" passes, and an unknown option such as "--frm-env" is refused instead of being taken for
// the program.
TEST(PeerCommand, CommandLine) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    const char* from_env;  // nullptr: none
    std::vector<std::string> program;
  } cases[] = {
      {{"telnet-login-peer", "/usr/sbin/telnetd", "telnetd", "-h"},
       true,
       nullptr,
       {"/usr/sbin/telnetd", "telnetd", "-h"}},
      {{"telnet-login-peer", "/usr/sbin/telnetd", "telnetd"},
       true,
       nullptr,
       {"/usr/sbin/telnetd", "telnetd"}},
      {{"telnet-login-peer", "--from-env", "REMOTE_HOST", "/usr/bin/env", "env", "-i"},
       true,
       "REMOTE_HOST",
       {"/usr/bin/env", "env", "-i"}},
      {{"telnet-login-peer", "/usr/sbin/telnetd"}, false, nullptr, {}},  // no argument 0
      {{"telnet-login-peer"}, false, nullptr, {}},
      {{"telnet-login-peer", "--from-env", "REMOTE_HOST"}, false, nullptr, {}},
      {{"telnet-login-peer", "--from-env", "REMOTE_HOST", "/bin/x"}, false, nullptr, {}},
      {{"telnet-login-peer", "--from-env"}, false, nullptr, {}},
      {{"telnet-login-peer", "--frm-env", "X", "/bin/x", "x"}, false, nullptr, {}},
  };
  // The loop variable is not const because data() yields the writable char* that the parser's argv
  // needs only on a non-const string.
  for (Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    std::vector<char*> argv;
    for (std::string& a : c.argv) argv.push_back(a.data());
    // Stands in for the null that ends main's argv. It is left out of the count passed below, and
    // the walk over command.program relies on it to stop.
    argv.push_back(nullptr);
    PeerCommand command;
    // A mismatch ends the whole test here, so the code below never walks a program list that a
    // failed parse did not fill in.
    ASSERT_EQ(parse_peer_command(static_cast<int>(c.argv.size()), argv.data(), &command), c.ok);
    if (!c.ok) continue;
    // EXPECT_STREQ takes two null pointers as equal and null as different from any string, so "no
    // option given" is checked without a branch.
    EXPECT_STREQ(command.from_env, c.from_env);
    std::vector<std::string> program;
    for (char** a = command.program; *a != nullptr; a++) program.push_back(*a);
    EXPECT_EQ(program, c.program);
  }
}

// The flag alone picks the source, and there is no falling back to the other one: with the
// variable unset or holding a name, the result is "" even though the peer is 127.0.0.1. The
// address is also rewritten in its usual form, 2001:DB8::1 becoming 2001:db8::1.
TEST(PeerCommand, AddressFromTheConnectionOrFromTheNamedVariable) {
  struct Case {
    const char* what;
    bool from_env;
    const char* env_value;
    const char* peer;
    const char* want;
  } cases[] = {
      {"inetd", false, nullptr, "203.0.113.9", "203.0.113.9"},
      {"inetd: a variable of that name counts for nothing", false, "198.51.100.7", "203.0.113.9",
       "203.0.113.9"},
      {"inetd: the client already gone", false, "198.51.100.7", "", ""},
      {"stunnel's exec mode: never its own side of the socket", true, "198.51.100.7", "127.0.0.1",
       "198.51.100.7"},
      {"stunnel, IPv6", true, "2001:DB8::1", "", "2001:db8::1"},
      // stunnel names a link-local client with its zone, this host's
      // interface: the address goes on without it, so that no '%' reaches
      // telnetd's command line, which expands %t, %h and the like.
      {"stunnel, link-local", true, "fe80::c08f:faff:fe16:96b5%tap0", "",
       "fe80::c08f:faff:fe16:96b5"},
      {"stunnel, a zone of nothing", true, "fe80::1%", "", ""},
      {"a name is no address", true, "evil.example.org", "127.0.0.1", ""},
      {"the variable unset", true, nullptr, "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_address(c.from_env, c.env_value, c.peer), c.want) << c.what;
  }
}

// Only the exact text ${REMOTE_ADDR} is replaced, at each place it occurs, so the fourth argument
// changes twice. The last argument holds near misses: no braces, another name, and a brace left
// open.
TEST(PeerCommand, EveryRemoteAddrReplacedAndNothingElse) {
  std::vector<std::string> args = {
      "telnetd", "-h", "-E",
      "/usr/bin/env ETC=/etc/telnet-login REMOTE_ADDR=${REMOTE_ADDR} /usr/sbin/telnet-login -h "
      "${REMOTE_ADDR}",
      "$REMOTE_ADDR ${REMOTE_PORT} %h ${REMOTE_ADDR"};
  std::vector<std::string> want = {
      "telnetd", "-h", "-E",
      "/usr/bin/env ETC=/etc/telnet-login REMOTE_ADDR=2001:db8::1 /usr/sbin/telnet-login -h "
      "2001:db8::1",
      "$REMOTE_ADDR ${REMOTE_PORT} %h ${REMOTE_ADDR"};
  EXPECT_EQ(with_remote_addr(args, "2001:db8::1"), want);
}

// The deadline the peer keeps is the LOGIN_TIMEOUT the daemon's command
// line hands the program, read as the program reads it.
TEST(PeerCommand, TheLoginTimeoutOfTheDaemonsArguments) {
  // Zero stands for no limit, no such variable and an unreadable value alike. The name has to
  // start a word, so MY_LOGIN_TIMEOUT=5 gives 0, and the value ends at the next space, so
  // "LOGIN_TIMEOUT= ETC=/x" is empty. The eleven digits would fit a long long, yet they also give
  // 0 and are not cut short.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    long long want;
  } cases[] = {
      {"inside telnetd's -E line",
       {"telnetd", "-h", "-E", "/usr/bin/env ETC=/etc/telnet-login LOGIN_TIMEOUT=60 REMOTE_ADDR=x"},
       60},
      {"a word of its own (env -i ... busybox)", {"env", "-i", "LOGIN_TIMEOUT=25", "busybox"}, 25},
      {"at the end of the line", {"telnetd", "-E", "/usr/bin/env LOGIN_TIMEOUT=7"}, 7},
      {"none", {"telnetd", "-h", "-E", "/usr/bin/env ETC=/etc/telnet-login"}, 0},
      {"part of another name", {"env", "MY_LOGIN_TIMEOUT=5"}, 0},
      {"no limit", {"env", "LOGIN_TIMEOUT=0"}, 0},
      {"empty", {"env", "LOGIN_TIMEOUT= ETC=/x"}, 0},
      {"not digits", {"env", "LOGIN_TIMEOUT=60s"}, 0},
      {"eleven digits", {"env", "LOGIN_TIMEOUT=12345678901"}, 0},
      {"left unexpanded", {"env", "LOGIN_TIMEOUT=${LOGIN_TIMEOUT}"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(login_timeout_of(c.args), c.want) << c.what;
}

// The number must be digits throughout and at most 10000. A given 0 is kept as 0 and not turned
// into kDefaultPerSource, and a repeated option is refused, so neither value silently wins.
TEST(PeerCommand, ItsOptionsInAnyOrder) {
  struct Case {
    const char* what;
    std::vector<const char*> argv;
    bool ok;
    const char* from_env;
    int per_source;
  } cases[] = {
      {"none", {"p", "/usr/sbin/telnetd", "telnetd"}, true, nullptr, kDefaultPerSource},
      {"both",
       {"p", "--per-source", "3", "--from-env", "REMOTE_HOST", "/bin/env", "env"},
       true,
       "REMOTE_HOST",
       3},
      {"off", {"p", "--per-source", "0", "/bin/env", "env"}, true, nullptr, 0},
      {"not a number", {"p", "--per-source", "3x", "/bin/env", "env"}, false, nullptr, 0},
      {"empty", {"p", "--per-source", "", "/bin/env", "env"}, false, nullptr, 0},
      {"too many", {"p", "--per-source", "10001", "/bin/env", "env"}, false, nullptr, 0},
      {"twice",
       {"p", "--per-source", "3", "--per-source", "4", "/bin/env", "env"},
       false,
       nullptr,
       0},
      {"no program after it", {"p", "--per-source", "3", "/bin/env"}, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // The cast is sound only as long as the parser does not write through argv: these pointers
    // lead to string literals.
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    PeerCommand command;
    bool ok = parse_peer_command(static_cast<int>(c.argv.size()), argv.data(), &command);
    EXPECT_EQ(ok, c.ok) << c.what;
    // The fields are compared only when the parse succeeded and was meant to; the values listed
    // for refused lines are mere fillers.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(command.per_source, c.per_source) << c.what;
    EXPECT_STREQ(command.from_env, c.from_env) << c.what;
  }
}

// Connections at once are counted per source as the penalties count
// failures: an IPv4 address, an IPv6 /64, nothing for the exempt.
TEST(PeerCommand, TheNameConnectionsAreCountedUnder) {
  std::vector<std::string> problems;
  // Only the exempt list is set, so the default blocks, 32 for IPv4 and 64 for IPv6, shape the
  // names below.
  PenaltySettings s = parse_penalty_settings("exempt 192.0.2.0/24\n", &problems);
  EXPECT_EQ(per_source_name("198.51.100.7", s), "198.51.100.7");
  // The last four groups fall away with the /64, and the length is joined by an underscore where
  // source_text writes a slash, so the name contains no '/'.
  EXPECT_EQ(per_source_name("2001:db8:1:2:3:4:5:6", s), "2001:db8:1:2::_64");
  // Same name as the plain IPv4 form above, so a client shares one count whichever kind of socket
  // it arrives on.
  EXPECT_EQ(per_source_name("::ffff:198.51.100.7", s), "198.51.100.7");
  EXPECT_EQ(per_source_name("192.0.2.9", s), "");
  // An unknown address gives the same empty name as an exempt one.
  EXPECT_EQ(per_source_name("", s), "");
}

}  // namespace
