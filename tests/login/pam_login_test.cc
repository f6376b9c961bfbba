// The login through PAM (LOGIN_AUTH=pam), with the PAM build of the real
// program on a pseudo-terminal (or over pipes) and a PAM stack of the
// test's own: pam_wrapper reads the service file "telnet-login" from the
// test's directory, where pam_matrix checks the passwords of a small file
// and the tests' module (tests/support/pam_test_module.cc) asks more,
// refuses accounts, sets variables and writes down each session step. The
// system's users are the test's too (PrivateRecords), so the program runs
// as root in a mount namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/probe.h"
#include "tests/support/records.h"

namespace {

const char kFailed[] = "login failed.\r\n\r\n";

#if defined(TELNET_LOGIN_PAM) && defined(PAM_WRAPPER_LIBRARY)
constexpr bool kHavePam = true;
const char* const kPamLogin = TELNET_LOGIN_PAM;
const char* const kPamNopause = TELNET_LOGIN_PAM_NOPAUSE;
const char* const kHandover = TELNET_LOGIN_HANDOVER;
const char* const kWrapper = PAM_WRAPPER_LIBRARY;
const char* const kMatrix = PAM_MATRIX_MODULE;
const char* const kModule = PAM_TEST_MODULE;
#else
constexpr bool kHavePam = false;
const char* const kPamLogin = "";
const char* const kPamNopause = "";
const char* const kHandover = "";
const char* const kWrapper = "";
const char* const kMatrix = "";
const char* const kModule = "";
#endif

/// A module of the system's Linux-PAM (libpam-modules), or "" when it is
/// not installed.
std::string system_module(const std::string& name) {
  for (std::string dir :
       {"/lib/" LIBRARY_ARCHITECTURE "/security/", "/usr/lib/" LIBRARY_ARCHITECTURE "/security/"}) {
    if (access((dir + name).c_str(), R_OK) == 0) return dir + name;
  }
  return "";
}

/// The program file that process `pid` runs.
std::string program_of(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

/// Whether process `pid` has Linux-PAM's library loaded.
bool has_pam_loaded(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libpam.so") != std::string::npos) return true;
  }
  return false;
}

/// Two users of the system: alice (password "secret", allowed this
/// service) and bob (password "secret", allowed only another service),
/// both with the probe as their shell; the account file is empty.
class PamLoginTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!kHavePam) GTEST_SKIP() << "no Linux-PAM or pam_wrapper (libpam0g-dev, libpam-wrapper)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the system's users are the test's)";
    chmod(dir_.path().c_str(), 0755);
    mkdir(dir_.file("pam.d").c_str(), 0755);
    mkdir(home().c_str(), 0755);
    mkdir(dir_.file("out").c_str(), 0777);
    chmod(dir_.file("out").c_str(), 0777);
    std::filesystem::copy_file(SESSION_PROBE, probe());
    chmod(probe().c_str(), 0755);
    dir_.write("passwd", "");
    dir_.write("passdb", "alice:secret:telnet-login\nbob:secret:other-service\n");
    users(probe());
    stack("");
  }

  /// The system's users, with `shell` as alice's.
  void users(const std::string& shell) {
    system_.system_users(
        "root:x:0:0:root:/root:/bin/sh\n"
        "alice:x:4242:4243:Alice Smith,Room 1,,:" +
            home() + ":" + shell +
            "\n"
            "bob:x:4244:4243:Bob:/:" +
            probe() + "\n",
        "root:x:0:\nusers:x:4243:\nstaff:x:4500:alice\nvideo:x:4600:\n");
  }

  /// The service file: the test module with `auth` arguments before
  /// pam_matrix and with `auth_after` after it, with `account` arguments
  /// after pam_matrix, with `session` arguments and the steps written to
  /// "steps". Empty arguments leave the module out. `more` is added as it
  /// is (lines of other modules).
  void stack(const std::string& auth, const std::string& account = "",
             const std::string& session = "", const std::string& auth_after = "",
             const std::string& more = "") {
    std::string matrix = std::string(kMatrix) + " passdb=" + dir_.file("passdb");
    std::string module = std::string(kModule) + " log=" + dir_.file("steps");
    std::string s;
    if (!auth.empty()) s += "auth required " + std::string(kModule) + " " + auth + "\n";
    s += "auth required " + matrix + "\n";
    if (!auth_after.empty()) {
      s += "auth required " + std::string(kModule) + " " + auth_after + "\n";
    }
    s += "auth required " + module + "\n";  // its setcred writes the steps
    s += "account required " + matrix + "\n";
    if (!account.empty()) s += "account required " + std::string(kModule) + " " + account + "\n";
    s += "password required " + std::string(kModule) + "\n";
    s += "session required " + matrix + "\n";
    s += "session required " + module + " " + session + "\n";
    dir_.write("pam.d/telnet-login", s + more);
    // Without a stack for other services pam_wrapper complains on
    // standard error, which is the user's screen.
    dir_.write("pam.d/other", "auth required pam_deny.so\n");
  }

  std::string home() const { return dir_.file("home"); }
  std::string probe() const { return dir_.file("out/probe"); }
  ProbeReport report() const { return ProbeReport::read(probe() + ".out"); }
  std::string steps() const { return dir_.read("steps"); }
  std::string bad() const { return dir_.read("login.bad"); }

  std::vector<std::string> env(const char* login_auth = "pam") const {
    std::vector<std::string> e = {"TELNET_COMSPEC=cmd", "ETC=" + dir_.path(), "HOSTNAME=host",
                                  "TERM=vt100", "LD_PRELOAD=" + std::string(kWrapper),
                                  "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + dir_.file("pam.d"),
                                  // Sanitizer builds: the wrapper comes first, and may not
                                  // bind deeply (pam_wrapper 1.1.4 reads the second name).
                                  "PAM_WRAPPER_DISABLE_DEEPBIND=1",
                                  "UID_WRAPPER_DISABLE_DEEPBIND=1",
                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (login_auth != nullptr) e.push_back(std::string("LOGIN_AUTH=") + login_auth);
    return e;
  }

  /// Types a name and a password at their prompts.
  static void log_in(PtySession& s, const std::string& name, const std::string& password) {
    ASSERT_TRUE(s.expect("login: ")) << s.output();
    s.send(name + "\r");
    ASSERT_TRUE(s.expect("password: ")) << s.output();
    s.send(password + "\r");
  }

  TempDir dir_;
  PrivateRecords system_;
};

