#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/streams.h"
#include "tests/support/harness.h"
#include "tests/support/probe.h"

namespace {

using Args = std::vector<std::string>;

TEST(SplitArguments, Table) {
  struct Case {
    const char* text;
    Args want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"\t \t", {}},
      {"one", {"one"}},
      {"a b c", {"a", "b", "c"}},
      {" /k", {"/k"}},  // a tail that starts with a space
      {"a  b\t\tc ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"a b\"y", {"xa by"}},  // quotes group within a word
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"open quote runs on", {"open quote runs on"}},
      {"\"a\"\"b\"", {"ab"}},
      {"C:\\os2\\cmd.exe /k", {"C:\\os2\\cmd.exe", "/k"}},  // backslashes stay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_arguments(c.text), c.want) << "text: [" << c.text << "]";
  }
}

// The calls below run in a child of the test (run_in_child) with standard
// input on a pipe, so this process's signals, ids and terminal stay as they
// are. The bodies take their parameters from here.
std::string g_path;
std::string g_args;
std::string g_dir;

void write_script(const TempDir& dir, const std::string& name, const std::string& body,
                  mode_t mode = 0755) {
  dir.write(name, "#!/bin/sh\n" + body);
  chmod(dir.file(name).c_str(), mode);
}

/// Runs `start`; when nothing started, writes "[error N]" (the errno
/// reported) to standard output.
int run(const ProgramStart& start) {
  int error = -1;
  int status = run_program_and_wait(start, &error);
  if (status == kNotStarted) std_out().printf("[error %d]", error);
  return status;
}

/// Runs `path` with `args` as this process's own environment and
/// directory give it.
int run(const char* path, const char* args = "", const ProcessUser* user = nullptr) {
  ProgramStart start;
  start.path = path;
  start.arg_text = args;
  start.user = user;
  return run(start);
}

int run_g_path() { return run(g_path.c_str(), g_args.c_str()); }

TEST(RunProgram, ResultIsTheExitStatusOrNotStarted) {
  TempDir dir;
  write_script(dir, "three.sh", "exit 3\n");
  write_script(dir, "term.sh", "kill -TERM $$\n");
  write_script(dir, "args.sh", "exit $#\n");
  write_script(dir, "noexec.sh", "exit 0\n", 0644);
  mkdir(dir.file("subdir").c_str(), 0755);
  struct Case {
    std::string path;
    std::string args;
    int want;
    int error;  // the reason reported when nothing started
  } cases[] = {
      {dir.file("three.sh"), "", 3, 0},
      {dir.file("term.sh"), "", 128 + SIGTERM, 0},
      {dir.file("args.sh"), " a \"b c\" d ", 3, 0},
      {dir.file("noexec.sh"), "", kNotStarted, EACCES},  // exec refuses it
      {dir.file("subdir"), "", kNotStarted, EACCES},     // no regular file
      {dir.file("missing"), "", kNotStarted, ENOENT},
      {"", "", kNotStarted, ENOENT},
  };
  for (const Case& c : cases) {
    g_path = c.path;
    g_args = c.args;
    RunResult r = run_in_child(run_g_path, "");
    // run_in_child's status is a byte: kNotStarted shows as 255.
    EXPECT_EQ(r.status, c.want & 0xff) << c.path << " " << c.args;
    if (c.want == kNotStarted) {
      EXPECT_EQ(r.out, "[error " + std::to_string(c.error) + "]") << c.path;
    }
  }
}

int run_relative_in_g_dir() {
  if (chdir(g_dir.c_str()) != 0) return 100;
  return run("tool.sh");
}

TEST(RunProgram, RelativePathIsTakenFromTheCurrentDirectoryNotThePath) {
  TempDir dir, elsewhere;
  write_script(dir, "tool.sh", "exit 7\n");
  write_script(elsewhere, "tool.sh", "exit 9\n");
  ScopedEnv path("PATH", elsewhere.path().c_str());
  g_dir = dir.path();
  EXPECT_EQ(run_in_child(run_relative_in_g_dir, "").status, 7);
  g_dir = "/";  // no tool.sh there; the one on PATH is not taken
  EXPECT_EQ(run_in_child(run_relative_in_g_dir, "").status, kNotStarted & 0xff);
}

std::vector<std::string> g_env;
std::string g_notice;

/// The probe started as a login shell would be: its own argument 0, the
/// environment g_env, the directory g_dir (or the notice and "/"), the
/// umask 027.
int run_probe_as_login() {
  ProgramStart start;
  start.path = SESSION_PROBE;
  start.argv0 = "-probe";
  start.arg_text = "x y";
  start.env = &g_env;
  start.directory = g_dir.c_str();
  start.no_directory_notice = g_notice.c_str();
  start.umask = 027;
  umask(0);  // what a careless daemon leaves
  return run(start);
}

