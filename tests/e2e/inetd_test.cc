// The program behind inetutils telnetd started by inetutils-inetd (through
// telnet-login-peer), with the inetd.conf line that is installed as an
// example.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/records.h"
#include "tests/support/telnet.h"

namespace {

const char* const kInetd = "/usr/sbin/inetutils-inetd";
const char* const kTelnetd = "/usr/sbin/telnetd";

/// Replaces the one `from` in `text`; false when it is not there.
bool replace(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

/// The service line of the shipped inetd.conf: its first six fields and the
/// server program's arguments.
struct InetdLine {
  std::vector<std::string> fields;
  std::string args;

  static InetdLine read(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    InetdLine l;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream in(line);
      std::string field;
      while (l.fields.size() < 6 && in >> field) l.fields.push_back(field);
      std::getline(in >> std::ws, l.args);
      break;
    }
    return l;
  }
  std::string text() const {
    std::string t;
    for (const std::string& f : fields) t += f + "\t";
    return t + args + "\n";
  }
};

class InetdTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kInetd, kTelnetd}) {
      if (access(p, X_OK) != 0) {
        GTEST_SKIP() << p << " is not installed (inetutils-inetd, inetutils-telnetd)";
      }
    }
    dir_.write("passwd", "bob:" + des_hash("secret") + ":" + std::to_string(getuid()) + ":" +
                             std::to_string(getgid()) + ":Bob:" + dir_.path() +
                             ":/bin/sh -c \"echo shell of $USER && read x\"\r\n");
  }
  TempDir dir_;
};

}  // namespace

// The shipped line, changed only as an administrator would (port, user,
// configuration directory) and to run the programs from the build tree
// (the flow-test program, so that a failure does not pause).
TEST_F(InetdTest, LoginThroughTheShippedLine) {
  InetdLine line = InetdLine::read(INETD_CONF);
  ASSERT_EQ(line.fields.size(), 6u) << INETD_CONF;
  EXPECT_EQ(line.fields[0], "telnet");
  EXPECT_EQ(line.fields[4], "root");
  EXPECT_EQ(line.fields[5], INSTALLED_TELNET_LOGIN_PEER);
  int port = free_port();
  line.fields[0] = "127.0.0.1:" + std::to_string(port);
  line.fields[4] = getpwuid(getuid())->pw_name;
  line.fields[5] = TELNET_LOGIN_PEER;
  ASSERT_TRUE(replace(line.args, INSTALLED_TELNET_LOGIN " ", TELNET_LOGIN_NOPAUSE " "))
      << line.args;
  ASSERT_TRUE(replace(line.args, "ETC=/etc/telnet-login ", "ETC=" + dir_.path() + " "))
      << line.args;
  dir_.write("inetd.conf", line.text());
  // As root, the records and the log are the test's.
  std::unique_ptr<PrivateRecords> records;
  if (geteuid() == 0) records = std::make_unique<PrivateRecords>();

  // In the foreground, and --pidfile without a value writes no pid file.
  Daemon inetd({kInetd, "--debug", "--pidfile", dir_.file("inetd.conf")}, {"PATH=/usr/bin:/bin"},
               dir_.file("inetd.out"));
  TelnetClient client(port);
  ASSERT_TRUE(client.connected()) << dir_.read("inetd.out");
  // Without an issue file and HOSTNAME the banner names this host.
  char host_name[256] = {};
  gethostname(host_name, sizeof host_name - 1);
  ASSERT_TRUE(client.expect("(" + std::string(host_name) + ")\r\nlogin: ")) << client.data();

  // telnet-login-peer hands the client's address to telnetd's command
  // line, as REMOTE_ADDR and as -h: never the name telnetd's %h would give
  // (here that of 127.0.0.1).
  auto commands =
      command_lines_of(TELNET_LOGIN_NOPAUSE, {"ETC=" + dir_.path(), "REMOTE_ADDR=127.0.0.1"});
  ASSERT_EQ(commands.size(), 1u) << "the client is " << loopback_host_name() << " to telnetd";
  EXPECT_EQ(commands[0], (std::vector<std::string>{TELNET_LOGIN_NOPAUSE, "-h", "127.0.0.1"}));

  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: ")) << client.data();
  client.send(std::string("wrong\r\0", 7));
  ASSERT_TRUE(client.expect("login failed.")) << client.data();
  ASSERT_TRUE(client.expect("login: ")) << client.data();
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: ")) << client.data();
  client.send(std::string("secret\r\0", 8));
  ASSERT_TRUE(client.expect("login successful.\r\nshell of bob\r\n")) << client.data();
  EXPECT_EQ(client.data().find("secret"), std::string::npos) << "password echoed";
  if (records != nullptr) {
    // What the log, lastb and who show: the address.
    EXPECT_TRUE(
        records->wait_for_message("FAILED LOGIN 1 FROM 127.0.0.1 FOR bob, Authentication failure"));
    EXPECT_EQ(last_record_client(records->file("btmp")),
              std::make_pair(std::string("127.0.0.1"), std::string("127.0.0.1")));
    EXPECT_EQ(last_record_client(records->file("wtmp")),
              std::make_pair(std::string("127.0.0.1"), std::string("127.0.0.1")));
  }
  client.send("\r\n");  // ends the shell's read
  EXPECT_TRUE(client.wait_closed()) << client.data();
  std::string log = dir_.read("login.log");
  EXPECT_NE(log.find(": telnet login started: \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": user login: bob\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": user logout: bob\r\n"), std::string::npos) << log;
}