TEST_F(PamLoginTest, RightPasswordRunsTheNameServicesAccountInAPamSession) {
  PtySession s(kPamLogin, env(), {"-h", "client.example"});
  log_in(s, "alice", "secret");
  EXPECT_EQ(s.wait(), 0) << s.output();
  const std::string screen =
      "(host)\r\nlogin: alice\r\npassword: \r\r\nlogin successful.\r\n[probe ran]\r\n";
  ASSERT_GE(s.output().size(), screen.size());
  EXPECT_EQ(s.output().substr(s.output().size() - screen.size()), screen);
  ProbeReport p = report();
  ASSERT_TRUE(p.ran) << s.output();
  EXPECT_EQ(p.item("ids"), "4242 4242 4243 4243");
  EXPECT_EQ(p.item("groups"), "4243 4500");
  EXPECT_EQ(p.args, std::vector<std::string>{"-probe"});
  EXPECT_EQ(p.var("USER"), "alice");
  EXPECT_EQ(p.var("FULLNAME"), "Alice Smith");
  EXPECT_EQ(p.var("HOME"), home());
  EXPECT_EQ(p.var("SHELL"), probe());
  EXPECT_EQ(p.var("TERM"), "vt100");
  EXPECT_EQ(p.var("LD_PRELOAD"), "<unset>");
  EXPECT_EQ(p.var("LOGIN_AUTH"), "<unset>");
  EXPECT_EQ(p.item("cwd"), home());
  // The steps in the order of the system's logins, the groups taken
  // before the credentials, all undone after the shell.
  std::string steps_seen = steps();
  std::vector<std::string> order = {"establish alice", "open alice",   "reinitialize alice",
                                    "close alice",     "delete alice", "end alice"};
  size_t at = 0;
  for (const std::string& step : order) {
    size_t found = steps_seen.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " in\n" << steps_seen;
    at = found;
  }
  // The terminal as Linux-PAM documents PAM_TTY: the device's path.
  EXPECT_NE(steps_seen.find("establish alice tty=/dev/pts/"), std::string::npos) << steps_seen;
  EXPECT_NE(steps_seen.find("rhost=client.example groups 4243 4500"), std::string::npos)
      << steps_seen;
  std::string log = dir_.read("login.log");
  EXPECT_NE(log.find(": user login: alice"), std::string::npos) << log;
  EXPECT_NE(log.find(": user logout: alice"), std::string::npos) << log;
  EXPECT_TRUE(system_.wait_for_message("LOGIN ON pts/")) << s.output();
}

