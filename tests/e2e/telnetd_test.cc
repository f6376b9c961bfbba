// The program behind a real telnet daemon (busybox telnetd), driven over a
// TCP connection on the loopback interface as a telnet client would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/harness.h"
#include "tests/support/telnet.h"

namespace {

const char* busybox() {
  for (const char* p : {"/usr/bin/busybox", "/bin/busybox"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

/// busybox telnetd serving the login program, stopped when it goes. It
/// passes its own environment on to each login.
class TelnetDaemon {
 public:
  TelnetDaemon(const std::string& etc)
      : port_(free_port()),
        daemon_({busybox(), "telnetd", "-F", "-b", "127.0.0.1:" + std::to_string(port_), "-f",
                 "/dev/null", "-l", TELNET_LOGIN},
                {"TELNET_COMSPEC=/bin/sh", "ETC=" + etc, "PATH=/usr/bin:/bin"}, "/dev/null") {}
  int port() const { return port_; }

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
  EXPECT_NE(dir_.read("login.bad").find(": wrong password for user: bob\r\n"), std::string::npos);
}