namespace {

/// The shipped line, run from the build tree with the flow-test program
/// (no pause after a failure) and LOGIN_TIMEOUT=`timeout`, on `port`.
std::string line_for(int port, const std::string& etc, const std::string& timeout) {
  InetdLine line = InetdLine::read(INETD_CONF);
  line.fields[0] = "127.0.0.1:" + std::to_string(port);
  line.fields[3] = "nowait.1000";  // many connections at once
  line.fields[4] = getpwuid(getuid())->pw_name;
  line.fields[5] = TELNET_LOGIN_PEER;
  replace(line.args, INSTALLED_TELNET_LOGIN " ", TELNET_LOGIN_NOPAUSE " ");
  replace(line.args, "ETC=/etc/telnet-login ", "ETC=" + etc + " ");
  replace(line.args, "LOGIN_TIMEOUT=60 ", "LOGIN_TIMEOUT=" + timeout + " ");
  return line.text();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
  return n;
}

}  // namespace

// inetutils telnetd closes the connection as soon as its program ends,
// without reading what is left on the terminal: the program's last message
// must still reach the client, for both endings, with many clients at once
// (a loaded daemon reads later), round after round.
TEST_F(InetdTest, TheLastMessageReachesTheClient) {
  constexpr int kClients = 12;
  constexpr int kRounds = 3;
  struct Ending {
    const char* what;
    const char* timeout;
    std::string typed;  // sent after the first prompt
    std::string last;   // what must have arrived when the connection closes
    size_t times;       // how often
  } endings[] = {
      // Counted from the connection, which a loaded machine's telnetd may
      // take a second to answer.
      {"timeout", "3", "", "\r\nLogin timed out after 3 seconds.\r\n", 1},
      {"fifth failure", "60", "bob\r\nwrong\r\n", "login failed.\r\n\r\n", 5},
  };
  // Every client fails from the same address on purpose: the per-source
  // penalties would soon refuse them, and the limit of connections at once
  // from one address turn the eleventh away.
  dir_.write("penalties", "enabled no\nexempt 127.0.0.1\n");
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.what);
    int port = free_port();
    dir_.write("inetd.conf", line_for(port, dir_.path(), e.timeout));
    Daemon inetd({kInetd, "--debug", "--pidfile", dir_.file("inetd.conf")}, {"PATH=/usr/bin:/bin"},
                 dir_.file("inetd.out"));
    int arrived = 0;
    for (int round = 0; round < kRounds; round++) {
      std::vector<std::unique_ptr<TelnetClient>> clients;
      for (int i = 0; i < kClients; i++) {
        clients.push_back(std::make_unique<TelnetClient>(port));
        ASSERT_TRUE(clients.back()->connected()) << dir_.read("inetd.out");
      }
      for (auto& c : clients) {
        ASSERT_TRUE(c->expect("login: ")) << c->data();
        // A wrong password for every attempt, typed ahead: each prompt
        // reads its own line.
        if (!e.typed.empty()) {
          for (size_t k = 0; k < e.times; k++) c->send(e.typed);
        }
      }
      for (auto& c : clients) {
        ASSERT_TRUE(c->wait_closed(30000)) << c->data();
        if (count_of(c->data(), e.last) == e.times) {
          arrived++;
        } else {
          ADD_FAILURE() << "round " << round << ": " << testing::PrintToString(c->data());
        }
      }
    }
    std::cout << "[ measure  ] " << e.what << ": the last message reached " << arrived << " of "
              << kClients * kRounds << " clients\n";
  }
}

