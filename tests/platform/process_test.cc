#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

int run_g_path() { return run_program_and_wait(g_path.c_str(), g_args.c_str(), nullptr); }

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
  } cases[] = {
      {dir.file("three.sh"), "", 3},
      {dir.file("term.sh"), "", 128 + SIGTERM},
      {dir.file("args.sh"), " a \"b c\" d ", 3},
      {dir.file("noexec.sh"), "", kNotStarted},  // exec refuses it
      {dir.file("subdir"), "", kNotStarted},     // no regular file
      {dir.file("missing"), "", kNotStarted},
      {"", "", kNotStarted},
  };
  for (const Case& c : cases) {
    g_path = c.path;
    g_args = c.args;
    RunResult r = run_in_child(run_g_path, "");
    // run_in_child's status is a byte: kNotStarted shows as 255.
    EXPECT_EQ(r.status, c.want & 0xff) << c.path << " " << c.args;
  }
}

int run_relative_in_g_dir() {
  if (chdir(g_dir.c_str()) != 0) return 100;
  return run_program_and_wait("tool.sh", "", nullptr);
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
  return run_program_and_wait(SESSION_PROBE, "", nullptr);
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
  return run_program_and_wait(g_path.c_str(), "", nullptr);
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

int run_probe_as_g_user_without_rights() {
  if (drop_id_capabilities() != 0 || geteuid() != 0) return 100;
  return run_program_and_wait(SESSION_PROBE, "", &g_user);
}

int run_probe_as_g_user() { return run_program_and_wait(SESSION_PROBE, "", &g_user); }

class RunAsUser : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The probe writes as the account: give it a directory it may write to.
    chmod(dir_.path().c_str(), 0777);
  }
  ProbeReport run(int (*body)(), int want_status) {
    ScopedEnv out("PROBE_OUT", dir_.file("report").c_str());
    EXPECT_EQ(run_in_child(body, "").status, want_status & 0xff);
    return ProbeReport::read(dir_.file("report"));
  }
  TempDir dir_;
};

TEST_F(RunAsUser, FailedSwitchStartsNothing) {
  g_user = {"nobody-here", 4242, 4243};
  EXPECT_FALSE(run(run_probe_as_g_user_without_rights, kNotStarted).ran);
}

TEST_F(RunAsUser, NegativeIdsAreRefused) {
  for (ProcessUser u :
       {ProcessUser{"x", -1, 4243}, ProcessUser{"x", 4242, -1}, ProcessUser{"x", -5, -5}}) {
    g_user = u;
    EXPECT_FALSE(run(run_probe_as_g_user, kNotStarted).ran) << u.uid << ":" << u.gid;
  }
}

TEST_F(RunAsUser, ProgramRunsWithTheAccountsIds) {
  g_user = {"nobody-here", 4242, 4243};
  ProbeReport p = run(run_probe_as_g_user, 0);
  ASSERT_TRUE(p.ran);
  EXPECT_EQ(p.item("ids"), "4242 4242 4243 4243");
  EXPECT_EQ(p.item("groups"), "4243");  // a name the system does not know: just the gid
}

}  // namespace
