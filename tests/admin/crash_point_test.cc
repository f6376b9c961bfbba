// Crash points of telnet-passwd: a change is killed (SIGKILL, which nothing
// can catch or put off) at every system call it makes, one at a time, with
// strace's fault injection. After each kill the account file must be
// exactly the old file or exactly the new one, and the next change must
// work. The calls are discovered from a traced run, not listed here, so the
// test follows the tool however its call sequence changes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

// A run that strace's injected SIGKILL ended (strace ends itself with the
// tracee's signal).
constexpr int kKilled = 128 + 9;

/// The strace program on the PATH, or "" when there is none.
std::string find_strace() {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/strace";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

const char kFixture[] =
    "# telnet accounts\r\n"
    "alice:$5$saltsalt$hcyDOxdIg0p3xyqtpHh/v8Ph.am06tQaovp1KpEklb7:1001:1001:Alice:/home/alice:"
    "/bin/sh\r\n"
    "bob:abJnggxhB/yWI:1002:1002:Bob:/home/bob:/bin/sh\r\n"
    "carl:!abJnggxhB/yWI:1003:1003:Carl:/home/carl:/bin/sh\r\n";

struct Change {
  const char* name;
  std::vector<std::string> args;  // after "--etc DIR"
  std::string input;              // standard input
  const char* fresh;              // an account the change adds (its hash differs each run)
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

/// The file with the password field of `fresh`'s line replaced by "HASH":
/// the one part of the new file that differs from run to run.
std::string comparable(const std::string& file, const char* fresh) {
  if (fresh == nullptr) return file;
  std::string key = std::string(fresh) + ":";
  size_t at = file.rfind("\n" + key);
  at = at == std::string::npos ? (file.starts_with(key) ? 0 : at) : at + 1;
  if (at == std::string::npos) return file;
  size_t from = at + key.size();
  size_t to = file.find(':', from);
  if (to == std::string::npos) return file;
  return file.substr(0, from) + "HASH" + file.substr(to);
}

/// A system call of the change and the first of its uses to kill at.
struct CrashCall {
  std::string name;
  int first;
};

/// The system calls of a change, from the strace output of a run: those the
/// program makes from its first use of the configuration directory `dir`
/// on, each with the number of its first use from there. Uses before it (the
/// loader, the runtime, the tool's start) cannot leave the file changed.
std::vector<CrashCall> calls_in(const std::string& trace, const std::string& dir) {
  std::vector<CrashCall> calls;
  std::map<std::string, int> uses;
  bool started = false;
  std::stringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    // "PID  name(args) = result"; "<... name resumed>", "+++" and "---"
    // lines are no new call.
    size_t start = line.find_first_not_of("0123456789");
    start = line.find_first_not_of(' ', start);
    if (start == std::string::npos) continue;
    size_t paren = line.find('(', start);
    if (paren == std::string::npos || paren == start) continue;
    std::string name = line.substr(start, paren - start);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
      continue;
    }
    // The program's own start names the directory in its arguments.
    if (!started && name != "execve" && line.find(dir) != std::string::npos) started = true;
    int n = ++uses[name];
    if (!started) continue;
    bool known = false;
    for (const CrashCall& c : calls) known = known || c.name == name;
    if (!known) calls.push_back({name, n});
  }
  return calls;
}

class CrashPointTest : public testing::TestWithParam<Change> {
 protected:
  void SetUp() override {
    strace_ = find_strace();
    if (strace_.empty()) {
      GTEST_SKIP() << "strace is not installed: the crash-point test of telnet-passwd needs it "
                      "(apt-get install strace)";
    }
    RunResult probe = run_program(strace_, {}, "", {"-f", "-qq", "-o", "/dev/null", "/bin/true"});
    if (probe.status != 0) {
      GTEST_SKIP() << "strace cannot trace here (no ptrace?): " << probe.err;
    }
  }