TEST(RunProgram, ProgramGetsItsArgumentsEnvironmentDirectoryAndUmask) {
  TempDir dir;
  std::string report = dir.file("report");
  g_env = {"PROBE_OUT=" + report, "ONLY=this"};
  g_notice = "no way in\n";
  for (bool enterable : {true, false}) {
    SCOPED_TRACE(enterable ? "directory entered" : "directory missing");
    unlink(report.c_str());
    g_dir = enterable ? dir.path() : dir.file("missing");
    RunResult r = run_in_child(run_probe_as_login, "");
    EXPECT_EQ(r.status, 0);
    // The notice reaches standard output before the program's own words.
    EXPECT_EQ(r.out, enterable ? "[probe ran]\n" : "no way in\r\n[probe ran]\n");
    ProbeReport p = ProbeReport::read(report);
    ASSERT_TRUE(p.ran);
    EXPECT_EQ(p.args, (Args{"-probe", "x", "y"}));
    EXPECT_EQ(p.env, (std::map<std::string, std::string>{{"PROBE_OUT", report}, {"ONLY", "this"}}));
    EXPECT_EQ(p.item("cwd"), enterable ? dir.path() : "/");
    EXPECT_EQ(p.item("umask"), "27");
  }
}

std::string g_program;

/// Runs the relative path g_program from the directory g_dir, with the
/// program asked to start in "/".
int run_relative_with_directory() {
  if (chdir(g_dir.c_str()) != 0) return 100;
  ProgramStart start;
  start.path = g_program.c_str();
  start.directory = "/";
  return run(start);
}

TEST(RunProgram, RelativePathIsTakenFromTheCallersDirectoryNotTheProgramsOwn) {
  TempDir dir;
  mkdir(dir.file("bin").c_str(), 0755);
  write_script(dir, "bin/tool.sh", "[ \"$(pwd)\" = / ] && exit 7\nexit 8\n");
  g_dir = dir.path();
  g_program = "bin/tool.sh";
  EXPECT_EQ(run_in_child(run_relative_with_directory, "").status, 7);
}

/// Runs the probe with a descriptor left open without close-on-exec, SIGPIPE
/// ignored and SIGUSR1 blocked, as a daemon might hand them to us.
int run_probe_with_leftovers() {
  int leaked = open("/dev/null", O_RDONLY);
  int leaked_high = dup2(leaked, 40);
  if (leaked < 0 || leaked_high < 0) return 100;
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return run(SESSION_PROBE);
}

TEST(RunProgram, ProgramGetsOnlyTheStandardStreamsAndDefaultSignals) {
  TempDir dir;
  ScopedEnv out("PROBE_OUT", dir.file("report").c_str());
  RunResult r = run_in_child(run_probe_with_leftovers, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[probe ran]\n");
  ProbeReport p = ProbeReport::read(dir.file("report"));
  ASSERT_TRUE(p.ran);
  EXPECT_EQ(p.args, Args{SESSION_PROBE});
  EXPECT_EQ(p.item("fds"), "0 1 2");
  EXPECT_EQ(p.item("blocked"), "");
  EXPECT_EQ(p.item("ignored"), "");
  EXPECT_EQ(p.item("foreground"), "0");  // no terminal: no group of its own
}

/// Hangs this process up once the started program has said it is ready, as
/// a dropped connection would.
int run_and_hang_up() {
  pid_t me = getpid();
  std::string ready = g_dir + "/ready";
  pid_t helper = fork();
  if (helper == 0) {
    for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0; i++) usleep(5000);
    kill(me, SIGHUP);
    _exit(0);
  }
  return run(g_path.c_str());
}

TEST(RunProgram, HangupIsPassedOnToTheProgram) {
  TempDir dir;
  write_script(dir, "wait.sh", ": > \"" + dir.file("ready") + "\"\nexec sleep 30\n");
  g_dir = dir.path();
  g_path = dir.file("wait.sh");
  long long start = now_ms();
  RunResult r = run_in_child(run_and_hang_up, "");
  EXPECT_EQ(r.status, 128 + SIGHUP);  // the program's, not ours: we returned it
  EXPECT_LT(now_ms() - start, 20000);
}

/// Sends `signal` to this process once the started program has said it is
/// ready.
pid_t signal_when_ready(int signal) {
  pid_t me = getpid();
  std::string ready = g_dir + "/ready";
  pid_t helper = fork();
  if (helper == 0) {
    for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0; i++) usleep(5000);
    kill(me, signal);
    _exit(0);
  }
  return helper;
}