// inetutils telnetd clears the eighth bit of what a client types (unless
// it negotiates binary mode): 0x93 in binary garbage reaches the terminal
// as XOFF (Ctrl-S). Neither it nor XOFF itself stops the program's output
// and holds the login past its time.
TEST_F(InetdTest, AnXoffFromAnEightBitByteHoldsNothing) {
  int port = free_port();
  dir_.write("inetd.conf", line_for(port, dir_.path(), "2"));
  Daemon inetd({kInetd, "--debug", "--pidfile", dir_.file("inetd.conf")}, {"PATH=/usr/bin:/bin"},
               dir_.file("inetd.out"));
  std::vector<std::unique_ptr<TelnetClient>> clients;
  for (const char* key : {"\x93", "\x13"}) {
    clients.push_back(std::make_unique<TelnetClient>(port));
    ASSERT_TRUE(clients.back()->connected()) << dir_.read("inetd.out");
    ASSERT_TRUE(clients.back()->expect("login: ")) << clients.back()->data();
    clients.back()->send(key);
  }
  for (auto& c : clients) {
    EXPECT_TRUE(c->expect("Login timed out after 2 seconds.\r\n", 15000)) << c->data();
    EXPECT_TRUE(c->wait_closed()) << c->data();
  }
}

// LOGIN_TIMEOUT counts from the connection, whatever the client does:
// inetutils telnetd starts the program only once the client has answered
// its negotiation, so clients that never answer (silent, or sending a
// byte now and then) are ended by the deadline telnet-login-peer keeps,
// and one that answers late has only what is left of its time. The line's
// LOGIN_TIMEOUT is 6 s here; every client comes from 127.0.0.2.
TEST_F(InetdTest, IdleClientsEndAtTheDeadlineFromTheirConnection) {
  int port = free_port();
  dir_.write("inetd.conf", line_for(port, dir_.path(), "6"));
  dir_.write("penalties", "enabled no\n");  // timeouts, one source: not what is tested
  Daemon inetd({kInetd, "--debug", "--pidfile", dir_.file("inetd.conf")}, {"PATH=/usr/bin:/bin"},
               dir_.file("inetd.out"));
  expect_idle_clients_end(port, 6, dir_.file("inetd.out"));
}

// One source that reconnects as fast as it can (as a guesser the penalties
// refuse does) does not switch the service off with inetd started as
// README says (-R 1000000): by default inetutils-inetd closes the port for
// everyone for ten minutes after 1000 starts within a minute. An honest
// client from another address gets its prompt during the flood and after
// it.
TEST_F(InetdTest, OneSourceReconnectingFastSwitchesNothingOff) {
  constexpr int kFlood = 1100;  // past the 1000 a minute of inetd's default
  int port = free_port();
  InetdLine line = InetdLine::read(INETD_CONF);
  line.fields[0] = "127.0.0.1:" + std::to_string(port);
  line.fields[4] = getpwuid(getuid())->pw_name;
  line.fields[5] = TELNET_LOGIN_PEER;
  ASSERT_TRUE(replace(line.args, INSTALLED_TELNET_LOGIN " ", TELNET_LOGIN_NOPAUSE " "));
  ASSERT_TRUE(replace(line.args, "ETC=/etc/telnet-login ", "ETC=" + dir_.path() + " "));
  dir_.write("inetd.conf", line.text());
  Daemon inetd({kInetd, "--debug", "-R", "1000000", "--pidfile", dir_.file("inetd.conf")},
               {"PATH=/usr/bin:/bin"}, dir_.file("inetd.out"));
  {
    TelnetClient first(port, "127.0.0.3", "127.0.0.1");
    ASSERT_TRUE(first.expect("login: ")) << first.data() << dir_.read("inetd.out");
  }
  std::atomic<bool> flooding = true;
  int honest = 0, honest_served = 0;
  std::thread honest_client([&] {
    while (flooding && honest < 60) {
      long long start = now_ms();
      TelnetClient c(port, "127.0.0.3", "127.0.0.1");
      honest++;
      // inetd's queue of 10 is often full meanwhile: a connection may wait
      // for its retries (1 s, 3 s, 7 s, 15 s later).
      if (c.expect("login: ", 30000)) honest_served++;
      long long left = 500 - (now_ms() - start);
      if (left > 0) usleep(static_cast<useconds_t>(left) * 1000);
    }
  });
  FloodResult flood = reconnect_fast(port, "127.0.0.2", kFlood, 120000);
  flooding = false;
  honest_client.join();
  std::cout << "[ measure  ] " << flood.connected << " connections from one source in "
            << flood.elapsed_ms << " ms; the honest client got " << honest_served << " prompts of "
            << honest << "\n";
  EXPECT_EQ(flood.connected, kFlood);
  EXPECT_EQ(honest_served, honest);
  for (int i = 0; i < 3; i++) {
    TelnetClient after(port, "127.0.0.3", "127.0.0.1");
    EXPECT_TRUE(after.expect("login: "))
        << "after the flood: " << after.data() << dir_.read("inetd.out");
  }
}

