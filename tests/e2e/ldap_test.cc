// Logins of a site whose users live in an LDAP directory, as an
// administrator runs them: slapd holds the users, nslcd points NSS and PAM
// at it (tests/support/ldap_host.h), and telnet-login, told to use PAM
// (it hands the connection over to telnet-login-pam), runs behind
// inetutils telnetd under systemd-socket-activate. First the host itself is checked with the
// system's own tools (getent, id, pamtester), so that a failure of the
// login is not a failure of the fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/ldap_host.h"
#include "tests/support/telnet.h"

namespace {

using ldap_people::kDora;
using ldap_people::kEzra;

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kNslcd = "/usr/sbin/nslcd";
const std::vector<std::string> kPath = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

/// What `id` prints for `u`, whose groups are its primary group and the
/// team it is listed in.
std::string id_line(const LdapUser& u) {
  return "uid=" + std::to_string(u.uid) + "(" + u.name + ") gid=" + std::to_string(u.gid) +
         "(dirstaff) groups=" + std::to_string(u.gid) + "(dirstaff)," +
         std::to_string(ldap_people::kTeamGid) + "(dirteam)";
}

class LdapHostTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string missing = LdapHost::missing();
    if (!missing.empty()) GTEST_SKIP() << "the LDAP host needs " << missing;
    host_ = std::make_unique<LdapHost>();
    ASSERT_EQ(host_->error(), "");
  }

  /// Runs `args` on the host; `input` is its standard input.
  RunResult on_host(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> c = host_->command(args);
    return run_program(c[0], kPath, input, std::vector<std::string>(c.begin() + 1, c.end()));
  }

  /// Fails when a daemon of the host is still running.
  void expect_daemons_stopped() {
    EXPECT_EQ(command_lines_of(kSlapd, host_->daemon_mark()).size(), 0u) << "slapd still runs";
    EXPECT_EQ(command_lines_of(kNslcd, host_->daemon_mark()).size(), 0u) << "nslcd still runs";
  }

  std::unique_ptr<LdapHost> host_;
};

