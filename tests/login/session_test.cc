#include "login/session.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/probe.h"

namespace {

using Args = std::vector<std::string>;

const char* const kAccountVariables[] = {"USER",     "LOGNAME", "FULLNAME", "UNIX.UID",
                                         "UNIX.GID", "HOME",    "SHELL"};

// ---- run_session itself, in a child of the test (its standard streams on
// pipes, so no terminal is involved) ----

std::string g_shell;
std::string g_home;

int run_session_then_count_variables() {
  // The test's own ids: as root, the shell is switched to them.
  passwd_entry e = {"bob",           g_home.c_str(),     "Bob Smith",       "",
                    g_shell.c_str(), int32_t(geteuid()), int32_t(getegid())};
  run_session(e);
  int left = 0;
  for (const char* name : kAccountVariables) left += getenv(name) != nullptr;
  return left;
}

class RunSession : public testing::Test {
 protected:
  RunSession() : out_("PROBE_OUT", dir_.file("report").c_str()), etc_("ETC", nullptr) {}
  RunResult run(const std::string& shell) {
    g_shell = shell;
    g_home = dir_.path();
    return run_in_child(run_session_then_count_variables, "");
  }
  TempDir dir_;
  ScopedEnv out_;
  ScopedEnv etc_;
};

TEST_F(RunSession, VariablesAreSetForTheShellAndGoneAfterwards) {
  ScopedEnv user("USER", "someone-before");
  RunResult r = run(std::string(SESSION_PROBE) + " x");
  EXPECT_EQ(r.status, 0) << "variables still set after the session";
  // Standard output is a pipe here, so fully buffered: the greeting comes
  // first only because it is flushed before the shell starts.
  EXPECT_EQ(r.out, "login successful.\r\n[probe ran]\n");
  ProbeReport p = ProbeReport::read(dir_.file("report"));
  ASSERT_TRUE(p.ran);
  EXPECT_EQ(p.var("USER"), "bob");
  EXPECT_EQ(p.var("UNIX.GID"), std::to_string(getegid()));
  EXPECT_EQ(p.var("SHELL"), std::string(SESSION_PROBE) + " x");
}

TEST_F(RunSession, ShellFieldThatDoesNotFitTheCommandBufferStartsNothing) {
  // The field is cut in a buffer of 512 bytes; a longer one is refused
  // rather than cut into some other command.
  for (size_t field_len : {511u, 512u, 700u}) {
    std::string shell = std::string(SESSION_PROBE) + " ";
    shell += std::string(field_len - shell.size(), 'a');
    unlink(dir_.file("report").c_str());
    RunResult r = run(shell);
    EXPECT_EQ(r.status, 0);
    ProbeReport p = ProbeReport::read(dir_.file("report"));
    EXPECT_EQ(p.ran, field_len < 512) << field_len;
    if (p.ran) {
      EXPECT_EQ(p.args.at(1), shell.substr(strlen(SESSION_PROBE) + 1));
    }
  }
}

// ---- the real program on a pseudo-terminal ----

/// A configuration directory with an account whose shell is the probe (a
/// copy in the directory, so that any account may run it), a home
/// directory, and a directory the probe may write its report to.
class SessionTest : public testing::Test {
 protected:
  SessionTest() {
    chmod(dir_.path().c_str(), 0755);
    mkdir(home().c_str(), 0755);
    mkdir(dir_.file("out").c_str(), 0777);
    chmod(dir_.file("out").c_str(), 0777);
    std::filesystem::copy_file(SESSION_PROBE, probe());
    chmod(probe().c_str(), 0755);
  }

  std::string home() const { return dir_.file("home"); }
  std::string probe() const { return dir_.file("probe"); }
  std::string report_path() const { return dir_.file("out/report"); }
  ProbeReport report() const { return ProbeReport::read(report_path()); }
  std::string log() const { return dir_.read("login.log"); }