TEST_F(PamLoginTest, WrongPasswordAndUnknownNameFailAlikeWithTheProgramsOwnPause) {
  // Each failure once with every module asking for a failure delay of a
  // minute: it is not waited, the program's own pause comes once.
  stack("delay=60000000");
  PtySession s(kPamNopause, env());
  const std::string too_long(70, 'x');
  struct Case {
    const char* name;
    const char* password;
    const char* bad;  // login.bad's message
  } cases[] = {
      {"alice", "wrong", "wrong password for user: alice"},
      // pam_matrix, like Debian's stack (pam_deny after pam_unix), does not
      // tell an unknown name from a wrong password either.
      {"nobody", "secret", "wrong password for user: nobody"},
      {"", "secret", "no such user: \r\n"},
      {too_long.c_str(), "secret", "no such user: xxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.expect("login: ", 20000)) << s.output();
    s.send(std::string(c.name) + "\r");
    ASSERT_TRUE(s.expect("password: ", 20000)) << s.output();
    long long sent = now_ms();
    s.send(std::string(c.password) + "\r");
    ASSERT_TRUE(s.expect(std::string(kFailed) + "[pause 5000]", 20000)) << s.output();
    // Every kind of failure is answered half a second after the password
    // at the soonest, whatever the modules' own work took.
    EXPECT_GE(now_ms() - sent, 500);
    EXPECT_NE(bad().find(c.bad), std::string::npos) << bad();
  }
  kill(s.pid(), SIGTERM);
  s.wait();
}

TEST_F(PamLoginTest, AHangupOrTerminationSoonAfterEnterLosesNoRecord) {
  // A failure is answered half a second after the password at the soonest;
  // a client that hangs up (or a SIGTERM) before that has made a guess all
  // the same: it is in login.bad, btmp and the system log before the run
  // ends.
  struct Case {
    int after_ms;
    int signal;  // SIGHUP: the client hangs up
  } cases[] = {{10, SIGHUP}, {30, SIGHUP}, {150, SIGHUP}, {30, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " " + std::to_string(c.after_ms) +
                 " ms after Enter");
    unlink(dir_.file("login.bad").c_str());
    size_t failures = system_.records_in("btmp");
    size_t before = system_.messages().size();
    std::vector<std::string> from = env();
    from.push_back("REMOTE_ADDR=203.0.113.9");  // the connection's, as the daemons pass it
    PtySession s(kPamLogin, from, {"-h", "203.0.113.9"});
    log_in(s, "alice", "wrong");
    usleep(static_cast<useconds_t>(c.after_ms) * 1000);
    if (c.signal == SIGHUP) {
      s.hang_up();
    } else {
      kill(s.pid(), c.signal);
    }
    EXPECT_EQ(s.wait(), 128 + c.signal);
    EXPECT_NE(bad().find(": wrong password for user: alice\r\n"), std::string::npos) << bad();
    EXPECT_EQ(system_.records_in("btmp"), failures + 1);
    EXPECT_TRUE(system_.wait_for_message(
        "FAILED LOGIN 1 FROM 203.0.113.9 FOR alice, Authentication failure", before, 5000));
  }
}

TEST_F(PamLoginTest, FailuresLookTheSameOnTheScreen) {
  std::string input_of[] = {"alice\nwrong\n", "nobody\nwrong\n"};
  std::string outs[2];
  for (int i = 0; i < 2; i++) {
    RunResult r = run_program(kPamNopause, env(), input_of[i]);
    outs[i] = r.out + "|" + r.err;
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_NE(outs[0].find(kFailed), std::string::npos) << outs[0];
}

TEST_F(PamLoginTest, TheSystemLogNamesOnlyUsersOfTheSystem) {
  // The stack answers an unknown name as a wrong password (as Debian's
  // does); a password typed at "login: " by mistake must still not reach
  // the system log or btmp, which others read: it is recorded as UNKNOWN.
  run_program(kPamNopause, env(), "alice\nwrong\n");
  run_program(kPamNopause, env(), "s3cret-as-name\nwrong\n");
  EXPECT_TRUE(system_.wait_for_message("FAILED LOGIN 1 FOR alice, Authentication failure"));
  EXPECT_TRUE(system_.wait_for_message("FAILED LOGIN 1 FOR UNKNOWN, Authentication failure"));
  for (const SyslogMessage& m : system_.messages()) {
    EXPECT_EQ(m.text.find("s3cret"), std::string::npos) << m.text;
  }
  EXPECT_NE(bad().find("wrong password for user: s3cret-as-name"), std::string::npos) << bad();
}

TEST_F(PamLoginTest, AccountRefusalsAreLoginNotPermitted) {
  struct Case {
    const char* account;  // the test module's account answer
    const char* name;
  } cases[] = {
      {"", "bob"},  // pam_matrix: bob may use another service only
      {"answer=expired", "alice"},
      {"answer=denied", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.name);
    stack("", c.account);
    unlink(dir_.file("login.bad").c_str());
    unlink((probe() + ".out").c_str());
    RunResult r = run_program(kPamNopause, env(), std::string(c.name) + "\nsecret\n");
    EXPECT_NE(r.out.find(kFailed), std::string::npos) << r.out;
    EXPECT_NE(bad().find(std::string("login not permitted: ") + c.name), std::string::npos)
        << bad();
    EXPECT_FALSE(report().ran);
  }
}

TEST_F(PamLoginTest, FurtherPromptsAreShownAsTheModuleWordsThem) {
  // As with a one-time code module after pam_unix: the password first.
  stack("", "", "", "info=Second_factor_needed code=123456 shown=blue");
  PtySession s(kPamLogin, env());
  log_in(s, "alice", "secret");
  ASSERT_TRUE(s.expect("\r\nSecond factor needed\r\n")) << s.output();
  ASSERT_TRUE(s.expect("Verification code: ")) << s.output();
  s.send("123456\r");
  ASSERT_TRUE(s.expect("Your colour? ")) << s.output();
  s.send("blue\r");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_TRUE(report().ran) << s.output();
  // The hidden answers are not on the screen, the echoed one is.
  EXPECT_EQ(s.output().find("secret"), std::string::npos) << s.output();
  EXPECT_EQ(s.output().find("123456"), std::string::npos) << s.output();
  EXPECT_NE(s.output().find("Your colour? blue"), std::string::npos) << s.output();
}

TEST_F(PamLoginTest, AWrongAnswerToAFurtherPromptIsAFailedAttempt) {
  stack("", "", "", "code=123456");
  RunResult r = run_program(kPamNopause, env(), "alice\nsecret\n654321\n");
  EXPECT_NE(r.out.find(kFailed), std::string::npos) << r.out;
  EXPECT_NE(bad().find("wrong password for user: alice"), std::string::npos) << bad();
  EXPECT_FALSE(report().ran);
}

TEST_F(PamLoginTest, AnExpiredPasswordIsChangedThroughPamOrTheLoginRefused) {
  stack("", "answer=newpass");
  {
    PtySession s(kPamLogin, env());
    log_in(s, "alice", "secret");
    ASSERT_TRUE(s.expect("New password: ")) << s.output();
    s.send("fresh\r");
    EXPECT_EQ(s.wait(), 0) << s.output();
    EXPECT_TRUE(report().ran) << s.output();
  }
  RunResult r = run_program(kPamNopause, env(), "alice\nsecret\n\n");
  EXPECT_NE(r.out.find("Your password has expired and was not changed.\r\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(kFailed), std::string::npos) << r.out;
  EXPECT_NE(bad().find("login not permitted: alice"), std::string::npos) << bad();
}

TEST_F(PamLoginTest, TheModulesEnvironmentJoinsTheLoginEnvironment) {
  stack("", "", "env=GREETING=hello");
  PtySession s(kPamLogin, env());
  log_in(s, "alice", "secret");
  EXPECT_EQ(s.wait(), 0) << s.output();
  ProbeReport p = report();
  ASSERT_TRUE(p.ran) << s.output();
  EXPECT_EQ(p.var("GREETING"), "hello");
  EXPECT_EQ(p.var("HOMEDIR"), "/home/alice");  // pam_matrix's session sets it
  EXPECT_EQ(p.var("USER"), "alice");
}

/// How many times `text` appears in `s`.
size_t count(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
  return n;
}

TEST_F(PamLoginTest, TheLastLoginIsTheStacksAndHushloginSilencesTheSession) {
  // A session module that says its line, as pam_lastlog does: shown once,
  // before motd; the program shows no line of its own and keeps none.
  stack("", "", "say=Last_login:_from_the_stack");
  dir_.write("motd", "Welcome.\n");
  for (int i = 0; i < 2; i++) {
    PtySession s(kPamLogin, env(), {"-h", "client.example"});
    log_in(s, "alice", "secret");
    EXPECT_EQ(s.wait(), 0) << s.output();
    EXPECT_EQ(count(s.output(), "Last login:"), 1u) << s.output();
    EXPECT_LT(s.output().find("Last login: from the stack\r\n"), s.output().find("Welcome."))
        << s.output();
  }
  EXPECT_FALSE(dir_.exists("lastlog"));
  // ~/.hushlogin: the session's calls are PAM_SILENT, and motd is left out.
  dir_.write("home/.hushlogin", "");
  PtySession s(kPamLogin, env());
  log_in(s, "alice", "secret");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_EQ(s.output().find("Last login:"), std::string::npos) << s.output();
  EXPECT_EQ(s.output().find("Welcome."), std::string::npos) << s.output();
  EXPECT_NE(s.output().find("login successful.\r\n"), std::string::npos) << s.output();
  EXPECT_NE(steps().find("open silent alice"), std::string::npos) << steps();
}

// The release's last-login module, as the shipped stack has it: pam_lastlog
// (Debian 12), or where Linux-PAM has none (1.7, Debian 13) pam_lastlog2,
// which common-session brings: its line once, and the program adds none.
TEST_F(PamLoginTest, PamLastlogOfTheShippedStackShowsTheLastLogin) {
  const std::string security = "/usr/lib/" LIBRARY_ARCHITECTURE "/security/";
  const bool lastlog2 = access((security + "pam_lastlog.so").c_str(), R_OK) != 0;
  const std::string module = security + (lastlog2 ? "pam_lastlog2.so" : "pam_lastlog.so nowtmp");
  if (lastlog2 && (access((security + "pam_lastlog2.so").c_str(), R_OK) != 0 ||
                   !machine_keeps_lastlog2())) {
    GTEST_SKIP() << "neither pam_lastlog nor pam_lastlog2 (libpam-lastlog2) is installed";
  }
  stack("");
  dir_.write("pam.d/telnet-login",
             dir_.read("pam.d/telnet-login") + "session optional " + module + "\n");
  std::string first_tty;
  {
    PtySession s(kPamLogin, env(), {"-h", "203.0.113.9"});
    first_tty = std::string(ptsname(s.master())).substr(5);
    log_in(s, "alice", "secret");
    EXPECT_EQ(s.wait(), 0) << s.output();
    EXPECT_EQ(s.output().find("Last login:"), std::string::npos) << s.output();
  }
  PtySession s(kPamLogin, env());
  log_in(s, "alice", "secret");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_EQ(count(s.output(), "Last login:"), 1u) << s.output();
  EXPECT_NE(s.output().find(" from 203.0.113.9 on " + first_tty + "\r\n"), std::string::npos)
      << s.output();
  struct stat st;
  ASSERT_EQ(stat(system_.file("lastlog").c_str(), &st), 0);
  if (lastlog2) {
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(stat(system_.file("lastlog2/lastlog2.db").c_str(), &st), 0);
  } else {
    EXPECT_EQ(st.st_size, (4242 + 1) * 292);
  }
}

TEST_F(PamLoginTest, TheUserPamSettlesOnIsTheOneLoggedIn) {
  // A module that spells the name its own way: the session is that user's.
  stack("user=alice");
  PtySession s(kPamLogin, env());
  log_in(s, "Alice", "secret");
  EXPECT_EQ(s.wait(), 0) << s.output();
  ProbeReport p = report();
  ASSERT_TRUE(p.ran) << s.output();
  EXPECT_EQ(p.var("USER"), "alice");
  EXPECT_EQ(p.item("ids"), "4242 4242 4243 4243");
}

TEST_F(PamLoginTest, TheSessionIsClosedAfterAHangupATerminationOrAShellThatCannotStart) {
  std::string out = dir_.file("out");
  dir_.write("out/hang.sh", "#!/bin/sh\necho $$ > " + out + "/shell.tmp && mv " + out +
                                "/shell.tmp " + out + "/shell.pid\nexec sleep 30\n");
  chmod(dir_.file("out/hang.sh").c_str(), 0755);
  users(dir_.file("out/hang.sh"));
  for (const char* how : {"hangup", "SIGTERM"}) {
    SCOPED_TRACE(how);
    unlink(dir_.file("steps").c_str());
    unlink(dir_.file("out/shell.pid").c_str());
    size_t before = system_.messages().size();
    PtySession s(kPamLogin, env());
    std::string line = std::string(ptsname(s.master())).substr(5);
    log_in(s, "alice", "secret");
    ASSERT_TRUE(poll_until([&] { return dir_.exists("out/shell.pid"); }, 5000)) << s.output();
    std::ifstream f(out + "/shell.pid");
    long shell = 0;
    f >> shell;
    EXPECT_EQ(steps().find("close alice"), std::string::npos);
    if (std::string(how) == "hangup") {
      s.hang_up();
    } else {
      kill(s.pid(), SIGTERM);
    }
    EXPECT_EQ(s.wait(), 0);
    EXPECT_NE(steps().find("close alice"), std::string::npos) << steps();
    EXPECT_NE(steps().find("delete alice"), std::string::npos) << steps();
    EXPECT_TRUE(poll_until([&] { return !process_alive(static_cast<pid_t>(shell)); }, 2000));
    // The terminal is gone by then: the logout names the one of the login.
    EXPECT_TRUE(system_.wait_for_message("LOGOUT ON " + line + " BY alice", before));
  }
  users(dir_.file("out/no-such-shell"));
  unlink(dir_.file("steps").c_str());
  PtySession s(kPamLogin, env());
  log_in(s, "alice", "secret");
  EXPECT_EQ(s.wait(), 0);
  EXPECT_NE(s.output().find("Cannot execute"), std::string::npos) << s.output();
  EXPECT_NE(steps().find("open alice"), std::string::npos) << steps();
  EXPECT_NE(steps().find("close alice"), std::string::npos) << steps();
  EXPECT_NE(steps().find("delete alice"), std::string::npos) << steps();
}

TEST_F(PamLoginTest, TheAccountFileIsNotConsulted) {
  // The account file's alice, with another password, and carol, whom the
  // system does not know: neither logs in through PAM.
  dir_.write("passwd", "alice:" + des_hash("other") + ":4242:4243:A:/:" + probe() + "\n" +
                           "carol:" + des_hash("pw") + ":4242:4243:C:/:" + probe() + "\n");
  RunResult r = run_program(kPamNopause, env(), "alice\nother\ncarol\npw\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(report().ran);
  EXPECT_NE(bad().find("wrong password for user: alice"), std::string::npos) << bad();
  EXPECT_NE(bad().find("wrong password for user: carol"), std::string::npos) << bad();
}

TEST_F(PamLoginTest, ASessionThatCannotBeOpenedStartsNoShell) {
  stack("", "", "refuse=yes");
  PtySession s(kPamLogin, env());
  log_in(s, "alice", "secret");
  EXPECT_EQ(s.wait(), 1) << s.output();
  EXPECT_NE(s.output().find("password: \r\r\nCannot open the session.\r\n"), std::string::npos)
      << s.output();
  EXPECT_FALSE(report().ran);
  EXPECT_NE(bad().find("login not permitted: alice"), std::string::npos) << bad();
  // The credentials established are deleted again; no session to close.
  EXPECT_NE(steps().find("delete alice"), std::string::npos) << steps();
  EXPECT_EQ(steps().find("close alice"), std::string::npos) << steps();
  EXPECT_NE(steps().find("end alice"), std::string::npos) << steps();
  EXPECT_TRUE(system_.wait_for_message("PAM pam_open_session FOR alice: "));
}

TEST_F(PamLoginTest, PamNologinsRefusalIsAFailedAttempt) {
  // Through PAM the stack's pam_nologin refuses while /etc/nologin exists,
  // and the refusal is a failed attempt, recorded as the system's login
  // records it under PAM (not the account file's LOGIN REFUSED).
  std::string pam_nologin = system_module("pam_nologin.so");
  if (pam_nologin.empty()) GTEST_SKIP() << "pam_nologin.so is not installed (libpam-modules)";
  system_.nologin("Down for maintenance.\n", nullptr);
  stack("", "", "", "", "account required " + pam_nologin + "\n");
  PtySession s(kPamNopause, env());
  log_in(s, "alice", "secret");
  ASSERT_TRUE(s.expect("\r\nDown for maintenance.\r\nlogin failed.\r\n")) << s.output();
  ASSERT_TRUE(s.expect("[pause 5000]login: ")) << s.output();
  kill(s.pid(), SIGTERM);
  s.wait();
  EXPECT_FALSE(report().ran);
  EXPECT_NE(bad().find("login not permitted: alice"), std::string::npos) << bad();
  EXPECT_TRUE(system_.wait_for_message("FAILED LOGIN 1 FOR alice, Permission denied"));
  struct stat st = {};
  EXPECT_EQ(stat(system_.file("btmp").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0) << "no btmp record";
  for (const SyslogMessage& m : system_.messages()) {
    EXPECT_EQ(m.text.find("LOGIN REFUSED"), std::string::npos) << m.text;
  }
}

TEST_F(PamLoginTest, TheStaticProgramHandsLoginAuthPamOverBeforeDoingAnything) {
  // At the prompt, the process the daemon started runs the PAM program
  // only when LOGIN_AUTH=pam: a connection of the account file never
  // loads PAM.
  struct Case {
    const char* login_auth;  // nullptr: unset
    const char* program;     // the program at "login: "
  } cases[] = {{"pam", kPamLogin}, {nullptr, kHandover}, {"", kHandover}, {"passwd", kHandover}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login_auth != nullptr ? c.login_auth : "(unset)");
    PtySession s(kHandover, env(c.login_auth));
    ASSERT_TRUE(s.expect("login: ")) << s.output();
    EXPECT_EQ(program_of(s.pid()), c.program);
    EXPECT_EQ(has_pam_loaded(s.pid()), c.program == kPamLogin);
    kill(s.pid(), SIGTERM);
    s.wait();
  }
  // The arguments and the environment are the PAM program's as they
  // were given: -h's host reaches PAM, pam_wrapper (LD_PRELOAD) reads the
  // test's stack; and nothing was shown or recorded before it took over.
  unlink(dir_.file("login.log").c_str());
  PtySession s(kHandover, env(), {"-h", "client.example"});
  log_in(s, "alice", "secret");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_TRUE(report().ran) << s.output();
  EXPECT_NE(steps().find("rhost=client.example"), std::string::npos) << steps();
  EXPECT_EQ(s.output().find("(host)"), s.output().rfind("(host)")) << s.output();
  std::string log = dir_.read("login.log");
  EXPECT_EQ(log.find("telnet login started"), log.rfind("telnet login started")) << log;
}

TEST_F(PamLoginTest, TheSessionKeepsTheUmaskPamSets) {
  std::string pam_umask = system_module("pam_umask.so");
  if (pam_umask.empty()) GTEST_SKIP() << "pam_umask.so is not installed (libpam-modules)";
  struct Case {
    const char* login_defs;  // /etc/login.defs
    const char* pam_umask;   // pam_umask's arguments; nullptr: not in the stack
    const char* umask;       // the shell's
  } cases[] = {
      {"UMASK 022\n", "umask=0027", "27"},  // as the system's login gives it
      {"UMASK 027\n", nullptr, "27"},       // the session starts from login.defs
      {"UMASK 077\n", "", "77"},            // which pam_umask reads too
      {"UMASK 027\n", "umask=0002", "2"},
  };
  mode_t daemons = umask(0);  // what a careless daemon leaves
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.login_defs) + " " + (c.pam_umask ? c.pam_umask : "(none)"));
    system_.etc_file("login.defs", c.login_defs);
    stack("", "", "", "",
          c.pam_umask != nullptr ? "session optional " + pam_umask + " " + c.pam_umask + "\n" : "");
    unlink((probe() + ".out").c_str());
    PtySession s(kPamLogin, env());
    log_in(s, "alice", "secret");
    EXPECT_EQ(s.wait(), 0) << s.output();
    EXPECT_EQ(report().item("umask"), c.umask) << s.output();
  }
  umask(daemons);
}

TEST_F(PamLoginTest, PamGroupsGroupsAreTheShellsOnce) {
  // pam_group adds its groups at every pam_setcred; the shell has each
  // once, as under the system's login.
  std::string pam_group = system_module("pam_group.so");
  if (pam_group.empty()) GTEST_SKIP() << "pam_group.so is not installed (libpam-modules)";
  system_.etc_file("security/group.conf", "telnet-login;*;alice;Al0000-2400;video,staff\n");
  stack("", "", "", "", "auth optional " + pam_group + "\n");
  PtySession s(kPamLogin, env());
  log_in(s, "alice", "secret");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_EQ(report().item("groups"), "4243 4500 4600") << s.output();
  EXPECT_NE(steps().find("reinitialize alice tty=/dev/pts/"), std::string::npos) << steps();
}

TEST_F(PamLoginTest, ModulesPromptsAndMessagesAreShownEscaped) {
  // A module's text (perhaps a directory's, which others write) must not
  // drive the user's terminal; its lines stay lines, one line end at its
  // end is its own.
  stack("", "", "",
        "info=Two%0alines%0a error=Bell%07_and_erase%1b%5b2J code=1 prompt=Code%0d%1b%5b1A:_");
  PtySession s(kPamLogin, env());
  log_in(s, "alice", "secret");
  ASSERT_TRUE(s.expect("\r\nTwo\r\nlines\r\nBell\\x07 and erase\\x1b[2J\r\nCode\\x0d\\x1b[1A: "))
      << s.output();
  s.send("1\r");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_TRUE(report().ran);
  EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
  EXPECT_EQ(s.output().find('\x07'), std::string::npos) << s.output();
}

TEST_F(PamLoginTest, TheTransactionEndsWhenTheLoginTimesOutInAConversation) {
  // pam_end (which calls the modules' cleanups, here the test module's
  // "end alice") also when the time runs out while a module waits for an
  // answer, and when it runs out at the password the program asks itself
  // after a module refused without one. The three wait at once.
  std::string deny = system_module("pam_deny.so");
  if (deny.empty()) GTEST_SKIP() << "pam_deny.so is not installed (libpam-modules)";
  std::string matrix = std::string(kMatrix) + " passdb=" + dir_.file("passdb");
  struct Case {
    const char* where;
    std::string service;  // the service file, named after the case
    std::vector<std::pair<std::string, std::string>> script;  // what is typed at what
  } cases[] = {
      {"password",
       "auth required " + std::string(kModule) + " log=" + dir_.file("steps-1") +
           "\nauth required " + matrix + "\n",
       {{"login: ", "alice\r"}, {"password: ", ""}}},
      {"code",
       "auth required " + std::string(kModule) + " log=" + dir_.file("steps-2") +
           "\nauth required " + matrix + "\nauth required " + kModule + " code=1\n",
       {{"login: ", "alice\r"}, {"password: ", "secret\r"}, {"Verification code: ", ""}}},
      {"refused",
       "auth required " + std::string(kModule) + " log=" + dir_.file("steps-3") +
           "\nauth requisite " + deny + "\n",
       {{"login: ", "alice\r"}, {"password: ", ""}}},
  };
  std::vector<std::unique_ptr<PtySession>> sessions;
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string dir = "pam.d-" + std::to_string(i + 1);
    mkdir(dir_.file(dir).c_str(), 0755);
    dir_.write(dir + "/telnet-login", cases[i].service + "account required " + matrix + "\n");
    dir_.write(dir + "/other", "auth required pam_deny.so\n");
    std::vector<std::string> e = env();
    e.push_back("LOGIN_TIMEOUT=3");
    for (std::string& v : e) {
      if (v.rfind("PAM_WRAPPER_SERVICE_DIR=", 0) == 0)
        v = "PAM_WRAPPER_SERVICE_DIR=" + dir_.file(dir);
    }
    sessions.push_back(std::make_unique<PtySession>(kPamNopause, e));
    // One after the other: pam_wrapper copies the stack into a directory
    // of /tmp it chooses as it starts, and programs that start together
    // may choose the same one.
    SCOPED_TRACE(cases[i].where);
    for (const auto& [asked, typed] : cases[i].script) {
      ASSERT_TRUE(sessions[i]->expect(asked)) << sessions[i]->output();
      sessions[i]->send(typed);
    }
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].where);
    PtySession& s = *sessions[i];
    EXPECT_TRUE(s.expect("Login timed out after 3 seconds.", 20000)) << s.output();
    EXPECT_EQ(s.wait(), 1) << s.output();
    EXPECT_EQ(dir_.read("steps-" + std::to_string(i + 1)), "end alice\n");
  }
}

