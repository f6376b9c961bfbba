// The program behind a real telnet daemon (busybox telnetd), driven over a
// TCP connection on the loopback interface as a telnet client would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/processes.h"
#include "tests/support/records.h"
#include "tests/support/telnet.h"

namespace {

const char* busybox() {
  for (const char* p : {"/usr/bin/busybox", "/bin/busybox"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

std::vector<std::string> daemon_env(const std::string& etc, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"TELNET_COMSPEC=/bin/sh", "ETC=" + etc, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

/// Waits until `done` holds; false when it still does not after timeout_ms.
template <typename Condition>
bool eventually(Condition done, int timeout_ms = 5000) {
  long long deadline = now_ms() + timeout_ms;
  while (!done()) {
    if (now_ms() >= deadline) return false;
    usleep(5 * 1000);
  }
  return true;
}

/// busybox telnetd serving the login program, stopped when it goes. It
/// passes its own environment on to each login; `extra` is added to it.
class TelnetDaemon {
 public:
  explicit TelnetDaemon(const std::string& etc, const std::vector<std::string>& extra = {})
      : port_(free_port()),
        daemon_({busybox(), "telnetd", "-F", "-b", "127.0.0.1:" + std::to_string(port_), "-f",
                 "/dev/null", "-l", TELNET_LOGIN},
                daemon_env(etc, extra), "/dev/null") {}
  int port() const { return port_; }
  pid_t pid() const { return daemon_.pid(); }

 private:
  int port_;
  Daemon daemon_;
};

class TelnetdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (busybox() == nullptr) GTEST_SKIP() << "busybox (busybox-static) is not installed";
    dir_.write("passwd", "bob:" + des_hash("secret") + ":" + std::to_string(getuid()) + ":" +
                             std::to_string(getgid()) + ":Bob:" + dir_.path() +
                             ":/bin/sh -c \"echo shell of $USER in $PWD\"\r\n");
    dir_.write("issue", "Test host.\n");
  }
  TempDir dir_;
};

}  // namespace

TEST_F(TelnetdTest, LoginOverTelnet) {
  TelnetDaemon daemon(dir_.path());
  TelnetClient client(daemon.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.expect("Test host.\r\nlogin: "));
  client.send("Bob\r\n");                 // Enter as a telnet client sends it
  ASSERT_TRUE(client.expect("Bob\r\n"));  // the terminal echoes the name
  ASSERT_TRUE(client.expect("password: "));
  client.send(std::string("secret\r\0", 8));
  EXPECT_TRUE(client.expect("\r\r\nlogin successful.\r\nshell of bob in " + dir_.path() + "\r\n"))
      << client.data();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.data().find("secret"), std::string::npos) << "password echoed";
  std::string log = dir_.read("login.log");
  EXPECT_NE(log.find(": user login: Bob\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": user logout: Bob\r\n"), std::string::npos) << log;
}

TEST_F(TelnetdTest, FailureOverTelnet) {
  TelnetDaemon daemon(dir_.path());
  TelnetClient client(daemon.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.expect("login: "));
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: "));
  client.send("wrong\r\n");
  // The password line ends in CR CR LF, then the message with CR LF ends.
  ASSERT_TRUE(client.expect("\r\r\nlogin failed.\r\n\r\n"));
  EXPECT_EQ(client.data().find("wrong"), std::string::npos) << "password echoed";
  // The record is written before the message is shown.
  EXPECT_TRUE(eventually([&] {
    return dir_.read("login.bad").find(": wrong password for user: bob\r\n") != std::string::npos;
  })) << dir_.read("login.bad");
}

TEST_F(TelnetdTest, CtrlDAtTheNamePromptAsksAgain) {
  TelnetDaemon daemon(dir_.path());
  TelnetClient client(daemon.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.expect("login: "));
  client.send("\x04");
  ASSERT_TRUE(client.expect("\r\nlogin: "));
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("bob\r\npassword: "));
  client.send("secret\r\n");
  EXPECT_TRUE(client.expect("login successful.")) << client.data();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_FALSE(dir_.exists("login.bad")) << dir_.read("login.bad");
}

TEST_F(TelnetdTest, KeysTypedAheadAreReadAtTheirPrompts) {
  // A wrong password, the name and the right password in one burst: after
  // the pause the name is read (and echoed) at its prompt, the password at
  // its own, never echoed.
  TelnetDaemon daemon(dir_.path());
  TelnetClient client(daemon.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.expect("login: "));
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: "));
  client.send("w1\r\nbob\r\nsecret\r\n");
  ASSERT_TRUE(client.expect("login failed.\r\n\r\n"));
  ASSERT_TRUE(client.expect("login: bob\r\npassword: \r\r\nlogin successful.", 15000))
      << client.data();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.data().find("secret"), std::string::npos) << "password echoed";
  EXPECT_EQ(client.data().find("w1"), std::string::npos) << "password echoed";
  EXPECT_TRUE(eventually([&] {
    return dir_.read("login.bad").find(": wrong password for user: bob\r\n") != std::string::npos;
  })) << dir_.read("login.bad");
}

TEST_F(TelnetdTest, AnIdleConnectionIsClosedAfterTheLoginTimeout) {
  TelnetDaemon daemon(dir_.path(), {"LOGIN_TIMEOUT=2"});
  TelnetClient client(daemon.port());
  ASSERT_TRUE(client.connected());
  long long start = now_ms();
  ASSERT_TRUE(client.expect("login: "));
  EXPECT_TRUE(client.expect("\r\nLogin timed out after 2 seconds.\r\n", 10000)) << client.data();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_GE(now_ms() - start, 1950);
  // No copy of the program is left behind the daemon.
  EXPECT_TRUE(eventually([&] { return children_of(daemon.pid()).empty(); }));
  EXPECT_NE(dir_.read("login.bad").find(": telnet login timed out: \r\n"), std::string::npos);
}

TEST_F(TelnetdTest, NothingTheDaemonStartedOutlivesIt) {
  // A session whose shell ignores hangups and termination requests holds
  // its login too (which waits for the shell) when the daemon goes: the
  // test's daemon takes both with it, and any other test's would.
  dir_.write("passwd", "bob:" + des_hash("secret") + ":" + std::to_string(getuid()) + ":" +
                           std::to_string(getgid()) + ":Bob:" + dir_.path() +
                           ":/bin/sh -c \"trap '' HUP TERM && echo shell $$ here && exec sleep "
                           "600\"\r\n");
  std::unique_ptr<OtherProcess> shell, login;
  {
    TelnetDaemon daemon(dir_.path());
    TelnetClient client(daemon.port());
    ASSERT_TRUE(client.expect("login: ")) << client.data();
    client.send("bob\r\n");
    ASSERT_TRUE(client.expect("password: ")) << client.data();
    client.send("secret\r\n");
    ASSERT_TRUE(client.expect("shell ")) << client.data();
    ASSERT_TRUE(client.expect(" here\r\n")) << client.data();
    const std::string& data = client.data();
    shell = std::make_unique<OtherProcess>(atoi(data.c_str() + data.rfind("shell ") + 6));
    std::vector<pid_t> logins = children_of(daemon.pid());
    ASSERT_EQ(logins.size(), 1u);
    login = std::make_unique<OtherProcess>(logins[0]);
    ASSERT_TRUE(shell->held());
    ASSERT_TRUE(login->held());
  }
  EXPECT_TRUE(shell->ended()) << "the shell is left";
  EXPECT_TRUE(login->ended()) << "the login is left";
}

TEST_F(TelnetdTest, ShellGetsALoginEnvironmentNotTheDaemons) {
  // The daemon passes its whole environment on, root's as it may be; the
  // shell (here env, which prints what it got) sees a login's.
  dir_.write("passwd", "bob:" + des_hash("secret") + ":" + std::to_string(getuid()) + ":" +
                           std::to_string(getgid()) + ":Bob:" + dir_.path() + ":/usr/bin/env\r\n");
  TelnetDaemon daemon(dir_.path(), {"TERM=vt220", "LANG=C.UTF-8", "LC_TIME=C", "TZ=UTC",
                                    "HOSTNAME=daemonhost", "SECRET=root only",
                                    "LD_LIBRARY_PATH=/opt/lib", "HOME=/root", "MAIL=/root/mail"});
  TelnetClient client(daemon.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.expect("login: "));
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: "));
  client.send("secret\r\n");
  ASSERT_TRUE(client.expect("login successful.\r\n"));
  EXPECT_TRUE(client.wait_closed());
  std::string out = client.data().substr(client.data().find("login successful.\r\n") + 19);
  std::vector<std::string> got;
  for (size_t start = 0, end; (end = out.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    got.push_back(out.substr(start, end - start));
  }
  std::sort(got.begin(), got.end());
  std::string uid = std::to_string(getuid());
  std::vector<std::string> want = {
      "COMSPEC=/bin/sh",
      "FULLNAME=Bob",
      "HOME=" + dir_.path(),
      "LANG=C.UTF-8",
      "LC_TIME=C",
      "LOGNAME=bob",
      "MAIL=/var/mail/bob",
      std::string("PATH=") + (getuid() == 0 ? "/usr/local/sbin:/usr/sbin:/sbin:" : "") +
          "/usr/local/bin:/usr/bin:/bin",
      "SHELL=/usr/bin/env",
      "TELNET_COMSPEC=",
      "TERM=vt220",
      "TZ=UTC",
      "UNIX.GID=" + std::to_string(getgid()),
      "UNIX.UID=" + uid,
      "USER=bob",
  };
  EXPECT_EQ(got, want) << out;
}

TEST_F(TelnetdTest, SessionRecordTakesThePlaceOfTheDaemons) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: records are written by root only";
  // busybox telnetd records the terminal (LOGIN_PROCESS, with the client's
  // address) before it starts the login program, and names no host to it.
  // The session's record replaces that one and keeps its host.
  PrivateRecords records;
  std::string ready = dir_.file("ready");
  dir_.write("shell.sh",
             "#!/bin/sh\n: > " + ready + "\nwhile [ -e " + ready + " ]; do sleep 0.05; done\n");
  chmod(dir_.file("shell.sh").c_str(), 0755);
  dir_.write("passwd", "bob:" + des_hash("secret") + ":0:0:Bob:" + dir_.path() + ":" +
                           dir_.file("shell.sh") + "\r\n");
  TelnetDaemon daemon(dir_.path());
  TelnetClient client(daemon.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.expect("login: "));
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: "));
  client.send("secret\r\n");
  long long deadline = now_ms() + 10000;
  while (access(ready.c_str(), F_OK) != 0 && now_ms() < deadline) usleep(5000);
  ASSERT_EQ(access(ready.c_str(), F_OK), 0) << client.data();
  std::string who;
  if (FILE* p = popen(("who -a " + records.file("utmp")).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) who.append(buf, n);
    pclose(p);
  }
  unlink(ready.c_str());
  EXPECT_TRUE(client.wait_closed());
  EXPECT_NE(who.find("bob "), std::string::npos) << who;
  EXPECT_NE(who.find("(127.0.0.1"), std::string::npos) << who;
  EXPECT_EQ(who.find("LOGIN"), std::string::npos) << who;
}

TEST_F(TelnetdTest, TheNextLoginShowsTheLastOnesClientAndTerminal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: busybox names the client in utmp, root's";
  // The client's address comes from busybox's record for the terminal
  // ("127.0.0.1:51796"): the line names the address alone.
  PrivateRecords records;
  dir_.write("passwd",
             "bob:" + des_hash("secret") + ":0:0:Bob:" + dir_.path() + ":/bin/sh -c tty\r\n");
  TelnetDaemon daemon(dir_.path(), {"TZ=UTC"});
  std::string ttys[2];
  for (int i = 0; i < 2; i++) {
    std::string& tty = ttys[i];
    TelnetClient client(daemon.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.expect("login: "));
    client.send("bob\r\n");
    ASSERT_TRUE(client.expect("password: "));
    client.send("secret\r\n");
    ASSERT_TRUE(client.expect("login successful.\r\n/dev/")) << client.data();
    ASSERT_TRUE(client.wait_closed());
    const std::string& data = client.data();
    size_t at = data.rfind("/dev/") + 5;
    tty = data.substr(at, data.find('\r', at) - at);
    // None at the account's first login; then the one before.
    EXPECT_EQ(data.find("Last login:") == std::string::npos, i == 0) << data;
  }
  // The last one's, where motd's place follows.
  TelnetClient client(daemon.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.expect("login: "));
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: "));
  client.send("secret\r\n");
  ASSERT_TRUE(client.expect("Last login: ")) << client.data();
  EXPECT_TRUE(client.expect(" UTC 20")) << client.data();
  EXPECT_TRUE(client.expect(" from 127.0.0.1 on " + ttys[1] + "\r\nlogin successful.\r\n"))
      << client.data();
  EXPECT_TRUE(client.wait_closed());
}

TEST_F(TelnetdTest, FailuresNameTheClientThatTheDaemonRecorded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: records are written by root only";
  // busybox telnetd names the client ("127.0.0.1:51796") only in its utmp
  // record: the system log names the address without the port, as a log
  // watcher bans it, and btmp keeps what the daemon wrote.
  PrivateRecords records;
  TelnetDaemon daemon(dir_.path());
  TelnetClient client(daemon.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.expect("login: "));
  client.send("bob\r\n");
  ASSERT_TRUE(client.expect("password: "));
  client.send("wrong\r\n");
  ASSERT_TRUE(client.expect("login failed."));
  EXPECT_TRUE(
      records.wait_for_message("FAILED LOGIN 1 FROM 127.0.0.1 FOR bob, Authentication failure"));
  // What lastb shows: the name typed, and the client as the daemon named it.
  std::vector<RecordEntry> btmp = login_records(records.file("btmp"));
  ASSERT_EQ(btmp.size(), 1u);
  EXPECT_EQ(btmp[0].user, "bob");
  EXPECT_EQ(btmp[0].host.rfind("127.0.0.1:", 0), 0u) << btmp[0].host;
}

namespace {

/// A client that connects and then never reads: its receive window is
/// small and stays full. It keeps sending keys that each make the program
/// write (Ctrl-D at "login: " asks again), as far as the connection takes
/// them.
class DeafClient {
 public:
  explicit DeafClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~DeafClient() { close(fd_); }
  bool connected() const { return connected_; }
  void send_keys() {
    static const std::string keys(4096, '\x04');
    ssize_t ignored = send(fd_, keys.data(), keys.size(), MSG_NOSIGNAL);
    (void)ignored;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace

TEST_F(TelnetdTest, NeitherXoffNorAClientThatReadsNothingHoldsTheLoginPastItsTime) {
  // One XOFF (Ctrl-S) at either prompt would stop the program's output and
  // hold the timeout message for ever; so would a client that reads
  // nothing once the connection's buffers are full. Each connection is
  // closed at its deadline all the same, and no login program is left.
  TelnetDaemon daemon(dir_.path(), {"LOGIN_TIMEOUT=3"});
  TelnetClient at_login(daemon.port());
  ASSERT_TRUE(at_login.expect("login: "));
  at_login.send("\x13");
  TelnetClient at_password(daemon.port());
  ASSERT_TRUE(at_password.expect("login: "));
  at_password.send("bob\r\n");
  ASSERT_TRUE(at_password.expect("password: "));
  at_password.send("\x13");
  DeafClient deaf(daemon.port());
  ASSERT_TRUE(deaf.connected());
  long long start = now_ms();
  // busybox telnetd starts the login of a connection once it is accepted.
  ASSERT_TRUE(eventually([&] { return children_of(daemon.pid()).size() == 3; }));
  bool ended = false;
  while (!ended && now_ms() - start < 20000) {
    deaf.send_keys();
    usleep(10 * 1000);
    ended = children_of(daemon.pid()).empty();
  }
  std::cout << "[ measure  ] all ended " << now_ms() - start << " ms after the start\n";
  EXPECT_TRUE(ended) << "still held after 20 s";
  for (TelnetClient* c : {&at_login, &at_password}) {
    EXPECT_TRUE(c->expect("Login timed out after 3 seconds.\r\n")) << c->data();
    EXPECT_TRUE(c->wait_closed());
  }
  EXPECT_TRUE(eventually([&] {
    std::string bad = dir_.read("login.bad");
    size_t n = 0;
    for (size_t at = 0; (at = bad.find("telnet login timed out", at)) != std::string::npos; at++)
      n++;
    return n == 3;
  })) << dir_.read("login.bad");
}

// busybox telnetd starts the program itself, with no telnet-login-peer in
// front: the program takes its source's slot before the prompt, of the
// same table of sources (/run/telnet-login/sources). A source has at most
// 10 connections at once; the eleventh is told so and closed, another
// address is served, and once one of the ten has gone the source may
// connect again. The exempt list lifts the limit.
TEST_F(TelnetdTest, TenConnectionsAtOnceFromOneSource) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: busybox names the client in utmp, root's";
  PrivateRecords records;  // busybox's utmp records, which name the client
  TelnetDaemon daemon(dir_.path(), {"LOGIN_TIMEOUT=60"});
  std::vector<std::unique_ptr<TelnetClient>> held;
  for (int i = 0; i < 10; i++) {
    held.push_back(std::make_unique<TelnetClient>(daemon.port(), "127.0.0.2", "127.0.0.1"));
    ASSERT_TRUE(held.back()->expect("login: ")) << i << ": " << held.back()->data();
  }
  TelnetClient eleventh(daemon.port(), "127.0.0.2", "127.0.0.1");
  EXPECT_TRUE(eleventh.wait_closed()) << eleventh.data();
  EXPECT_NE(eleventh.data().find("Too many connections from your address; try again later."),
            std::string::npos)
      << eleventh.data();
  EXPECT_EQ(eleventh.data().find("login: "), std::string::npos) << eleventh.data();
  TelnetClient other(daemon.port(), "127.0.0.3", "127.0.0.1");
  EXPECT_TRUE(other.expect("login: ")) << other.data();
  held[0].reset();
  held[1].reset();
  EXPECT_TRUE(poll_until(
      [&] {
        TelnetClient c(daemon.port(), "127.0.0.2", "127.0.0.1");
        return c.expect("login: ", 3000);
      },
      20000))
      << "the source could not connect again after two of its ten had gone";
  dir_.write("penalties", "exempt 127.0.0.0/29\n");
  TelnetClient exempt(daemon.port(), "127.0.0.2", "127.0.0.1"),
      more(daemon.port(), "127.0.0.2", "127.0.0.1");
  EXPECT_TRUE(exempt.expect("login: ")) << exempt.data();
  EXPECT_TRUE(more.expect("login: ")) << more.data();
}

// busybox telnetd starts the program as soon as it accepts a connection,
// so the login's deadline counts from the connection there too: clients
// that stay silent, that send a telnet NOP now and then, or that wait at
// the prompt are all closed at LOGIN_TIMEOUT (6 s here) from their
// connection. (busybox listens with a queue of one: a connection that
// comes while another waits to be accepted is retried a second later, so
// each client's time is taken from its own connection.)
TEST_F(TelnetdTest, IdleClientsEndAtTheDeadlineFromTheirConnection) {
  dir_.write("penalties", "enabled no\n");  // timeouts, one source: not what is tested
  PrivateRecords records;  // busybox's utmp records, which the program reads at its start
  TelnetDaemon daemon(dir_.path(), {"LOGIN_TIMEOUT=6"});
  const long long start = now_ms();
  std::vector<std::unique_ptr<TelnetClient>> clients;
  std::vector<long long> connected;
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    clients.push_back(std::make_unique<TelnetClient>(daemon.port(), "127.0.0.2", "127.0.0.1"));
    ASSERT_TRUE(clients.back()->connected());
    connected.push_back(now_ms() - start);
    fds.push_back(clients.back()->fd());
  }
  ASSERT_TRUE(clients[3]->expect("login: ")) << clients[3]->data();
  // Clients 0 and 1 silent, 2 sending a NOP every second, 3 at the prompt.
  std::vector<int> trickling = {fds[2]};
  for (const IdleEnd& e : idle_until_closed(trickling, start, 4000, 1000)) {
    ASSERT_EQ(e.closed_after_ms, -1) << "closed too early";
  }
  std::vector<IdleEnd> ends = idle_until_closed(fds, start, 25000);
  for (size_t i = 0; i < ends.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_NE(ends[i].closed_after_ms, -1) << "still open after 25 s";
    long long held = ends[i].closed_after_ms - connected[i];
    EXPECT_GE(held, 5500);
    EXPECT_LE(held, 9000);
  }
  EXPECT_NE(ends[3].data.find("Login timed out after 6 seconds"), std::string::npos)
      << ends[3].data;
}