TEST_F(LdapHostTest, NameServiceFindsTheDirectoryUsers) {
  RunResult r = on_host({"/usr/bin/getent", "passwd", "dora"});
  EXPECT_EQ(r.status, 0) << r.err << host_->daemon_logs();
  EXPECT_NE(r.out.find("dora:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(":70001:70000:dora:" + host_->home(kDora) + ":/bin/sh\n"), std::string::npos)
      << r.out;

  r = on_host({"/usr/bin/id", "dora"});
  EXPECT_EQ(r.status, 0) << r.err << host_->daemon_logs();
  EXPECT_EQ(r.out, id_line(kDora) + "\n");
  expect_daemons_stopped();

  // The machine itself was not pointed at the directory.
  r = run_program("/usr/bin/getent", kPath, "", {"passwd", "dora"});
  EXPECT_EQ(r.status, 2) << r.out;
}

TEST_F(LdapHostTest, PamAsksTheDirectory) {
  struct Case {
    const char* what;
    std::string name, password;
    std::vector<std::string> steps;
    bool ok;
  } cases[] = {
      {"right password", kDora.name, kDora.password, {"authenticate", "acct_mgmt"}, true},
      {"wrong password", kDora.name, "not-" + kDora.password, {"authenticate"}, false},
      {"expired account's password", kEzra.name, kEzra.password, {"authenticate"}, true},
      {"expired account", kEzra.name, kEzra.password, {"authenticate", "acct_mgmt"}, false},
      {"unknown name", "nobody-here", "x", {"authenticate"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"/usr/bin/pamtester", "telnet-login", c.name};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    RunResult r = on_host(args, c.password + "\n");
    EXPECT_EQ(r.status == 0, c.ok) << c.what << ": " << r.out << r.err << host_->daemon_logs();
  }
  expect_daemons_stopped();
}

// A program that is stopped (as a Daemon is, with SIGTERM to its process
// group) takes slapd and nslcd with it.
TEST_F(LdapHostTest, DaemonsStopWithTheProgram) {
  {
    Daemon d(host_->command({"/bin/sleep", "600"}), kPath, host_->dir().file("out"));
    long long deadline = now_ms() + 30000;
    while (command_lines_of(kNslcd, host_->daemon_mark()).empty() && now_ms() < deadline) {
      usleep(20 * 1000);
    }
    ASSERT_EQ(command_lines_of(kSlapd, host_->daemon_mark()).size(), 1u) << host_->daemon_logs();
    ASSERT_EQ(command_lines_of(kNslcd, host_->daemon_mark()).size(), 1u) << host_->daemon_logs();
  }
  expect_daemons_stopped();
}

#ifdef TELNET_LOGIN_HANDOVER

constexpr const char* kTelnetd = "/usr/sbin/telnetd";

const char* socket_activate() {
  for (const char* p :
       {"/usr/bin/systemd-socket-activate", "/lib/systemd/systemd-socket-activate"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

/// inetutils telnetd under systemd-socket-activate, on the LDAP host,
/// starting telnet-login (the static program, which hands LOGIN_AUTH=pam
/// over to telnet-login-pam) as the service unit starts it, with `extra`
/// among its variables.
class PamService {
 public:
  PamService(const LdapHost& host, const std::string& etc, const std::string& extra)
      : port_(free_port()),
        daemon_(host.command({socket_activate(), "--inetd", "--accept",
                              "--listen=127.0.0.1:" + std::to_string(port_), kTelnetd, "-h", "-E",
                              "/usr/bin/env TELNET_COMSPEC=/bin/sh ETC=" + etc +
                                  " LOGIN_TIMEOUT=60 HOSTNAME=testhost " + extra +
                                  " " TELNET_LOGIN_HANDOVER " -h %h"}),
                kPath, etc + "/activate.out") {}
  int port() const { return port_; }

 private:
  int port_;
  Daemon daemon_;
};

class LdapLoginTest : public LdapHostTest {
 protected:
  void SetUp() override {
    LdapHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (socket_activate() == nullptr) GTEST_SKIP() << "systemd-socket-activate is not installed";
    if (access(kTelnetd, X_OK) != 0) GTEST_SKIP() << kTelnetd << " is not installed";
    // The account file: carol exists only here; dora here has another
    // password than in the directory.
    std::string shell = ":/bin/sh -c \"echo shell of $USER\"\r\n";
    etc_.write("passwd", "carol:" + des_hash("carol-file") + ":70003:70003:Carol:/" + shell +
                             "dora:" + des_hash("dora-file") + ":70001:70000:Dora:/" + shell);
  }

  /// Logs in as `name` with `password` through a new connection, and
  /// waits for `until`; `then` is typed after it, and the connection is
  /// then read until it ends. The client stays connected otherwise.
  std::unique_ptr<TelnetClient> log_in(int port, const std::string& name,
                                       const std::string& password, const std::string& until,
                                       const std::string& then = "") {
    auto client = std::make_unique<TelnetClient>(port);
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->expect("login: ")) << client->data();
    client->send(name + "\r\n");
    EXPECT_TRUE(client->expect("assword: ")) << client->data();
    client->send(password + "\r\n");
    EXPECT_TRUE(client->expect(until, 20000)) << client->data() << host_->daemon_logs();
    if (!then.empty()) {
      client->send(then);
      EXPECT_TRUE(client->wait_closed(20000)) << client->data();
    }
    EXPECT_EQ(client->data().find(password), std::string::npos) << "password echoed";
    return client;
  }

  TempDir etc_;
};

TEST_F(LdapLoginTest, DirectoryUserLogsInWithTheDirectorysIds) {
  PamService service(*host_, etc_.path(), "LOGIN_AUTH=pam");
  std::string seen =
      log_in(service.port(), kDora.name, kDora.password, "login successful.\r\n", "id; exit\r\n")
          ->data();
  EXPECT_NE(seen.find(id_line(kDora)), std::string::npos) << seen;
}

// Every refusal looks the same to the user ("login failed."); the
// account file's log tells an account the directory refuses ("login not
// permitted") from a failed password.
TEST_F(LdapLoginTest, RefusalsThroughPam) {
  struct Case {
    const char* what;
    std::string name, password;
    std::string record;  // in login.bad
    std::string shown;   // on the screen before "login failed."
  } cases[] = {
      {"wrong password", kDora.name, "not-" + kDora.password, "wrong password for user", ""},
      // pam_unix's words for the expired account.
      {"expired account", kEzra.name, kEzra.password, "login not permitted",
       "Your account has expired"},
      // The account file is not asked in PAM mode: to PAM carol is no
      // user, and dora's password there is not hers.
      {"account of the account file", "carol", "carol-file", "wrong password for user", ""},
      {"account file's password of a directory user", kDora.name, "dora-file",
       "wrong password for user", ""},
  };
  PamService service(*host_, etc_.path(), "LOGIN_AUTH=pam");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Connected until the record is there: a hangup ends the program.
    auto client = log_in(service.port(), c.name, c.password, "login failed.\r\n");
    const std::string& seen = client->data();
    EXPECT_NE(seen.find(c.shown), std::string::npos) << seen;
    EXPECT_EQ(seen.find("login successful."), std::string::npos) << seen;
    // The record follows the message.
    std::string record = ": " + c.record + ": " + c.name + "\r\n";
    long long deadline = now_ms() + 10000;
    while (etc_.read("login.bad").find(record) == std::string::npos && now_ms() < deadline) {
      usleep(10 * 1000);
    }
    EXPECT_NE(etc_.read("login.bad").find(record), std::string::npos) << etc_.read("login.bad");
    etc_.write("login.bad", "");
  }
  EXPECT_FALSE(etc_.exists("login.log") &&
               etc_.read("login.log").find("user login") != std::string::npos)
      << etc_.read("login.log");
}

// Without the choice the same program checks the account file, as ever:
// carol, refused above, logs in here.
TEST_F(LdapLoginTest, WithoutPamTheAccountFileIsAsked) {
  PamService service(*host_, etc_.path(), "");
  std::string seen = log_in(service.port(), "carol", "carol-file", "shell of carol\r\n")->data();
  EXPECT_NE(seen.find("login successful."), std::string::npos) << seen;
}

#else

TEST(LdapLogin, NeedsTheProgramBuiltWithPam) {
  GTEST_SKIP() << "telnet-login-pam is not built (it needs libpam0g-dev)";
}

#endif

}  // namespace
