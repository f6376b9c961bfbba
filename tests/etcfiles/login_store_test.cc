#include "etcfiles/login_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/harness.h"

namespace {

class LoginStoreTest : public testing::Test {
 protected:
  LoginStoreTest() : etc_("ETC", dir_.path().c_str()) {}

  /// Records a login of `name` with `uid` at `time`; the login before it.
  LastLogin swap(const char* name, int32_t uid, int64_t time, const std::string& line = "pts/1",
                 const std::string& host = "203.0.113.9") {
    LastLogin before;
    // ASSERT_EQ would return without a value, which does not compile in a function that returns a
    // LastLogin.
    EXPECT_EQ(swap_stored_login(name, uid, {time, line, host}, &before), 0) << name;
    return before;
  }
  off_t size() const {
    struct stat st;
    // -1 keeps a missing store apart from an empty one.
    return stat(dir_.file(LOGIN_STORE_FILE).c_str(), &st) == 0 ? st.st_size : -1;
  }

  // Declared before etc_, whose initializer needs this directory's path: members are constructed
  // in the order of declaration.
  TempDir dir_;
  ScopedEnv etc_;
};

}  // namespace

TEST_F(LoginStoreTest, KeepsTheLastLoginOfEachNameAndUid) {
  EXPECT_EQ(swap("alice", 2001, 1000).time, 0);  // none before the first
  LastLogin before = swap("alice", 2001, 2000, "pts/2", "client.example");
  EXPECT_EQ(before.time, 1000);
  EXPECT_EQ(before.line, "pts/1");
  EXPECT_EQ(before.host, "203.0.113.9");
  before = swap("alice", 2001, 3000);
  EXPECT_EQ(before.time, 2000);
  EXPECT_EQ(before.host, "client.example");
  // Another name, another spelling, another uid: each its own.
  EXPECT_EQ(swap("Alice", 2001, 4000).time, 0);
  EXPECT_EQ(swap("alice", 2002, 4000).time, 0);
  // The swaps for "Alice" and for uid 2002 came in between, yet 3000 is still this key's last
  // time.
  EXPECT_EQ(swap("alice", 2001, 5000).time, 3000);
  // One record each, of its fixed size; the file is the accounts' alone.
  EXPECT_EQ(size(), static_cast<off_t>(3 * kLoginRecordSize));
  struct stat st;
  ASSERT_EQ(stat(dir_.file(LOGIN_STORE_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The file keeps a time as 64 bits (at byte 72 of a record, in the host's
// order): logins past 2038 read back as they were, and no file written
// before needs a change.
TEST_F(LoginStoreTest, KeepsTimesPast2038) {
  const int64_t past_2038 = 2147483648 + 100;  // Tue Jan 19 03:16:28 UTC 2038
  const int64_t in_2100 = 4102444800;
  swap("alice", 2001, past_2038);
  EXPECT_EQ(swap("alice", 2001, in_2100).time, past_2038);
  EXPECT_EQ(swap("alice", 2001, in_2100 + 1).time, in_2100);
  int fd = open(dir_.file(LOGIN_STORE_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int64_t stored = 0;
  EXPECT_EQ(pread(fd, &stored, sizeof stored, 72), static_cast<ssize_t>(sizeof stored));
  close(fd);
  EXPECT_EQ(stored, in_2100 + 1);
}

TEST_F(LoginStoreTest, TextsAreEscapedAndCutToTheirFields) {
  // The 300 letters overfill the host field on their own, so the escaped bell after them is cut
  // off; the line shows the escaping.
  swap("bob", 7, 1000, "pts/\x1b[2J", std::string(300, 'h') + "\x07");
  LastLogin before = swap("bob", 7, 2000);
  EXPECT_EQ(before.line, "pts/\\x1b[2J");
  EXPECT_EQ(before.host, std::string(256, 'h'));  // the field's 256 bytes, as lastlog's
  // A name longer than the field is no account's key: nothing is kept.
  LastLogin none;
  EXPECT_EQ(swap_stored_login(std::string(64, 'n').c_str(), 7, {1000, "", ""}, &none), -1);
  EXPECT_EQ(swap_stored_login("", 7, {1000, "", ""}, &none), -1);
}

TEST_F(LoginStoreTest, ForgottenLoginsFreeTheirRecordsForOthers) {
  swap("alice", 2001, 1000);
  swap("alice", 2002, 1000);
  swap("bob", 2003, 1000);
  ASSERT_EQ(forget_stored_logins("alice"), 0);
  EXPECT_EQ(swap("alice", 2001, 2000).time, 0);
  EXPECT_EQ(swap("carol", 2004, 2000).time, 0);
  EXPECT_EQ(swap("bob", 2003, 2000).time, 1000);
  // Two of the three records were alice's; her new login and carol's take those two, so the file
  // does not grow.
  EXPECT_EQ(size(), static_cast<off_t>(3 * kLoginRecordSize)) << "the freed records are used";
  // No file: nothing to forget.
  unlink(dir_.file(LOGIN_STORE_FILE).c_str());
  EXPECT_EQ(forget_stored_logins("bob"), 0);
  EXPECT_FALSE(dir_.exists(LOGIN_STORE_FILE));
}

TEST_F(LoginStoreTest, ATornRecordAtTheEndIsTakenOver) {
  swap("alice", 2001, 1000);
  // A write cut short by a full disk.
  dir_.write(LOGIN_STORE_FILE, dir_.read(LOGIN_STORE_FILE) + std::string(100, 'x'));
  // The 100 stray bytes follow one whole record, so bob's record has to start where they do: two
  // records exactly, with nothing between.
  EXPECT_EQ(swap("bob", 2003, 1000).time, 0);
  EXPECT_EQ(size(), static_cast<off_t>(2 * kLoginRecordSize));
  EXPECT_EQ(swap("alice", 2001, 2000).time, 1000);
  EXPECT_EQ(swap("bob", 2003, 2000).time, 1000);
}

TEST_F(LoginStoreTest, WritesIntoNothingButARegularFileOfItsOwn) {
  const std::string store = dir_.file(LOGIN_STORE_FILE);
  dir_.write("target", "precious");
  struct Case {
    const char* what;
    int (*make)(const char* target, const char* store);
  } cases[] = {
      {"a symbolic link", [](const char* t, const char* s) { return symlink(t, s); }},
      {"a hard link", [](const char* t, const char* s) { return link(t, s); }},
      {"a directory", [](const char*, const char* s) { return mkdir(s, 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.make(dir_.file("target").c_str(), store.c_str()), 0);
    LastLogin before;
    EXPECT_EQ(swap_stored_login("alice", 2001, {1000, "pts/1", "h"}, &before), -1);
    EXPECT_EQ(forget_stored_logins("alice"), -1);
    EXPECT_EQ(dir_.read("target"), "precious");
    // remove() takes a link or an empty directory alike, which clears the path for the next case.
    ASSERT_EQ(remove(store.c_str()), 0);
  }
}