  /// Puts the fixture back, with no backup, copy or lock file left.
  void reset() {
    for (const char* f : {"passwd.bak", "passwd.new", "passwd.lock"}) unlink(dir_.file(f).c_str());
    dir_.write("passwd", kFixture);
  }

  std::vector<std::string> tool_args(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"--etc", dir_.path()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  /// Runs the change under strace with `strace_args` before the program.
  RunResult traced(std::vector<std::string> strace_args) const {
    const Change& c = GetParam();
    strace_args.push_back("--");
    strace_args.push_back(TELNET_PASSWD);
    for (const std::string& a : tool_args(c.args)) strace_args.push_back(a);
    // LeakSanitizer cannot work under a tracer (a sanitizer build).
    return run_program(strace_, {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"}, c.input,
                       strace_args);
  }

  std::string strace_;
  TempDir dir_;
};

}  // namespace

TEST_P(CrashPointTest, OldOrNewFileAndTheNextChangeWorks) {
  const Change& c = GetParam();
  // A traced run tells the calls and gives the new file.
  reset();
  const std::string trace = dir_.file("trace");
  RunResult first = traced({"-f", "-qq", "-o", trace});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string old_file = kFixture;
  const std::string new_file = comparable(dir_.read("passwd"), c.fresh);
  ASSERT_NE(new_file, old_file);
  std::vector<CrashCall> calls = calls_in(dir_.read("trace"), dir_.path());
  unlink(trace.c_str());
  ASSERT_FALSE(calls.empty());

  // The next change: bob's full name, on whichever file the kill left.
  auto next_change = [&](const std::string& before) {
    const std::string bob = "bob:abJnggxhB/yWI:1002:1002:";
    std::string want = before;
    size_t at = want.find(bob + "Bob:");
    if (at != std::string::npos) want.replace(at + bob.size(), 3, "Next");
    RunResult r = run_program(TELNET_PASSWD, {"PATH=/usr/bin:/bin"}, "",
                              tool_args({"mod", "bob", "--fullname", "Next"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(comparable(dir_.read("passwd"), c.fresh), want);
  };

  std::map<std::string, int> kills;  // per call: the runs it killed
  int runs = 0;
  for (const CrashCall& crash : calls) {
    const std::string& call = crash.name;
    for (int n = crash.first;; n++) {
      ASSERT_LT(n, crash.first + 100000) << call << " never let the change finish";
      reset();
      RunResult r = traced({"-f", "-qq", "-o", "/dev/null", "-e",
                            "inject=" + call + ":signal=KILL:when=" + std::to_string(n)});
      runs++;
      std::string now = dir_.read("passwd");
      if (r.status != kKilled) {
        // The call's last use is passed: the change went through.
        EXPECT_EQ(r.status, 0) << call << " #" << n << ": " << r.err;
        EXPECT_EQ(comparable(now, c.fresh), new_file) << call << " #" << n;
        break;
      }
      kills[call]++;
      bool old_or_new = now == old_file || comparable(now, c.fresh) == new_file;
      EXPECT_TRUE(old_or_new) << "killed at " << call << " #" << n << ", the file is:\n" << now;
      if (!old_or_new) continue;
      SCOPED_TRACE("the next change after a kill at " + call + " #" + std::to_string(n));
      next_change(comparable(now, c.fresh));
    }
  }
  std::string summary;
  for (const auto& [call, n] : kills) summary += " " + call + ":" + std::to_string(n);
  printf("%s: %d runs; kills per call:%s\n", c.name, runs, summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CrashPointTest,
    testing::Values(
        Change{"mod", {"mod", "alice", "--shell", "/bin/bash"}, "", nullptr},
        Change{"del", {"del", "alice"}, "", nullptr},
        // DES: a slow hash would cost its time in each of the many runs.
        Change{"add", {"add", "dora", "--stdin", "--des", "--uid", "1004"}, "pw\n", "dora"}),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });
