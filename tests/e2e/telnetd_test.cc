// The program behind a real telnet daemon (busybox telnetd), driven over a
// TCP connection on the loopback interface as a telnet client would.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

const char* busybox() {
  for (const char* p : {"/usr/bin/busybox", "/bin/busybox"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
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

/// A free TCP port on 127.0.0.1 (free when asked; the daemon takes it next).
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

/// busybox telnetd serving the login program, stopped when it goes.
class TelnetDaemon {
 public:
  /// `more_env`: variables the daemon passes on besides the usual ones.
  explicit TelnetDaemon(const std::string& etc, const std::vector<std::string>& more_env = {})
      : port_(free_port()) {
    std::string bind = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {busybox(), "telnetd",   "-F", "-b",        bind,
                                     "-f",      "/dev/null", "-l", TELNET_LOGIN};
    std::vector<std::string> env = {"TELNET_COMSPEC=/bin/sh", "ETC=" + etc, "PATH=/usr/bin:/bin"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~TelnetDaemon() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_;
};

/// The processes whose parent is `parent` (zombies included).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state;
    long ppid;
    if (sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(d);
  return out;
}

/// A telnet client that agrees to nothing: option requests are read and
/// dropped, so the daemon keeps its defaults.
class TelnetClient {
 public:
  explicit TelnetClient(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 100; tries++) {  // the daemon may still be starting
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
      close(fd_);
      fd_ = -1;
      usleep(20 * 1000);
    }
  }
  ~TelnetClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& s) { ASSERT_EQ(write(fd_, s.data(), s.size()), (ssize_t)s.size()); }

  /// Waits for `text` in the data after the last match.
  bool expect(const std::string& text, int timeout_ms = 5000) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
      size_t at = data_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (now_ms() >= deadline || !pump(static_cast<int>(deadline - now_ms()))) return false;
    }
  }
  /// Reads until the daemon closes the connection.
  bool wait_closed(int timeout_ms = 5000) {
    long long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
      if (!pump(static_cast<int>(deadline - now_ms()))) return closed_;
    }
    return false;
  }
  const std::string& data() const { return data_; }

 private:
  bool pump(int timeout_ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    unsigned char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    for (ssize_t i = 0; i < n; i++) take(buf[i]);
    return true;
  }
  // Telnet commands: IAC (255) then a command; DO/DONT/WILL/WONT carry
  // one option byte, SB ... IAC SE a block.
  void take(unsigned char c) {
    switch (state_) {
      case kData:
        if (c == 255)
          state_ = kCommand;
        else
          data_ += static_cast<char>(c);
        break;
      case kCommand:
        if (c == 255) {
          data_ += static_cast<char>(c);
          state_ = kData;
        } else if (c >= 251 && c <= 254)
          state_ = kOption;
        else if (c == 250)
          state_ = kBlock;
        else
          state_ = kData;
        break;
      case kOption:
        state_ = kData;
        break;
      case kBlock:
        if (c == 255) state_ = kBlockIac;
        break;
      case kBlockIac:
        state_ = c == 240 ? kData : kBlock;
        break;
    }
  }

  enum State { kData, kCommand, kOption, kBlock, kBlockIac } state_ = kData;
  int fd_ = -1;
  bool closed_ = false;
  std::string data_;
  size_t mark_ = 0;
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
  // The message is shown before the record is written.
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
