#include "login/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/probe.h"
#include "tests/support/records.h"

extern char** environ;

namespace {

using Args = std::vector<std::string>;

// ---- run_session itself, in a child of the test (its standard streams on
// pipes, so no terminal is involved) ----

std::string g_shell;
std::string g_home;

/// This process's environment, entry by entry.
std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.push_back(*e);
  return env;
}

/// Runs a session; the result is 0 when this process's own environment is
/// as it was before.
int run_session_then_compare_environment() {
  std::vector<std::string> before = environment();
  // The test's own ids: as root, the shell is switched to them.
  passwd_entry e = {"bob",           g_home.c_str(),     "Bob Smith",       "",
                    g_shell.c_str(), int32_t(geteuid()), int32_t(getegid())};
  run_session(e);
  return environment() == before ? 0 : 1;
}

/// The probe copied into a temporary directory: the shell's environment has
/// no PROBE_OUT, so it writes its report beside itself.
class RunSession : public testing::Test {
 protected:
  RunSession() : etc_("ETC", nullptr) {
    std::filesystem::copy_file(SESSION_PROBE, probe());
    chmod(probe().c_str(), 0755);
  }
  RunResult run(const std::string& shell) {
    g_shell = shell;
    g_home = dir_.path();
    return run_in_child(run_session_then_compare_environment, "");
  }
  std::string probe() const { return dir_.file("probe"); }
  ProbeReport report() const { return ProbeReport::read(probe() + ".out"); }
  TempDir dir_;
  ScopedEnv etc_;
};

TEST_F(RunSession, AccountVariablesReachTheShellNotThisProcess) {
  ScopedEnv user("USER", "someone-before");
  RunResult r = run(probe() + " x");
  EXPECT_EQ(r.status, 0) << "this process's environment changed";
  // Standard output is a pipe here, so fully buffered: the greeting comes
  // first only because it is flushed before the shell starts.
  EXPECT_EQ(r.out, "login successful.\r\n[probe ran]\n");
  ProbeReport p = report();
  ASSERT_TRUE(p.ran);
  EXPECT_EQ(p.var("USER"), "bob");
  EXPECT_EQ(p.var("UNIX.GID"), std::to_string(getegid()));
  EXPECT_EQ(p.var("SHELL"), probe() + " x");
}

TEST_F(RunSession, ShellFieldThatDoesNotFitTheCommandBufferStartsNothing) {
  // The field is cut in a buffer of 512 bytes; a longer one is refused
  // rather than cut into some other command.
  for (size_t field_len : {511u, 512u, 700u}) {
    std::string shell = probe() + " ";
    shell += std::string(field_len - shell.size(), 'a');
    unlink((probe() + ".out").c_str());
    RunResult r = run(shell);
    EXPECT_EQ(r.status, 0);
    ProbeReport p = report();
    EXPECT_EQ(p.ran, field_len < 512) << field_len;
    if (p.ran) {
      EXPECT_EQ(p.args.at(1), shell.substr(probe().size() + 1));
    } else {
      EXPECT_NE(r.out.find("Cannot execute " + probe() + ": Argument list too long\r\n"),
                std::string::npos)
          << r.out;
    }
  }
}

// ---- the real program on a pseudo-terminal ----