// A source has at most 10 connections at once (an IPv4 address here),
// whatever they do: the eleventh is told so and closed before telnetd
// starts, while another address is served; once one of the ten has gone,
// the source may connect again. The exempt list lifts the limit.
TEST_F(InetdTest, TenConnectionsAtOnceFromOneSource) {
  int port = free_port();
  dir_.write("inetd.conf", line_for(port, dir_.path(), "30"));
  Daemon inetd({kInetd, "--debug", "--pidfile", dir_.file("inetd.conf")}, {"PATH=/usr/bin:/bin"},
               dir_.file("inetd.out"));
  expect_ten_at_once_per_source(port, dir_.path(), dir_.file("inetd.out"));
}

// Connections that never get to a prompt count against their source as
// logins that end at the deadline do (15 s of penalty each; the defaults
// refuse a source at 90 s, which runs out a second a second): a source that
// holds eight connections by never answering telnetd is refused next time,
// another address is not.
TEST_F(InetdTest, ConnectionsThatNeverGetToAPromptCountAgainstTheirSource) {
  int port = free_port();
  dir_.write("inetd.conf", line_for(port, dir_.path(), "6"));
  Daemon inetd({kInetd, "--debug", "--pidfile", dir_.file("inetd.conf")}, {"PATH=/usr/bin:/bin"},
               dir_.file("inetd.out"));
  long long start = now_ms();
  std::vector<std::unique_ptr<TelnetClient>> silent;
  std::vector<int> fds;
  for (int i = 0; i < 8; i++) {
    silent.push_back(std::make_unique<TelnetClient>(port, "127.0.0.2", "127.0.0.1"));
    ASSERT_TRUE(silent.back()->connected()) << dir_.read("inetd.out");
    fds.push_back(silent.back()->fd());
  }
  for (const IdleEnd& e : idle_until_closed(fds, start, 30000)) {
    ASSERT_NE(e.closed_after_ms, -1) << "a silent connection outlived its deadline";
  }
  TelnetClient again(port, "127.0.0.2", "127.0.0.1");
  EXPECT_TRUE(again.expect("Too many failed logins from your address")) << again.data();
  TelnetClient other(port, "127.0.0.3", "127.0.0.1");
  EXPECT_TRUE(other.expect("login: ")) << other.data();
}

// The inetd line of the installed package as an administrator adds it,
// with update-inetd, to /etc/inetd.conf (INSTALLED_INETD_CONF, of a mount
// namespace of tests/install/package_test.sh, which runs this test): the
// only enabled line that starts the installed programs (in /usr/sbin, not
// where this build would install them) serves a login of
// the account file's account bob (password "secret"), run on a port of the
// test's instead of the telnet port.
TEST(InstalledPackage, LoginThroughTheInetdLineUpdateInetdAdded) {
  const char* conf = getenv("INSTALLED_INETD_CONF");
  if (conf == nullptr) {
    GTEST_SKIP() << "run by tests/install/package_test.sh on a machine with the package installed";
  }
  ASSERT_EQ(access(kInetd, X_OK), 0) << kInetd;
  std::ifstream f(conf);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) {
    if (!l.empty() && l[0] != '#' && l.find("/usr/sbin/telnet-login-peer") != std::string::npos) {
      lines.push_back(l);
    }
  }
  ASSERT_EQ(lines.size(), 1u) << conf;
  std::string line = lines[0];
  ASSERT_EQ(line.compare(0, 7, "telnet\t"), 0) << line;
  int port = free_port();
  line.replace(0, 6, "127.0.0.1:" + std::to_string(port));
  TempDir dir;
  dir.write("inetd.conf", line + "\n");
  Daemon inetd({kInetd, "--debug", "--pidfile", dir.file("inetd.conf")}, {"PATH=/usr/bin:/bin"},
               dir.file("inetd.out"));
  TelnetClient client(port);
  ASSERT_TRUE(client.connected()) << dir.read("inetd.out");
  ASSERT_TRUE(client.expect("login: ")) << client.data() << dir.read("inetd.out");
  // The installed peer program handed the client's address on.
  EXPECT_EQ(command_lines_of("/usr/sbin/telnet-login", "REMOTE_ADDR=127.0.0.1").size(), 1u);
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: ")) << client.data();
  client.send(std::string("secret\r\0", 8));
  ASSERT_TRUE(client.expect("shell of bob\r\n")) << client.data();
  client.send("\r\n");  // ends the shell's read
  EXPECT_TRUE(client.wait_closed()) << client.data();
}
