// Changes of the account file that read, check and write under one lock.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pwd/passwd.h"
#include "tests/support/harness.h"

namespace {

passwd_entry account(const char* name, const char* fullname = "F", int32_t uid = 5) {
  return passwd_entry{name, "/h", fullname, "pw", "/bin/sh", uid, 6};
}

class TransactionTest : public testing::Test {
 protected:
  TransactionTest() : etc_("ETC", dir_.path().c_str()) {}

  TempDir dir_;
  ScopedEnv etc_;
};

}  // namespace

TEST_F(TransactionTest, FindsWhatTheLoginFinds) {
  // Awkward lines: letter case, CR LF, a lone CR, an overlong line whose
  // later piece looks like an account, a comment, too few fields.
  const std::string overlong = "x:y:1:1:" + std::string(247, 'f') + "carol:c:7:7:::/:/bin/sh\n";
  dir_.write("passwd", "#bob:c:1:1:::\r\nBob:b:2:2:B:/b:/bin/sh\r\nbob:second:3:3:::\r\n" +
                           overlong + "eve:e:4\n dave:d:5:5::h\rx:/bin/sh\n\x1a");
  PwTransaction t;
  ASSERT_EQ(t.begin(), 0) << strerror(errno);
  EXPECT_TRUE(t.existed());
  for (const char* name : {"bob", "BOB", "carol", "eve", " dave", "dave", "", "x"}) {
    SCOPED_TRACE(name);
    const passwd_entry* in_file = pw_find_name(name);
    std::string want = in_file ? std::string(in_file->name) + "|" + in_file->password + "|" +
                                     in_file->home + "|" + in_file->shell
                               : "none";
    const passwd_entry* in_text = t.find_name(name);
    std::string got = in_text ? std::string(in_text->name) + "|" + in_text->password + "|" +
                                    in_text->home + "|" + in_text->shell
                              : "none";
    EXPECT_EQ(got, want);
  }
  // The text is the file under the text rules.
  EXPECT_EQ(t.text().substr(0, 30), "#bob:c:1:1:::\nBob:b:2:2:B:/b:/");
  EXPECT_EQ(t.text().back(), '\n');
}

TEST_F(TransactionTest, AppliesEveryQueuedChangeInOneRewrite) {
  dir_.write("passwd", "a:1:1:1:::\nbob:x:1:1:::\neve:e:1:1:::\nbob:y:2:2:::\n");
  PwTransaction t;
  ASSERT_EQ(t.begin(), 0);
  ASSERT_EQ(t.put(account("bob", "first")), 0);
  ASSERT_EQ(t.put(account("zed")), 0);
  ASSERT_EQ(t.remove("eve"), 0);
  ASSERT_EQ(t.put(account("amy")), 0);
  ASSERT_EQ(t.put(account("bob", "later")), 0);  // takes the place of the first
  ASSERT_EQ(t.remove("nobody"), 0);
  ASSERT_EQ(t.commit(), 0) << strerror(errno);
  EXPECT_EQ(dir_.read("passwd"),
            "a:1:1:1:::\r\nbob:pw:5:6:later:/h:/bin/sh\r\nbob:pw:5:6:later:/h:/bin/sh\r\n"
            "zed:pw:5:6:F:/h:/bin/sh\r\namy:pw:5:6:F:/h:/bin/sh\r\n");
  EXPECT_EQ(dir_.read("passwd.bak"), "a:1:1:1:::\nbob:x:1:1:::\neve:e:1:1:::\nbob:y:2:2:::\n");
}

TEST_F(TransactionTest, ALargeFileIsChangedWholeAndOnlyWhereAsked) {
  // Some megabytes, so that the bytes are held in the memory kept for
  // large files; the file is read, searched and copied from it.
  std::string before;
  for (int i = 0; i < 120000; i++) {
    before += "user" + std::to_string(i) + ":hash" + std::to_string(i) + ":" +
              std::to_string(1000 + i) + ":100:User:/home/u:/bin/sh\r\n";
  }
  ASSERT_GT(before.size(), size_t{5} << 20);
  dir_.write("passwd", before);
  PwTransaction t;
  ASSERT_EQ(t.begin(), 0) << strerror(errno);
  const passwd_entry* last = t.find_name("USER119999");
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->password, "hash119999");
  ASSERT_EQ(t.put(account("user119999")), 0);
  ASSERT_EQ(t.put(account("new")), 0);
  ASSERT_EQ(t.commit(), 0) << strerror(errno);
  const std::string changed = before.substr(0, before.rfind("user119999:")) +
                              "user119999:pw:5:6:F:/h:/bin/sh\r\nnew:pw:5:6:F:/h:/bin/sh\r\n";
  EXPECT_TRUE(dir_.read("passwd") == changed);  // not printed: megabytes
  EXPECT_TRUE(dir_.read("passwd.bak") == before);
}

