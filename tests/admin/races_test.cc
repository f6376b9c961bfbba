// Administrators changing the account file at the same time: every command
// reads, checks and writes under the one lock, so no change is lost, no
// check is made against a file that has changed since, and no removed
// account comes back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

// Fifty changes per process and thirty rounds, as the lost updates were
// measured. A sanitizer build starts each command several times slower:
// there the races run fewer times, to check memory rather than numbers.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kChanges = 8;
constexpr int kRounds = 12;
#else
constexpr int kChanges = 50;
constexpr int kRounds = 30;
#endif

/// One command line of the tool and its standard input.
struct ToolRun {
  std::vector<std::string> args;
  std::string input;
};

class RaceTest : public testing::Test {
 protected:
  RunResult tool(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"--etc", dir_.path()});
    return run_program(TELNET_PASSWD, {"PATH=/usr/bin:/bin"}, input, args);
  }

  /// Starts a process that runs `count` commands of `make` one after the
  /// other. Its exit status is the number of them that did not exit with
  /// one of `allowed` (0 unless given).
  pid_t start(int count, std::function<ToolRun(int)> make, std::set<int> allowed = {0}) const {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int failed = 0;
    for (int i = 0; i < count; i++) {
      ToolRun run = make(i);
      RunResult r = tool(run.args, run.input);
      if (allowed.count(r.status) == 0) {
        fprintf(stderr, "%s %s: status %d: %s", run.args[0].c_str(), run.args[1].c_str(), r.status,
                r.err.c_str());
        failed++;
      }
    }
    _exit(std::min(failed, 100));
  }

  /// Waits for `pid`; its exit status.
  static int finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  /// The account lines of the file, by name.
  std::map<std::string, std::vector<std::string>> accounts() const {
    std::map<std::string, std::vector<std::string>> by_name;
    std::istringstream in(dir_.read("passwd"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> fields;
      std::istringstream f(line);
      for (std::string field; std::getline(f, field, ':');) fields.push_back(field);
      if (line.ends_with(":")) fields.push_back("");
      by_name[fields[0]] = fields;
    }
    return by_name;
  }

  TempDir dir_;
};

}  // namespace

TEST_F(RaceTest, ChangesOfOneAccountByEightAdministratorsAreAllKept) {
  constexpr int kEach = kChanges;
  ASSERT_EQ(tool({"add", "target", "--stdin", "--des", "--uid", "4000"}, "first\n").status, 0);
  // Each process changes one thing, fifty times; the last change of each
  // must be in the file at the end.
  auto mod = [](std::vector<std::string> more) {
    more.insert(more.begin(), {"mod", "target"});
    return ToolRun{more, ""};
  };
  std::vector<pid_t> pids = {
      start(kEach,
            [&](int i) {
              return mod({"--uid", std::to_string(5000 + i)});
            }),
      start(kEach,
            [&](int i) {
              return mod({"--gid", std::to_string(6000 + i)});
            }),
      start(kEach,
            [&](int i) {
              return mod({"--fullname", "name " + std::to_string(i)});
            }),
      start(kEach,
            [&](int i) {
              return mod({"--home", "/home/h" + std::to_string(i)});
            }),
      start(kEach,
            [&](int i) {
              return mod({"--shell", "/bin/sh" + std::to_string(i)});
            }),
      start(kEach,
            [&](int i) {
              return ToolRun{{"passwd", "target", "--stdin", "--des"},
                             "pw" + std::to_string(i) + "\n"};
            }),
      start(kEach,
            [&](int i) {
              return ToolRun{{i % 2 == 0 ? "lock" : "unlock", "target"}, ""};
            }),
      // Whole-file changes of other accounts in between.
      start(kEach,
            [&](int i) {
              return ToolRun{{"add", "other" + std::to_string(i), "--stdin", "--des", "--uid",
                              std::to_string(7000 + i)},
                             "pw\n"};
            }),
  };
  for (pid_t pid : pids) EXPECT_EQ(finish(pid), 0) << "commands that failed";

  auto file = accounts();
  ASSERT_EQ(file.count("target"), 1u);
  const std::vector<std::string>& target = file["target"];
  ASSERT_EQ(target.size(), 7u);
  const std::string last = std::to_string(kEach - 1);
  EXPECT_EQ(target[2], std::to_string(5000 + kEach - 1));
  EXPECT_EQ(target[3], std::to_string(6000 + kEach - 1));
  EXPECT_EQ(target[4], "name " + last);
  EXPECT_EQ(target[5], "/home/h" + last);
  EXPECT_EQ(target[6], "/bin/sh" + last);
  EXPECT_EQ(target[1][0] == '!', false) << "the last of the lock changes unlocked it";
  EXPECT_EQ(tool({"verify", "target", "--stdin"}, "pw" + last + "\n").status, 0);
  for (int i = 0; i < kEach; i++) EXPECT_EQ(file.count("other" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(file.size(), 1u + kEach);
}

TEST_F(RaceTest, AddsAtOnceNeverGiveOneUidTwice) {
  constexpr int kProcesses = 8;
  constexpr int kEach = kChanges;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; p++) {
    pids.push_back(start(kEach, [p](int i) {
      return ToolRun{{"add", "u" + std::to_string(p) + "_" + std::to_string(i), "--stdin", "--des"},
                     "pw\n"};
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(finish(pid), 0) << "commands that failed";
  auto file = accounts();
  EXPECT_EQ(file.size(), static_cast<size_t>(kProcesses * kEach));
  std::map<std::string, std::string> holder;  // uid -> name
  for (const auto& [name, fields] : file) {
    auto [it, is_new] = holder.emplace(fields[2], name);
    EXPECT_TRUE(is_new) << "uid " << fields[2] << " of " << name << " and " << it->second;
  }
}

TEST_F(RaceTest, DeletedAccountNeverComesBackThroughAChange) {
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    dir_.write("passwd", "keep:" + des_hash("pw") + ":10:10:K:/:/bin/sh\r\nvictim:" +
                             des_hash("pw") + ":11:11:V:/:/bin/sh\r\n");
    pid_t del = start(1, [](int) { return ToolRun{{"del", "victim"}, ""}; });
    // The change either comes first or finds no account.
    pid_t mod = start(1,
                      [](int) {
                        return ToolRun{{"mod", "victim", "--fullname", "changed"}, ""};
                      },
                      {0, 6});
    EXPECT_EQ(finish(del), 0);
    EXPECT_EQ(finish(mod), 0);
    auto file = accounts();
    EXPECT_EQ(file.count("victim"), 0u);
    EXPECT_EQ(file.count("keep"), 1u);
  }
}

TEST_F(RaceTest, OnlyOneOfTwoSpellingsOfANameIsAdded) {
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    dir_.write("passwd", "");
    pid_t lower =
        start(1,
              [](int) {
                return ToolRun{{"add", "dup", "--stdin", "--des", "--uid", "3000"}, "pw\n"};
              },
              {0, 9});
    pid_t upper =
        start(1,
              [](int) {
                return ToolRun{{"add", "Dup", "--stdin", "--des", "--uid", "3001"}, "pw\n"};
              },
              {0, 9});
    EXPECT_EQ(finish(lower), 0);
    EXPECT_EQ(finish(upper), 0);
    auto file = accounts();
    EXPECT_EQ(file.count("dup") + file.count("Dup"), 1u);
    EXPECT_EQ(file.size(), 1u);
  }
}