/// A configuration directory with an account whose shell is the probe (a
/// copy in a directory that any account may write to, so that it can run
/// it and write its report beside it), and a home directory.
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
  std::string probe() const { return dir_.file("out/probe"); }
  /// The shell gets a login environment, without PROBE_OUT: the probe
  /// writes beside itself.
  std::string report_path() const { return probe() + ".out"; }
  ProbeReport report() const { return ProbeReport::read(report_path()); }
  std::string log() const { return dir_.read("login.log"); }

  /// Writes the account file with one account "bob", password "secret".
  void account(const std::string& shell, long uid = geteuid(), long gid = getegid(),
               const std::string& name = "bob") {
    dir_.write("passwd", name + ":" + des_hash("secret") + ":" + std::to_string(uid) + ":" +
                             std::to_string(gid) + ":Bob Smith:" + home() + ":" + shell + "\n");
  }

  /// The daemon's environment: what a login keeps of it, and more.
  std::vector<std::string> env() const {
    return {"TELNET_COMSPEC=C:\\os2\\cmd.exe",
            "ETC=" + dir_.path(),
            "PATH=/opt/daemon/bin",
            "USER=someone-before",
            "HOME=/root",
            "HOSTNAME=host",
            "TERM=vt220",
            "LANG=de_DE.UTF-8",
            "LC_TIME=C",
            "LC_ALL=POSIX",
            "TZ=Europe/Berlin",
            "SECRET=root's",
            "LD_PRELOAD=/tmp/evil.so",
            "LCX=no"};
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

TEST_F(SessionTest, ShellGetsALoginEnvironmentHomeAndComspec) {
  account(probe() + " one");
  EXPECT_EQ(run_login("BOB"), 0);
  ProbeReport p = report();
  ASSERT_TRUE(p.ran) << output_;
  // Exactly this: the terminal and language of the daemon's environment,
  // the account (the name as the account file spells it, not as typed),
  // COMSPEC, and a login's PATH and MAIL. Nothing else of the daemon's.
  std::map<std::string, std::string> want = {
      {"TERM", "vt220"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_TIME", "C"},
      {"LC_ALL", "POSIX"},
      {"TZ", "Europe/Berlin"},
      {"USER", "bob"},
      {"LOGNAME", "bob"},
      {"FULLNAME", "Bob Smith"},
      {"UNIX.UID", std::to_string(geteuid())},
      {"UNIX.GID", std::to_string(getegid())},
      {"HOME", home()},
      {"SHELL", probe() + " one"},  // the whole field
      {"COMSPEC", "C:\\os2\\cmd.exe"},
      {"TELNET_COMSPEC", ""},
      {"PATH", geteuid() == 0 ? "/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin"
                              : "/usr/local/bin:/usr/bin:/bin"},
      {"MAIL", "/var/mail/bob"},
  };
  EXPECT_EQ(p.env, want);
  // A login shell: "-" and the program's base name, then the arguments.
  EXPECT_EQ(p.args, (Args{"-probe", "one"}));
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
    Args want = {"-probe"};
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
  ProbeReport p = ProbeReport::read(home() + "/myshell.out");
  ASSERT_TRUE(p.ran) << output_;
  EXPECT_EQ(p.args, (Args{"-myshell", "-x"}));
  EXPECT_EQ(p.item("cwd"), home());
}

TEST_F(SessionTest, HomeThatCannotBeEnteredStartsTheShellInRoot) {
  std::string missing = dir_.file("gone/home");
  dir_.write("passwd", "bob:" + des_hash("secret") + ":" + std::to_string(geteuid()) + ":" +
                           std::to_string(getegid()) + ":Bob:" + missing + ":" + probe() + "\n");
  EXPECT_EQ(run_login(), 0);
  ProbeReport p = report();
  ASSERT_TRUE(p.ran) << output_;
  EXPECT_EQ(p.item("cwd"), "/");
  EXPECT_EQ(p.var("HOME"), missing);  // as the account file gives it
  size_t notice = output_.find("No directory " + missing + "; starting in /\r\n");
  EXPECT_NE(notice, std::string::npos) << output_;
  EXPECT_LT(notice, output_.find("[probe ran]")) << output_;
}

TEST_F(SessionTest, RelativeShellIsTakenFromTheHomeFieldEvenWhenItCannotBeEntered) {
  // The daemon's directory holds a "myshell"; the home does not exist. The
  // shell is looked for in the home, not where the daemon happens to be.
  std::string daemon_dir = dir_.file("out");
  std::filesystem::copy_file(probe(), daemon_dir + "/myshell");
  chmod((daemon_dir + "/myshell").c_str(), 0755);
  std::string missing = dir_.file("gone");
  dir_.write("passwd", "bob:" + des_hash("secret") + ":" + std::to_string(geteuid()) + ":" +
                           std::to_string(getegid()) + ":Bob:" + missing + ":myshell\n");
  PtySession s("/bin/sh", env(), {"-c", "cd " + daemon_dir + " && exec " TELNET_LOGIN});
  log_in(s);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_FALSE(ProbeReport::read(daemon_dir + "/myshell.out").ran) << s.output();
  EXPECT_NE(
      s.output().find("Cannot execute " + missing + "/myshell: No such file or directory\r\n"),
      std::string::npos)
      << s.output();
}

TEST_F(SessionTest, ShellThatCannotStartIsReportedAndEndsTheSession) {
  struct Case {
    std::string shell;
    std::string tried;   // the program path the message names
    const char* reason;  // strerror of the failure
  } cases[] = {
      // a leading space: an empty program path
      {" " + probe(), "", "No such file or directory"},
      {dir_.file("no-such-shell"), dir_.file("no-such-shell"), "No such file or directory"},
      {home(), home(), "Permission denied"},  // a directory
      // relative, and not in the home directory
      {"probe", home() + "/probe", "No such file or directory"},
      {dir_.file("passwd"), dir_.file("passwd"), "Permission denied"},  // not executable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("shell [" + c.shell + "]");
    unlink(dir_.file("login.log").c_str());
    unlink(dir_.file("login.bad").c_str());
    account(c.shell);
    EXPECT_EQ(run_login("BOB"), 0);
    EXPECT_FALSE(report().ran);
    EXPECT_NE(
        output_.find("login successful.\r\nCannot execute " + c.tried + ": " + c.reason + "\r\n"),
        std::string::npos)
        << output_;
    // The name as typed, as in the other records.
    EXPECT_NE(dir_.read("login.bad").find(": cannot start shell: BOB\r\n"), std::string::npos)
        << dir_.read("login.bad");
    EXPECT_NE(log().find(": user logout: BOB\r\n"), std::string::npos) << log();
  }
}

TEST_F(SessionTest, ShellGetsTheLoginUmask) {
  // The daemon's umask, whatever it is, does not reach the shell: it
  // gets UMASK of /etc/login.defs, as under the system's login.
  if (geteuid() != 0) GTEST_SKIP() << "needs root (/etc/login.defs is the test's)";
  struct Case {
    const char* login_defs;
    const char* umask;
  } cases[] = {
      {"UMASK\t\t022\n", "22"},
      {"UMASK 027\n", "27"},
      {"MAIL_DIR /var/mail\n", "22"},  // none given
  };
  PrivateRecords system;
  account(probe());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login_defs);
    system.etc_file("login.defs", c.login_defs);
    unlink(report_path().c_str());
    PtySession s("/bin/sh", env(), {"-c", "umask 000 && exec " TELNET_LOGIN});
    log_in(s);
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(report().item("umask"), c.umask);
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

TEST_F(SessionTest, TerminationEndsTheShellAsAHangupAndTheLogoutIsRecorded) {
  std::string out = dir_.file("out");
  dir_.write("hang.sh", "#!/bin/sh\necho $$ > " + out + "/shell.tmp && mv " + out + "/shell.tmp " +
                            out + "/shell.pid\nexec sleep 30\n");
  chmod(dir_.file("hang.sh").c_str(), 0755);
  account(dir_.file("hang.sh"));
  PtySession s(TELNET_LOGIN, env());
  log_in(s);
  ASSERT_TRUE(poll_until([&] { return dir_.exists("out/shell.pid"); }, 5000)) << s.output();
  pid_t shell = read_pid(out + "/shell.pid");
  ASSERT_GT(shell, 0);
  kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_NE(log().find(": user logout: bob"), std::string::npos) << log();
  EXPECT_TRUE(poll_until([&] { return !process_alive(shell); }, 2000));
}

// ---- as root: the account's ids ----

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

TEST_F(SessionAsRoot, ShellGetsTheSystemsGroupsOnlyForTheSystemUserItIs) {
  // A system user "postgres" in the group ssl-cert. A telnet account of
  // that name gets the group only when it is that user, with its uid.
  PrivateRecords system;
  system.system_users(
      "root:x:0:0:root:/root:/bin/sh\n"
      "postgres:x:3999:3999:PostgreSQL:/var/lib/postgresql:/bin/sh\n",
      "root:x:0:\nssl-cert:x:4500:postgres\nstaff:x:4501:someone,postgres\n");
  struct Case {
    const char* name;
    long uid, gid;
    const char* groups;  // as the probe reports them
  } cases[] = {
      {"postgres", 3999, 3999, "3999 4500 4501"}, {"postgres", 3999, 4243, "4243 4500 4501"},
      {"postgres", 4242, 4243, "4243"},  // another uid: nothing borrowed
      {"Postgres", 3999, 3999, "3999"},  // no system user of that spelling
      {"nobody-here", 4242, 4243, "4243"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " uid " + std::to_string(c.uid));
    unlink(report_path().c_str());
    account(probe(), c.uid, c.gid, c.name);
    PtySession s(TELNET_LOGIN, env());
    log_in(s, c.name);
    EXPECT_EQ(s.wait(), 0);
    ProbeReport p = report();
    ASSERT_TRUE(p.ran) << s.output();
    EXPECT_EQ(p.item("groups"), c.groups);
  }
}

TEST_F(SessionAsRoot, HomeIsEnteredWithTheAccountsIds) {
  // Root could enter it; the account may not.
  chmod(home().c_str(), 0700);
  account(probe(), 4242, 4243);
  EXPECT_EQ(run_login(), 0);
  ProbeReport p = report();
  ASSERT_TRUE(p.ran) << output_;
  EXPECT_EQ(p.item("cwd"), "/");
  EXPECT_NE(output_.find("No directory " + home() + "; starting in /\r\n"), std::string::npos)
      << output_;
}

TEST_F(SessionAsRoot, TerminationGivesTheTerminalBack) {
  std::string out = dir_.file("out");
  dir_.write("hang.sh", "#!/bin/sh\necho $$ > " + out + "/shell.tmp && mv " + out + "/shell.tmp " +
                            out + "/shell.pid\nexec sleep 30\n");
  chmod(dir_.file("hang.sh").c_str(), 0755);
  account(dir_.file("hang.sh"), 4242, 4243);
  PtySession s(TELNET_LOGIN, env());
  std::string tty = ptsname(s.master());
  struct stat before;
  ASSERT_EQ(stat(tty.c_str(), &before), 0);
  log_in(s);
  ASSERT_TRUE(poll_until([&] { return dir_.exists("out/shell.pid"); }, 5000)) << s.output();
  struct stat during;
  ASSERT_EQ(stat(tty.c_str(), &during), 0);
  EXPECT_EQ(during.st_uid, 4242u);
  kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  struct stat after;
  ASSERT_EQ(stat(tty.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_NE(log().find(": user logout: bob"), std::string::npos) << log();
}

/// The controlling terminal of `pid` (the tty_nr field of its stat), 0
/// when it has none, -1 when there is no such process.
long controlling_terminal(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return -1;
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(line.substr(paren + 2));
  std::string state;
  long ppid, pgrp, session, tty_nr;
  if (!(rest >> state >> ppid >> pgrp >> session >> tty_nr)) return -1;
  return tty_nr;
}

TEST_F(SessionAsRoot, AForegroundJobDoesNotOutliveTheSession) {
  // An interactive shell with job control runs a job in a process group of
  // its own, in the terminal's foreground. When the program is told to end
  // (SIGTERM) or its connection drops (SIGHUP), every process of the
  // session loses the terminal before the logout is recorded: a job that
  // takes the hangup ends, and one that ignores it no longer has the
  // terminal.
  std::string out = dir_.file("out");
  struct Case {
    int sig;
    bool ignores_hangup;
  } cases[] = {{SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true}, {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignores_hangup ? ", job ignores SIGHUP" : ""));
    unlink((out + "/job.pid").c_str());
    unlink(dir_.file("login.log").c_str());
    account("/bin/sh -i", 4242, 4243);
    PtySession s(TELNET_LOGIN, env());
    log_in(s);
    std::string trap = c.ignores_hangup ? "trap \"\" HUP; " : "";
    // Keys typed before the session starts are dropped: wait for the shell.
    ASSERT_TRUE(s.expect("$ ")) << s.output();
    s.send("sh -c '" + trap + "echo $$ > " + out + "/job.tmp && mv " + out + "/job.tmp " + out +
           "/job.pid && exec sleep 300'\r");
    ASSERT_TRUE(poll_until([&] { return dir_.exists("out/job.pid"); }, 5000)) << s.output();
    pid_t job = read_pid(out + "/job.pid");
    OtherProcess job_process(job);  // killed when the case is over, however it went
    ASSERT_TRUE(job_process.held());
    ASSERT_GT(controlling_terminal(job), 0);

    kill(s.pid(), c.sig);
    ASSERT_TRUE(
        poll_until([&] { return log().find(": user logout: bob") != std::string::npos; }, 10000))
        << log();
    // At the logout record: gone, or at least without the terminal.
    long tty = controlling_terminal(job);
    EXPECT_TRUE(tty <= 0 || job_process.ended()) << "the job still has the terminal";
    if (!c.ignores_hangup) {
      EXPECT_TRUE(poll_until([&] { return job_process.ended(); }, 2000))
          << "the job outlived the session";
    }
    EXPECT_EQ(s.wait(), 0);
  }
}

}  // namespace