  /// Writes the account file with one account "bob", password "secret".
  void account(const std::string& shell, long uid = geteuid(), long gid = getegid(),
               const std::string& name = "bob") {
    dir_.write("passwd", name + ":" + des_hash("secret") + ":" + std::to_string(uid) + ":" +
                             std::to_string(gid) + ":Bob Smith:" + home() + ":" + shell + "\n");
  }

  std::vector<std::string> env() const {
    return {"TELNET_COMSPEC=C:\\os2\\cmd.exe", "ETC=" + dir_.path(), "PROBE_OUT=" + report_path(),
            "PATH=/usr/bin:/bin", "USER=someone-before"};
  }

  /// Types the name and the password.
  void log_in(PtySession& s, const std::string& typed = "bob") {
    ASSERT_TRUE(s.expect("login: "));
    s.send(typed + "\r");
    ASSERT_TRUE(s.expect("password: "));
    s.send("secret\r");
  }

  /// A whole run: login, session, end. Returns the exit status.
  int run_login(const std::string& typed = "bob") {
    PtySession s(TELNET_LOGIN, env());
    log_in(s, typed);
    int status = s.wait();
    output_ = s.output();
    return status;
  }

  TempDir dir_;
  std::string output_;
};

TEST_F(SessionTest, ShellGetsTheAccountsVariablesHomeAndComspec) {
  account(probe() + " one");
  EXPECT_EQ(run_login("BOB"), 0);
  ProbeReport p = report();
  ASSERT_TRUE(p.ran) << output_;
  // The name as the account file spells it, not as typed.
  EXPECT_EQ(p.var("USER"), "bob");
  EXPECT_EQ(p.var("LOGNAME"), "bob");
  EXPECT_EQ(p.var("FULLNAME"), "Bob Smith");
  EXPECT_EQ(p.var("UNIX.UID"), std::to_string(geteuid()));
  EXPECT_EQ(p.var("UNIX.GID"), std::to_string(getegid()));
  EXPECT_EQ(p.var("HOME"), home());
  EXPECT_EQ(p.var("SHELL"), probe() + " one");  // the whole field
  EXPECT_EQ(p.var("COMSPEC"), "C:\\os2\\cmd.exe");
  EXPECT_EQ(p.var("TELNET_COMSPEC"), "");
  EXPECT_EQ(p.item("cwd"), home());
  // Its own process group, holding the terminal's foreground.
  EXPECT_EQ(p.item("foreground"), "1");

  EXPECT_NE(output_.find("login successful.\r\n"), std::string::npos) << output_;
  EXPECT_LT(output_.find("login successful."), output_.find("[probe ran]")) << output_;
  std::string log_text = log();
  size_t in = log_text.find(": user login: BOB\r\n");
  size_t out = log_text.find(": user logout: BOB\r\n");
  EXPECT_NE(in, std::string::npos) << log_text;
  EXPECT_NE(out, std::string::npos) << log_text;
  EXPECT_LT(in, out);
}

TEST_F(SessionTest, ArgumentTextIsSplitIntoTheShellsArguments) {
  struct Case {
    const char* tail;  // what follows the program path in the shell field
    Args want;         // arguments after argument 0
  } cases[] = {
      {"", {}},
      {" one", {"one"}},
      {" a b c", {"a", "b", "c"}},
      {"  /k", {"/k"}},  // two spaces: the tail starts with a blank
      {" ", {}},         // a trailing space: an empty tail
      {" \"a b\" c", {"a b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("tail [") + c.tail + "]");
    unlink(report_path().c_str());
    account(probe() + c.tail);
    EXPECT_EQ(run_login(), 0);
    ProbeReport p = report();
    ASSERT_TRUE(p.ran) << output_;
    Args want = {probe()};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(p.args, want);
    EXPECT_EQ(p.var("SHELL"), probe() + c.tail);
  }
}

TEST_F(SessionTest, RelativeShellIsTakenFromTheHomeDirectory) {
  std::filesystem::copy_file(probe(), home() + "/myshell");
  chmod((home() + "/myshell").c_str(), 0755);
  account("myshell -x");
  EXPECT_EQ(run_login(), 0);
  ProbeReport p = report();
  ASSERT_TRUE(p.ran) << output_;
  EXPECT_EQ(p.args, (Args{"myshell", "-x"}));
  EXPECT_EQ(p.item("cwd"), home());
}

TEST_F(SessionTest, ShellThatCannotStartEndsTheSession) {
  const std::string cases[] = {
      " " + probe(),               // a leading space: empty program path
      dir_.file("no-such-shell"),  // missing
      home(),                      // a directory
      "probe",                     // relative, and not in the home directory
      dir_.file("passwd"),         // not executable
  };
  for (const std::string& shell : cases) {
    SCOPED_TRACE("shell [" + shell + "]");
    unlink(dir_.file("login.log").c_str());
    account(shell);
    EXPECT_EQ(run_login(), 0);
    EXPECT_FALSE(report().ran);
    EXPECT_NE(output_.find("login successful."), std::string::npos) << output_;
    EXPECT_NE(log().find(": user logout: bob\r\n"), std::string::npos) << log();
  }
}

TEST_F(SessionTest, MotdReplacesTheGreeting) {
  dir_.write("motd", "Welcome to the host\n");
  account(probe());
  EXPECT_EQ(run_login(), 0);
  EXPECT_EQ(output_.find("login successful."), std::string::npos) << output_;
  size_t motd = output_.find("Welcome to the host\r\n");
  ASSERT_NE(motd, std::string::npos) << output_;
  EXPECT_LT(motd, output_.find("[probe ran]")) << output_;
}

/// A descriptor left open across exec, an ignored and a blocked signal, as
/// a telnet daemon may hand them on, for the life of the object.
class Leftovers {
 public:
  Leftovers() {
    fd_ = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: on purpose
    dup2(fd_, 50);
    old_pipe_ = signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    sigprocmask(SIG_BLOCK, &set, &old_mask_);
  }
  ~Leftovers() {
    close(fd_);
    close(50);
    signal(SIGPIPE, old_pipe_);
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  int fd_;
  sighandler_t old_pipe_;
  sigset_t old_mask_;
};

TEST_F(SessionTest, ShellGetsOnlyTheTerminalAndDefaultSignals) {
  account(probe());
  {
    Leftovers leftovers;
    PtySession s(TELNET_LOGIN, env());
    log_in(s);
    EXPECT_EQ(s.wait(), 0);
  }
  ProbeReport p = report();
  ASSERT_TRUE(p.ran);
  EXPECT_EQ(p.item("fds"), "0 1 2");
  EXPECT_EQ(p.item("blocked"), "");
  EXPECT_EQ(p.item("ignored"), "");
}

/// True while `pid` names a process that has not ended (a zombie has).
bool process_alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

/// Waits up to `timeout_ms` for `done`; true when it came.
template <typename Done>
bool poll_until(Done done, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  while (!done()) {
    if (now_ms() > deadline) return false;
    usleep(5000);
  }
  return true;
}

pid_t read_pid(const std::string& path) {
  std::ifstream f(path);
  long pid = 0;
  f >> pid;
  return static_cast<pid_t>(pid);
}

TEST_F(SessionTest, HangupEndsTheShellAndTheLogoutIsRecorded) {
  // A shell that waits for a program that waits: neither reads the
  // terminal, so neither notices the hangup by itself.
  std::string out = dir_.file("out");
  dir_.write("hang.sh", "#!/bin/sh\necho $$ > " + out + "/shell.pid\nsh -c 'echo $$ > " + out +
                            "/sleep.tmp && mv " + out + "/sleep.tmp " + out +
                            "/sleep.pid && exec sleep 30'\n");
  chmod(dir_.file("hang.sh").c_str(), 0755);
  account(dir_.file("hang.sh"));
  PtySession s(TELNET_LOGIN, env());
  log_in(s);
  ASSERT_TRUE(poll_until([&] { return dir_.exists("out/sleep.pid"); }, 5000)) << s.output();
  pid_t shell = read_pid(out + "/shell.pid");
  pid_t sleeper = read_pid(out + "/sleep.pid");
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);

  long long start = now_ms();
  s.hang_up();
  bool logged_out =
      poll_until([&] { return log().find(": user logout: bob") != std::string::npos; }, 10000);
  long long elapsed = now_ms() - start;
  EXPECT_TRUE(logged_out) << log();
  std::cout << "[ measure  ] logout recorded " << elapsed << " ms after the hangup\n";
  RecordProperty("logout_after_hangup_ms", static_cast<int>(elapsed));
  EXPECT_EQ(s.wait(), 0);
  EXPECT_TRUE(poll_until([&] { return !process_alive(shell) && !process_alive(sleeper); }, 2000));
}

// ---- as root: the account's ids ----

/// The first group that lists a member: the member's name and the group's
/// gid. False when no group does.
bool find_group_member(std::string* member, gid_t* gid) {
  bool found = false;
  setgrent();
  while (group* g = getgrent()) {
    if (g->gr_mem != nullptr && g->gr_mem[0] != nullptr) {
      *member = g->gr_mem[0];
      *gid = g->gr_gid;
      found = true;
      break;
    }
  }
  endgrent();
  return found;
}

class SessionAsRoot : public SessionTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(SessionAsRoot, ShellRunsWithTheAccountsIdsAndOwnsTheTerminal) {
  struct Case {
    long uid, gid;
    const char* ids;  // as the probe reports them, or nullptr: nothing starts
    const char* groups;
  } cases[] = {
      {4242, 4243, "4242 4242 4243 4243", "4243"},
      {0, 4243, "0 0 4243 4243", "4243"},  // root only because the account says 0
      {-5, 4243, nullptr, nullptr},        // not a plain id: refused at the login
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("uid " + std::to_string(c.uid));
    unlink(report_path().c_str());
    account(probe(), c.uid, c.gid);
    PtySession s(TELNET_LOGIN, env());
    std::string tty = ptsname(s.master());
    struct stat before;
    ASSERT_EQ(stat(tty.c_str(), &before), 0);
    log_in(s);
    if (c.ids == nullptr) {
      EXPECT_TRUE(s.expect("login failed."));
      // The next prompt, after the pause, comes once the failure is logged.
      EXPECT_TRUE(s.expect("login: ", 30000));
      EXPECT_FALSE(report().ran);
      EXPECT_NE(dir_.read("login.bad").find(": login not permitted: bob\r\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(s.wait(), 0);
    ProbeReport p = report();
    EXPECT_NE(log().find(": user logout: bob\r\n"), std::string::npos);
    ASSERT_TRUE(p.ran) << s.output();
    EXPECT_EQ(p.item("ids"), c.ids);
    EXPECT_EQ(p.item("groups"), c.groups);
    EXPECT_EQ(p.item("tty"), std::to_string(c.uid) + " 620");
    // The terminal is given back when the session ends.
    struct stat after;
    ASSERT_EQ(stat(tty.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST_F(SessionAsRoot, ShellGetsTheGroupsTheSystemListsForTheName) {
  // A name that the system's group list names as a member somewhere.
  std::string member;
  gid_t group = 0;
  if (!find_group_member(&member, &group)) GTEST_SKIP() << "no group here lists a member";
  account(probe(), 4242, 4243, member);
  PtySession s(TELNET_LOGIN, env());
  log_in(s, member);
  EXPECT_EQ(s.wait(), 0);
  ProbeReport p = report();
  ASSERT_TRUE(p.ran) << s.output();
  std::string groups = " " + p.item("groups") + " ";
  EXPECT_NE(groups.find(" 4243 "), std::string::npos) << groups;
  EXPECT_NE(groups.find(" " + std::to_string(group) + " "), std::string::npos) << groups;
}

}  // namespace
