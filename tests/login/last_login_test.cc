#include "login/last_login.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "etcfiles/login_store.h"
#include "tests/support/harness.h"
#include "tests/support/records.h"

namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LastLoginLineTest, ReadsAsTheSystemsLoginWritesIt) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    LastLogin before;
    std::string line;
  } cases[] = {
      {{0, "pts/3", "203.0.113.9"}, ""},  // no login before
      {{1718000000, "pts/3", "203.0.113.9"},
       "Last login: Mon Jun 10 06:13:20 UTC 2024 from 203.0.113.9 on pts/3"},
      {{1717214400, "pts/12", ""}, "Last login: Sat Jun  1 04:00:00 UTC 2024 on pts/12"},
      {{1717214400, "", "client.example"},
       "Last login: Sat Jun  1 04:00:00 UTC 2024 from client.example"},
      // Past 2038, as every store of the program keeps times.
      {{4102444800, "pts/3", ""}, "Last login: Fri Jan  1 00:00:00 UTC 2100 on pts/3"},
      // Whatever another program wrote is shown escaped.
      {{1717214400, "tty1", "evil\x1b]0;owned\x07"},
       "Last login: Sat Jun  1 04:00:00 UTC 2024 from evil\\x1b]0;owned\\x07 on tty1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(last_login_line(c.before), c.line);
  }
}

/// What a login's screen shows of the last login, and of motd.
const std::regex kLine(
    R"(Last login: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d UTC \d{4}( from ([^ ]+))?( on (\S+))?\r\n)");

/// A configuration directory whose accounts' shell ends at once, with a
/// motd, and a home for them.
class LastLoginTest : public testing::Test {
 protected:
  LastLoginTest() {
    chmod(dir_.path().c_str(), 0755);
    mkdir(home().c_str(), 0755);
    dir_.write("motd", "Welcome.\n");
  }
  std::string home() const { return dir_.file("home"); }
  /// The account file: `name` with the password "secret" and `uid`.
  void account(const std::string& name, long uid, const std::string& home_dir = "") {
    dir_.write("passwd", name + ":" + des_hash("secret") + ":" + std::to_string(uid) + ":" +
                             std::to_string(uid) + "::" + (home_dir.empty() ? home() : home_dir) +
                             ":/bin/true\n");
  }
  /// Logs `typed` in on a new terminal, from `host` when given; the screen
  /// after the password, and the terminal's line in *tty.
  /// `program` is the login program to run.
  std::string log_in(const std::string& typed, const char* host = nullptr,
                     std::string* tty = nullptr, const char* program = TELNET_LOGIN) {
    std::vector<std::string> args;
    if (host != nullptr) args = {"-h", host};
    PtySession s(program, {"TELNET_COMSPEC=x", "ETC=" + dir_.path(), "TZ=UTC"}, args);
    if (tty != nullptr) *tty = std::string(ptsname(s.master())).substr(5);
    EXPECT_TRUE(s.expect("login: ")) << s.output();
    s.send(typed + "\r");
    EXPECT_TRUE(s.expect("password: ")) << s.output();
    s.send("secret\r");
    EXPECT_EQ(s.wait(), 0) << s.output();
    return s.unmatched();
  }

  TempDir dir_;
};

/// The host and the terminal of the screen's last-login line, "-" for a
/// part it leaves out; "none" without a line. The line comes before motd.
std::string shown(const std::string& screen) {
  std::smatch m;
  if (!std::regex_search(screen, m, kLine)) return "none";
  EXPECT_LT(m.position(0), static_cast<long>(screen.find("Welcome."))) << screen;
  return (m[2].matched ? m[2].str() : "-") + " " + (m[4].matched ? m[4].str() : "-");
}