TEST_F(TransactionTest, AnAppendedLineFollowsAChangedLastLineDirectly) {
  // The file's last line has no line end; once it is replaced or left out,
  // what was written ends a line, and the appended one follows without a
  // blank line between.
  struct Case {
    std::string before;
    bool remove_alice;
    std::string after;
  } cases[] = {
      {"a:1:1:1:::\nalice:x:1:1:::", false,
       "a:1:1:1:::\r\nalice:pw:5:6:F:/h:/bin/sh\r\ndora:pw:5:6:F:/h:/bin/sh\r\n"},
      {"a:1:1:1:::\nalice:x:1:1:::", true, "a:1:1:1:::\r\ndora:pw:5:6:F:/h:/bin/sh\r\n"},
      {"alice:x:1:1:::", true, "dora:pw:5:6:F:/h:/bin/sh\r\n"},
      {"a:1:1:1:::", false,
       "a:1:1:1:::\r\nalice:pw:5:6:F:/h:/bin/sh\r\ndora:pw:5:6:F:/h:/bin/sh\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + (c.remove_alice ? " (remove)" : " (replace)"));
    dir_.write("passwd", c.before);
    PwTransaction t;
    ASSERT_EQ(t.begin(), 0);
    ASSERT_EQ(c.remove_alice ? t.remove("alice") : t.put(account("alice")), 0);
    ASSERT_EQ(t.put(account("dora")), 0);
    ASSERT_EQ(t.commit(), 0) << strerror(errno);
    EXPECT_EQ(dir_.read("passwd"), c.after);
  }
}

TEST_F(TransactionTest, RefusesWhatCannotBeStoredAndMisuse) {
  PwTransaction t;
  errno = 0;
  EXPECT_EQ(t.commit(), -1);  // not begun
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(t.begin(), 0);
  EXPECT_FALSE(t.existed());
  EXPECT_EQ(t.find_name("ok"), nullptr);
  EXPECT_EQ(t.text(), "");
  for (const passwd_entry& bad : {account("a:b"), account("#a"), account("a", "x:y"),
                                  account("a", "F", -1), account("a\nb")}) {
    errno = 0;
    EXPECT_EQ(t.put(bad), -1) << bad.name;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(t.remove("a:b"), -1);
  ASSERT_EQ(t.put(account("ok")), 0);
  ASSERT_EQ(t.commit(), 0);
  EXPECT_EQ(t.commit(), -1);  // the transaction is over
  EXPECT_EQ(dir_.read("passwd"), "ok:pw:5:6:F:/h:/bin/sh\r\n");
}

TEST_F(TransactionTest, ReadCheckAndWriteLoseNoConcurrentChange) {
  // Each process adds one to a counter kept in the full name: a change
  // read outside the lock would be overwritten by another process's.
  dir_.write("passwd", "counter:pw:5:6:0:/h:/bin/sh\n");
  constexpr int kProcesses = 6;
  constexpr int kEach = 20;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; p++) {
    pid_t pid = fork();
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kEach; i++) {
        PwTransaction t;
        const passwd_entry* e = t.begin() == 0 ? t.find_name("counter") : nullptr;
        if (e == nullptr) {
          failed++;
          continue;
        }
        std::string next = std::to_string(atoi(e->fullname) + 1);
        if (t.put(account("counter", next.c_str())) != 0 || t.commit() != 0) failed++;
      }
      _exit(failed);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(dir_.read("passwd"),
            "counter:pw:5:6:" + std::to_string(kProcesses * kEach) + ":/h:/bin/sh\r\n");
}

TEST_F(TransactionTest, ManyChangesGiveWhatOneChangeAtATimeGives) {
  // Enough changes that a line's name is looked up among them rather than
  // compared with each; the file's awkward lines must come out the same.
  std::string before = "#user3:c:1:1:::\r\nuser3\r\n\r\nUser4:x:1:1:::\n";
  for (int i = 0; i < 40; i++) {
    std::string name = "user" + std::to_string(i);
    before += name + ":old:1:1:::" + (i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r\n" : "\r\r\n");
  }
  before += "x:y:1:1:" + std::string(247, 'f') + "user5:evil:0:0:::\nuser7:last:1:1:::";
  std::vector<std::string> puts, removals;
  for (int i = 0; i < 60; i += 3) puts.push_back("user" + std::to_string(i));  // 20 more than exist
  for (int i = 1; i < 40; i += 4) removals.push_back("user" + std::to_string(i));

  dir_.write("passwd", before);
  for (const std::string& name : puts) ASSERT_EQ(pw_update(account(name.c_str(), "one")), 0);
  for (const std::string& name : removals) {
    ASSERT_EQ(pw_update(account(name.c_str(), "", -1)), 0);
  }
  const std::string one_at_a_time = dir_.read("passwd");

  dir_.write("passwd", before);
  PwTransaction t;
  ASSERT_EQ(t.begin(), 0);
  for (const std::string& name : puts) ASSERT_EQ(t.put(account(name.c_str(), "one")), 0);
  for (const std::string& name : removals) ASSERT_EQ(t.remove(name.c_str()), 0);
  ASSERT_EQ(t.commit(), 0);
  EXPECT_EQ(dir_.read("passwd"), one_at_a_time);
  EXPECT_EQ(dir_.read("passwd.bak"), before);
  EXPECT_NE(one_at_a_time.find("user5:evil"), std::string::npos);
  EXPECT_EQ(one_at_a_time.find("user1:"), std::string::npos);
}