int run_and_terminate() {
  signal_when_ready(SIGTERM);
  int status = run(g_path.c_str());
  std_out().puts("[still here]");
  return status;
}

TEST(RunProgram, TerminationIsPassedOnToTheProgramAsAHangup) {
  TempDir dir;
  write_script(dir, "wait.sh", ": > \"" + dir.file("ready") + "\"\nexec sleep 30\n");
  g_dir = dir.path();
  g_path = dir.file("wait.sh");
  long long start = now_ms();
  RunResult r = run_in_child(run_and_terminate, "");
  EXPECT_EQ(r.status, 128 + SIGHUP);  // the program ended by a hangup; we went on
  EXPECT_EQ(r.out, "[still here]");
  EXPECT_LT(now_ms() - start, 20000);
}

/// Under the guard: a termination request that comes before the program
/// starts, and one after it has ended.
int run_under_guard() {
  ProgramSignalGuard guard;
  raise(SIGTERM);  // held until the program runs, then passed on
  int status = run(g_path.c_str());
  raise(SIGTERM);  // the program has ended: dropped
  raise(SIGHUP);
  std_out().printf("[program %d]", status);
  return 0;
}

TEST(ProgramSignalGuard, HoldsSignalsForTheProgramAndDropsThemAfterwards) {
  TempDir dir;
  write_script(dir, "wait.sh", "exec sleep 30\n");
  g_path = dir.file("wait.sh");
  long long start = now_ms();
  RunResult r = run_in_child(run_under_guard, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[program " + std::to_string(128 + SIGHUP) + "]");
  EXPECT_LT(now_ms() - start, 20000);
}

int raise_after_guard() {
  { ProgramSignalGuard guard; }
  raise(SIGTERM);  // the former action again
  return 0;
}

TEST(ProgramSignalGuard, FormerActionsComeBack) {
  EXPECT_EQ(run_in_child(raise_after_guard, "").status, 128 + SIGTERM);
}

// ---- as root: the switch to the account's ids ----

ProcessUser g_user;

/// Takes away the right to change ids while staying root, so that every
/// step of the switch fails.
int drop_id_capabilities() {
  __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &head, data) != 0) return -1;
  for (int cap : {CAP_SETUID, CAP_SETGID}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return static_cast<int>(syscall(SYS_capset, &head, data));
}

// The probe as the account may run it: a copy outside the build tree,
// which may lie in a directory only root can enter (a checkout in /root).
std::string g_probe;

int run_probe_as_g_user_without_rights() {
  if (drop_id_capabilities() != 0 || geteuid() != 0) return 100;
  return run(g_probe.c_str(), "", &g_user);
}

int run_probe_as_g_user() { return run(g_probe.c_str(), "", &g_user); }

class RunAsUser : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The probe writes as the account: give it a directory it may write to.
    chmod(dir_.path().c_str(), 0777);
    g_probe = dir_.file("session-probe");
    std::filesystem::copy_file(SESSION_PROBE, g_probe);
    chmod(g_probe.c_str(), 0755);
  }
  ProbeReport run(int (*body)(), int want_status) {
    ScopedEnv out("PROBE_OUT", dir_.file("report").c_str());
    unlink(dir_.file("report").c_str());
    EXPECT_EQ(run_in_child(body, "").status, want_status & 0xff);
    return ProbeReport::read(dir_.file("report"));
  }
  TempDir dir_;
};

TEST_F(RunAsUser, FailedSwitchStartsNothing) {
  g_user = {4242, 4243, {}};
  EXPECT_FALSE(run(run_probe_as_g_user_without_rights, kNotStarted).ran);
}

TEST_F(RunAsUser, NegativeIdsAreRefused) {
  for (ProcessUser u :
       {ProcessUser{-1, 4243, {}}, ProcessUser{4242, -1, {}}, ProcessUser{-5, -5, {}}}) {
    g_user = u;
    EXPECT_FALSE(run(run_probe_as_g_user, kNotStarted).ran) << u.uid << ":" << u.gid;
  }
}

TEST_F(RunAsUser, ProgramRunsWithTheAccountsIdsAndGroups) {
  struct Case {
    std::vector<gid_t> groups;
    const char* want;
  } cases[] = {
      {{}, "4243"},  // none given: the gid alone
      {{4243, 4300, 4301}, "4243 4300 4301"},
  };
  for (const Case& c : cases) {
    g_user = {4242, 4243, c.groups};
    ProbeReport p = run(run_probe_as_g_user, 0);
    ASSERT_TRUE(p.ran);
    EXPECT_EQ(p.item("ids"), "4242 4242 4243 4243");
    EXPECT_EQ(p.item("groups"), c.want);
  }
}

}  // namespace