TEST_F(LastLoginTest, TheNextLoginShowsThisOnesHostAndTerminal) {
  account("bob", geteuid());
  std::string first_tty, second_tty;
  std::string screen = log_in("bob", "203.0.113.9", &first_tty);
  EXPECT_EQ(shown(screen), "none") << screen;  // the account's first login
  EXPECT_NE(screen.find("Welcome."), std::string::npos) << screen;
  screen = log_in("BOB", "client.example", &second_tty);
  EXPECT_EQ(shown(screen), "203.0.113.9 " + first_tty) << screen;
  // The last one, not the first; a daemon's address with its port is named
  // by the address; without a host, none is shown.
  screen = log_in("bob", "[2001:db8::1]:2323");
  EXPECT_EQ(shown(screen), "client.example " + second_tty) << screen;
  screen = log_in("bob");
  EXPECT_EQ(shown(screen).substr(0, 12), "2001:db8::1 ") << screen;
  screen = log_in("bob");
  EXPECT_EQ(shown(screen).substr(0, 2), "- ") << screen;
  // A new account of the name starts afresh: no line at its first login.
  RunResult r = run_program(TELNET_PASSWD, {"ETC=" + dir_.path()}, "", {"del", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_program(TELNET_PASSWD, {"ETC=" + dir_.path()}, "secret\n",
                  {"add", "bob", "--stdin", "--des", "-u", std::to_string(geteuid()), "-o",
                   "--allow-root", "-d", home(), "-s", "/bin/true"});
  ASSERT_EQ(r.status, 0) << r.err;
  screen = log_in("bob");
  EXPECT_EQ(shown(screen), "none") << screen;
}

TEST_F(LastLoginTest, HushloginLeavesOutTheLastLoginAndMotd) {
  account("bob", geteuid());
  log_in("bob", "203.0.113.9");
  dir_.write("home/.hushlogin", "");
  std::string screen = log_in("bob", "203.0.113.9");
  EXPECT_EQ(shown(screen), "none") << screen;
  EXPECT_EQ(screen.find("Welcome."), std::string::npos) << screen;
  // In motd's place, as when there is none.
  EXPECT_NE(screen.find("login successful.\r\n"), std::string::npos) << screen;
  // The login is recorded all the same.
  unlink(dir_.file("home/.hushlogin").c_str());
  screen = log_in("bob");
  EXPECT_EQ(shown(screen).substr(0, 12), "203.0.113.9 ") << screen;
}

TEST_F(LastLoginTest, HushloginIsLookedForWithTheAccountsRights) {
  if (geteuid() != 0) GTEST_SKIP() << "the account's rights differ from root's as root only";
  // A .hushlogin that leads where root may look and the account may not:
  // the login must not answer, by its silence, whether a root-only file
  // exists.
  ASSERT_EQ(mkdir(dir_.file("private").c_str(), 0700), 0);
  dir_.write("private/file", "");
  ASSERT_EQ(symlink(dir_.file("private/file").c_str(), dir_.file("home/.hushlogin").c_str()), 0);
  account("bob", 4242);
  std::string screen = log_in("bob");
  EXPECT_NE(screen.find("Welcome."), std::string::npos) << screen;
  // The account may look: quiet.
  chmod(dir_.file("private").c_str(), 0755);
  screen = log_in("bob");
  EXPECT_EQ(screen.find("Welcome."), std::string::npos) << screen;
}

// The system's last-login file is indexed by uid: a record lies at the uid
// times 292 bytes. It keeps only the logins of the system's users, up to
// LASTLOG_UID_MAX; every other account's go to the configuration
// directory's store, so that a uid from 1879048192 on never makes the file
// a sparse giant.
TEST_F(LastLoginTest, TheSystemsFileKeepsOnlySystemUsersUpToTheBound) {
  if (geteuid() != 0) GTEST_SKIP() << "the system's last-login file is root's";
  struct Case {
    const char* name;
    long uid;
    const char* login_defs;  // /etc/login.defs
    bool in_system_file;
  } cases[] = {
      {"smallsys", 4242, "# no bound\n", true},
      {"bigsys", 2000000000, "# no bound\n", false},  // beyond the default bound
      {"smallsys", 4242, "LASTLOG_UID_MAX\t1000\n", false},
      {"smallsys", 4242, "LASTLOG_UID_MAX 1000\nLASTLOG_UID_MAX 5000\n", true},
      {"notsys", 4242, "# no bound\n", false},  // the uid of another name
      {"Smallsys", 4242, "# no bound\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.login_defs);
    unlink(dir_.file(LOGIN_STORE_FILE).c_str());
    PrivateRecords system;
    system.system_users(
        "root:x:0:0:root:/root:/bin/sh\nsmallsys:x:4242:4242::/:/bin/sh\n"
        "bigsys:x:2000000000:2000000000::/:/bin/sh\n",
        "root:x:0:\n");
    system.etc_file("login.defs", c.login_defs);
    account(c.name, c.uid);
    std::string tty, second_tty;
    log_in(c.name, "203.0.113.9", &tty);
    std::string screen = log_in(c.name, nullptr, &second_tty);
    EXPECT_EQ(shown(screen), "203.0.113.9 " + tty) << screen;
    struct stat st;
    ASSERT_EQ(stat(system.file("lastlog").c_str(), &st), 0);
    if (!c.in_system_file) {
      EXPECT_EQ(st.st_size, 0) << "the system's last-login file grew";
      EXPECT_TRUE(dir_.exists(LOGIN_STORE_FILE));
      continue;
    }
    EXPECT_EQ(st.st_size, (c.uid + 1) * 292);
    std::string record = contents(system.file("lastlog")).substr(c.uid * 292, 292);
    EXPECT_EQ(record.substr(4, second_tty.size() + 1), second_tty + '\0');
    EXPECT_EQ(record.substr(36, 3), std::string(3, '\0')) << "the last login had no host";
    EXPECT_FALSE(dir_.exists(LOGIN_STORE_FILE));
  }
}

// Where the release keeps each user's last login in lastlog2 (Debian 13:
// `lastlog2`, and pam_lastlog2's line at the system's other logins), a
// system user's logins go there, by name, whatever the uid, and neither the
// last-login file nor the configuration directory's store is written.
TEST_F(LastLoginTest, ASystemUsersLoginsGoToLastlog2WhereTheReleaseKeepsIt) {
  if (!machine_keeps_lastlog2()) GTEST_SKIP() << "this machine keeps no lastlog2 (Debian 12)";
  if (geteuid() != 0) GTEST_SKIP() << "the system's last logins are root's";
  if (access("/usr/bin/lastlog2", X_OK) != 0) GTEST_SKIP() << "lastlog2 is not installed";
  PrivateRecords system;
  system.system_users(
      "root:x:0:0:root:/root:/bin/sh\nsmallsys:x:4242:4242::/:/bin/sh\n"
      "bigsys:x:2000000000:2000000000::/:/bin/sh\n",
      "root:x:0:\n");
  for (const auto& [name, uid] : {std::pair<const char*, long>{"smallsys", 4242},
                                  std::pair<const char*, long>{"bigsys", 2000000000}}) {
    SCOPED_TRACE(name);
    account(name, uid);
    std::string tty, second_tty;
    std::string screen = log_in(name, "203.0.113.9", &tty, TELNET_LOGIN_NOPAUSE);
    EXPECT_EQ(shown(screen), "none") << screen;
    screen = log_in(name, nullptr, &second_tty, TELNET_LOGIN_NOPAUSE);
    EXPECT_EQ(shown(screen), "203.0.113.9 " + tty) << screen;
    RunResult r = run_program("/usr/bin/lastlog2", {"TZ=UTC"}, "",
                              {"-d", system.file("lastlog2/lastlog2.db"), "-u", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(name) + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(second_tty + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Never logged in"), std::string::npos) << r.out;
    EXPECT_EQ(contents(system.file("lastlog")).size(), 0u) << "the last-login file was written";
    EXPECT_FALSE(dir_.exists(LOGIN_STORE_FILE));
  }
}

}  // namespace