TEST_F(PamLoginTest, WithoutLoginAuthThePamBuildUsesTheAccountFileAsBefore) {
  dir_.write("passwd", "carol:" + des_hash("pw") + ":4242:4243:Carol:/:/bin/true\n");
  struct Case {
    const char* login_auth;  // nullptr: unset
    const char* input;
  } cases[] = {
      {nullptr, "carol\npw\n"},  {"", "carol\npw\n"},          {"passwd", "carol\npw\n"},
      {nullptr, "carol\nbad\n"}, {nullptr, "alice\nsecret\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.login_auth ? c.login_auth : "(unset)") + " " + c.input);
    RunResult pam = run_program(kPamNopause, env(c.login_auth), c.input);
    RunResult plain = run_program(TELNET_LOGIN_NOPAUSE, env(c.login_auth), c.input);
    EXPECT_EQ(pam.out, plain.out);
    EXPECT_EQ(pam.err, plain.err);
    EXPECT_EQ(pam.status, plain.status);
  }
  // The account file's alice does not exist; PAM's is not asked.
  EXPECT_FALSE(report().ran);
}

/// The run is refused for a LOGIN_AUTH that names no source this build has.
TEST(LoginAuthChoice, AnUnknownChoiceIsRefusedNotFallenBackFrom) {
  TempDir dir;
  dir.write("passwd", "carol:" + des_hash("pw") + ":4242:4243:Carol:/:/bin/true\n");
  struct Case {
    const char* program;
    const char* value;
    const char* message;
  } cases[] = {
      // Its PAM program is not there: not a build without PAM.
      {TELNET_LOGIN_NOPAUSE, "pam", "LOGIN_AUTH=pam: the PAM login program is missing."},
      {TELNET_LOGIN_NOPAUSE, "ldap", "LOGIN_AUTH must be passwd or pam."},
      {kPamNopause, "PAM", "LOGIN_AUTH must be passwd or pam."},
      {kPamNopause, "pam ", "LOGIN_AUTH must be passwd or pam."},
      {kPamNopause, "files", "LOGIN_AUTH must be passwd or pam."},
  };
  PrivateRecords system;
  for (const Case& c : cases) {
    if (c.program[0] == '\0') continue;  // no PAM build
    SCOPED_TRACE(std::string(c.program) + " " + c.value);
    RunResult r = run_program(
        c.program,
        {"TELNET_COMSPEC=cmd", "ETC=" + dir.path(), std::string("LOGIN_AUTH=") + c.value},
        "carol\npw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("\r\n") + c.message + "\r\n");
    EXPECT_FALSE(dir.exists("login.log"));
    // The static program's PAM program is not there: the administrator
    // is told which.
    if (geteuid() == 0 && c.program == std::string(TELNET_LOGIN_NOPAUSE) &&
        c.value == std::string("pam")) {
      EXPECT_TRUE(
          system.wait_for_message("LOGIN_AUTH=pam: cannot start " TELNET_LOGIN_NOPAUSE_PAM_PROGRAM
                                  ": No such file or directory"));
    }
    if (geteuid() == 0) {
      EXPECT_TRUE(system.wait_for_message(c.message));
      for (const SyslogMessage& m : system.messages()) {
        if (m.text == c.message) {
          EXPECT_EQ(m.severity, 3);  // LOG_ERR
        }
      }
    }
  }
}

// Per-source penalties count PAM's failures as the account file's, and a
// refused source's connection never reaches PAM; a login between the
// guesses does not reset the penalty.
TEST_F(PamLoginTest, FailuresPenaliseTheSourceAsWithTheAccountFile) {
  system_.shared_run();
  dir_.write("penalties", "failure 15s\nthreshold 20s\n");
  std::vector<std::string> from = env();
  from.push_back("REMOTE_ADDR=192.0.2.70");
  for (int i = 0; i < 2; i++) {
    RunResult r = run_program(kPamNopause, from, "alice\nwrong\nalice\nsecret\n");
    EXPECT_NE(r.out.find(kFailed), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("login successful."), std::string::npos) << r.out;
  }
  std::string steps = this->steps();
  RunResult r = run_program(kPamNopause, from, "alice\nsecret\n");
  EXPECT_EQ(r.out, "\r\nToo many failed logins from your address; try again in 1 minute.\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(this->steps(), steps) << "PAM was asked";
  from.back() = "REMOTE_ADDR=192.0.2.71";
  r = run_program(kPamNopause, from, "alice\nsecret\n");
  EXPECT_NE(r.out.find("login successful."), std::string::npos) << r.out;
}

TEST_F(PamLoginTest, MeasureUnknownNameAndWrongPasswordThroughPam) {
  // Not a timed test: prints the time from the password's Enter to the
  // failure, for each kind, as a figure for the record.
  stack("delay=2000000");
  const char* names[] = {"alice", "nobody"};
  for (const char* name : names) {
    long long total = 0;
    const int kRounds = 4;
    PtySession s(kPamNopause, env());
    for (int i = 0; i < kRounds; i++) {
      ASSERT_TRUE(s.expect("login: ", 20000)) << s.output();
      s.send(std::string(name) + "\r");
      ASSERT_TRUE(s.expect("password: ", 20000)) << s.output();
      long long start = now_ms();
      s.send("wrong\r");
      ASSERT_TRUE(s.expect(kFailed, 20000)) << s.output();
      total += now_ms() - start;
    }
    std::cout << "[ measure  ] " << name << ": failure " << total / kRounds
              << " ms after the password (module asked for a 2 s delay)\n";
    kill(s.pid(), SIGTERM);
    s.wait();
  }
}

}  // namespace
