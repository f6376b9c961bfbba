/*
 * Exercises pw_update, which rewrites one account in the passwd file of the directory named by
 * ETC, and judges it by the files left behind, by errno and by pw_find_name. The expected order is
 * lock, complete copy in passwd.new, former file kept as passwd.bak, then a rename onto passwd;
 * the tests stop this at different points and look at what remains. Failures come from real
 * obstacles (a directory in the way, a full file system, a lock held by a child) or from a
 * process-wide hook on the system calls, whose state lives in globals and has to be reset before
 * use.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pwd/passwd.h"
#include "pwd/sysio.h"
#include "tests/support/harness.h"

namespace {

// The parameters follow the order of the fields in a line, while passwd_entry takes home, full
// name, password and shell in another order, so the two lists must not be aligned by position. A
// uid of -1 turns the entry into a request to delete the name.
passwd_entry account(const char* name, const char* password = "pw", int32_t uid = 5,
                     int32_t gid = 6, const char* fullname = "F", const char* home = "/h",
                     const char* shell = "/bin/sh") {
  return passwd_entry{name, home, fullname, password, shell, uid, gid};
}

class UpdateTest : public testing::Test {
 protected:
  UpdateTest() : etc_("ETC", dir_.path().c_str()) {}

  /// The directory's files, apart from the lock file that stays.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string n = e.path().filename().string();
      if (n != "passwd.lock") names.insert(n);
    }
    return names;
  }

  // Declared before etc_, whose initializer reads dir_.path(). Destruction runs the other way
  // round, so ETC is dealt with while the directory object still exists.
  TempDir dir_;
  ScopedEnv etc_;
};

// What account("bob") with its default arguments looks like once written. The line end is CR LF,
// whatever the file had before.
const std::string kBob = "bob:pw:5:6:F:/h:/bin/sh\r\n";

}  // namespace

TEST_F(UpdateTest, RewritesLineByLine) {
  std::string long_tail = std::string(300, 'x') + "\n";
  // "bob:pw:5:6:" and ":/h:/bin/sh" take 11 characters each, so 232 more make a line of 254 before
  // its CR LF. One more, 255, is refused in RefusesEntriesThatWouldNotReadBackAsOneAccount.
  std::string longest_fullname(232, 'n');
  // Each case is a whole file before and after one update. In the case with the later pieces,
  // "alice:a:1:1:" is 12 characters and the filler 244, so "bob:evil" starts at offset 256, where
  // a reader taking the line in 256-byte pieces would see it as the start of a line.
  struct Case {
    const char* what;
    std::string before;
    passwd_entry entry;
    std::string after;
  } cases[] = {
      {"replace, keeping comments and other lines in order",
       "# accounts\r\nalice:a:1:1:A:/a:/bin/sh\r\nbob:old:2:2:B:/b:/bin/sh\r\neve:e:3:3:::\r\n",
       account("bob"), "# accounts\r\nalice:a:1:1:A:/a:/bin/sh\r\n" + kBob + "eve:e:3:3:::\r\n"},
      {"every line of the name is replaced", "bob:1:::\nalice:a:1:1:::\nbob:2:9:9:::\n",
       account("bob"), kBob + "alice:a:1:1:::\r\n" + kBob},
      {"uid -1 deletes every line of the name", "bob:1:::\nalice:a:1:1:::\nbob:2:9:9:::\n",
       account("bob", "", -1), "alice:a:1:1:::\r\n"},
      {"a missing account is appended", "alice:a:1:1:::\r\n", account("bob"),
       "alice:a:1:1:::\r\n" + kBob},
      {"deleting a missing account changes nothing", "alice:a:1:1:::\r\n#bob\r\n",
       account("bob", "", -1), "alice:a:1:1:::\r\n#bob\r\n"},
      {"comments and lines without ':' are never matched", "#bob:x:1:1:::\nbob\n\nbob x\n",
       account("bob"), "#bob:x:1:1:::\r\nbob\r\n\r\nbob x\r\n" + kBob},
      {"bare line feeds come back as CR LF", "a:1:1:1:::\nb:2:2:2:::\n", account("bob"),
       "a:1:1:1:::\r\nb:2:2:2:::\r\n" + kBob},
      {"':' in home and shell is written as ';'", "",
       account("bob", "pw", 5, 6, "Bob Smith", "C:\\home\\bob", "C:\\os2\\cmd.exe /k x:y"),
       "bob:pw:5:6:Bob Smith:C;\\home\\bob:C;\\os2\\cmd.exe /k x;y\r\n"},
      {"letter case counts: another spelling is a further line", "Bob:x:1:1:::\r\n", account("bob"),
       "Bob:x:1:1:::\r\n" + kBob},
      {"names are compared whole", "bobby:x:1:1:::\nbo:x:1:1:::\nbob :x:1:1:::\n:x:1:1:::\n",
       account("bob"), "bobby:x:1:1:::\r\nbo:x:1:1:::\r\nbob :x:1:1:::\r\n:x:1:1:::\r\n" + kBob},
      {"a last line without line end gets the appended line on its own",
       "alice:a:1:1:::", account("bob"), "alice:a:1:1:::\r\n" + kBob},
      {"a last line without line end can be the replaced one",
       "a:1:1:1:::\nbob:x:1:1:::", account("bob"), "a:1:1:1:::\r\n" + kBob},
      {"a lone CR is text", "a:1:1:1:::\r\rb:2:2:2:::\r\n", account("bob"),
       "a:1:1:1:::\r\rb:2:2:2:::\r\n" + kBob},
      {"a final Ctrl-Z is not copied", "a:1:1:1:::\r\n\x1a", account("bob"),
       "a:1:1:1:::\r\n" + kBob},
      {"an overlong line is copied whole, its later pieces never matched",
       "alice:a:1:1:" + std::string(244, 'f') + "bob:evil:0:0:::/:/bin/sh\n", account("bob"),
       "alice:a:1:1:" + std::string(244, 'f') + "bob:evil:0:0:::/:/bin/sh\r\n" + kBob},
      {"an overlong line of the name is replaced whole", "bob:x:1:1:" + long_tail + "a:1:1:1:::\n",
       account("bob"), kBob + "a:1:1:1:::\r\n"},
      {"an overlong line of the name is deleted whole", "bob:x:1:1:" + long_tail + "a:1:1:1:::\n",
       account("bob", "", -1), "a:1:1:1:::\r\n"},
      {"the longest line that fits", "", account("bob", "pw", 5, 6, longest_fullname.c_str()),
       "bob:pw:5:6:" + longest_fullname + ":/h:/bin/sh\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are written anew for each case, so no result depends on the case before it.
    dir_.write("passwd", c.before);
    dir_.write("passwd.bak", "earlier backup");
    ASSERT_EQ(pw_update(c.entry), 0) << strerror(errno);
    EXPECT_EQ(dir_.read("passwd"), c.after);
    // The backup has the former bytes, not the normalised ones: where the old file had bare line
    // feeds, passwd now has CR LF and passwd.bak still has LF. An empty file counts as existing
    // and gives an empty backup.
    EXPECT_EQ(dir_.read("passwd.bak"), c.before);
    EXPECT_FALSE(dir_.exists("passwd.new"));
  }
}

TEST_F(UpdateTest, TheWrittenLineIsFoundByTheLookup) {
  dir_.write("passwd", "alice:a:1:1:::\n");
  // Goes through both directions of the colon replacement: the home is stored as "C;\b" and has to
  // come back as "C:\b". The name is stored as "Bob" and looked up as "bob", since the lookup
  // ignores letter case although the rewrite does not.
  ASSERT_EQ(pw_update(account("Bob", "hash", 7, 8, "Bob S", "C:\\b", "C:\\cmd.exe /c")), 0);
  const passwd_entry* e = pw_find_name("bob");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->password, "hash");
  EXPECT_STREQ(e->home, "C:\\b");
  EXPECT_STREQ(e->shell, "C:\\cmd.exe /c");
  EXPECT_EQ(e->uid, 7);
  EXPECT_EQ(e->gid, 8);
}

TEST_F(UpdateTest, MissingFileGivesOnlyTheNewLineAndNoBackup) {
  dir_.write("passwd.bak", "earlier backup");
  ASSERT_EQ(pw_update(account("bob")), 0);
  EXPECT_EQ(dir_.read("passwd"), kBob);
  // The earlier backup has to be gone too: with no former file, keeping it would pass off older
  // contents as the state before this rewrite.
  EXPECT_EQ(files(), (std::set<std::string>{"passwd"}));
  struct stat st;
  ASSERT_EQ(stat(dir_.file("passwd").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits. With no former
  // file to take a mode from, the new one is readable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(unlink(dir_.file("passwd").c_str()), 0);
  // Deleting from a missing file still succeeds and creates an empty passwd.
  ASSERT_EQ(pw_update(account("bob", "", -1)), 0);
  EXPECT_EQ(dir_.read("passwd"), "");
}

TEST_F(UpdateTest, KeepsModeAndOwner) {
  dir_.write("passwd", "a:1:1:1:::\n");
  ASSERT_EQ(chmod(dir_.file("passwd").c_str(), 0644), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dir_.file("passwd").c_str(), 1234, 5678), 0);
  }
  // With this mask a file created with mode 0644 ends up as 0600, so the check below passes only
  // if the mode is set explicitly after creation. The mask belongs to the whole process and is put
  // back for the later tests.
  mode_t old_mask = umask(0077);
  ASSERT_EQ(pw_update(account("bob")), 0);
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(dir_.file("passwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (root) {
    // The owner and group numbers differ, so exchanging them would show. Giving a file away needs
    // root, hence the condition.
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(UpdateTest, RefusesEntriesThatWouldNotReadBackAsOneAccount) {
  std::string too_long(233, 'n');  // one more than fits
  struct Case {
    const char* what;
    passwd_entry entry;
  } cases[] = {
      {"':' in the name", account("bob:x")},
      {"':' in the password", account("bob", "p:w")},
      {"':' in the full name, which would move home and shell",
       account("bob", "pw", 5, 6, "Bob::/:/bin/sh")},
      {"a line feed in the full name, which would add an account",
       account("bob", "pw", 5, 6, "Bob\nroot::0:0:::/:/bin/sh")},
      {"a CR in the home", account("bob", "pw", 5, 6, "F", "/h\r")},
      {"a line feed in the shell", account("bob", "pw", 5, 6, "F", "/h", "/bin/sh\nx::0:0:::")},
      {"a line feed in the password", account("bob", "x\ny")},
      {"a line feed in the name", account("bob\nroot")},
      {"a name that makes a comment", account("#bob")},
      {"a line over 255 characters", account("bob", "pw", 5, 6, too_long.c_str())},
      {"a line feed in a deleted name", account("bob\n", "", -1)},
      {"':' in a deleted name", account("bob:", "", -1)},
      {"no name at all", account(nullptr)},
  };
  // Contains bob, so the refused deletions would have a near match to damage if the name were cut
  // at the bad character.
  const std::string before = "alice:a:1:1:::\r\nbob:b:2:2:::\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("passwd", before);
    dir_.write("passwd.bak", "earlier backup");
    // Cleared so that an EINVAL left by the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(pw_update(c.entry), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dir_.read("passwd"), before);
    // An untouched backup shows that the entry is checked before any file is changed.
    EXPECT_EQ(dir_.read("passwd.bak"), "earlier backup");
    EXPECT_FALSE(dir_.exists("passwd.new"));
  }
}

TEST_F(UpdateTest, NoConfigurationDirectory) {
  {
    ScopedEnv unset("ETC", nullptr);
    EXPECT_EQ(pw_update(account("bob")), -1);
  }
  // Makes the path exactly 246 characters: 253 with "/passwd", 258 with "/passwd.lock". The
  // temporary directory's own path has to be shorter than 245, or the unsigned subtraction leaves
  // no name or wraps around.
  std::string deep = dir_.path() + "/" + std::string(246 - dir_.path().size() - 1, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  ScopedEnv etc("ETC", deep.c_str());  // "/passwd" fits, "/passwd.lock" does not
  EXPECT_EQ(pw_update(account("bob")), -1);
  // Without a lock there must be no rewrite, even though the account file's own path would fit.
  EXPECT_FALSE(std::filesystem::exists(deep + "/passwd"));
}

TEST_F(UpdateTest, ABackupThatCannotBeRemovedLeavesTheFileAndKeepsTheCopy) {
  // A directory cannot be unlinked, so the backup name stays taken.
  ASSERT_EQ(mkdir(dir_.file("passwd.bak").c_str(), 0700), 0);
  dir_.write("passwd", "a:1:1:1:::\n");
  errno = 0;
  EXPECT_EQ(pw_update(account("bob")), -1);
  // EEXIST is what link gives for a name that is taken, so the failure to clear the old backup
  // surfaces at the next step.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(dir_.read("passwd"), "a:1:1:1:::\n");
  EXPECT_EQ(dir_.read("passwd.new"), "a:1:1:1:::\r\n" + kBob);

  // Once the name is free again the next rewrite goes through and replaces
  // the copy that was left.
  ASSERT_EQ(rmdir(dir_.file("passwd.bak").c_str()), 0);
  // Uses another name on purpose: if the leftover passwd.new were read or appended to, bob's line
  // would turn up in the result.
  ASSERT_EQ(pw_update(account("eve")), 0);
  EXPECT_EQ(dir_.read("passwd"), "a:1:1:1:::\r\neve:pw:5:6:F:/h:/bin/sh\r\n");
  EXPECT_EQ(files(), (std::set<std::string>{"passwd", "passwd.bak"}));
}

TEST_F(UpdateTest, AFileThatCannotBeReadIsNotReplaced) {
  // A directory in place of the file: it opens but every read fails.
  ASSERT_EQ(mkdir(dir_.file("passwd").c_str(), 0700), 0);
  // Unlike a missing file, which counts as empty, an unreadable one has to stop the rewrite;
  // otherwise one new line would replace all accounts.
  EXPECT_EQ(pw_update(account("bob")), -1);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("passwd")));
  EXPECT_FALSE(dir_.exists("passwd.new"));
}

namespace {

// The fault hook's script: which call to fail (counted from 0; -1 for
// none) and the calls seen, as "name path"; and an errno that every link
// fails with (0: links work), as on a file system without hard links.
int g_fail_at = -1;
int g_fail_errno = EIO;
int g_link_errno = 0;
std::vector<std::string> g_calls;

// Returns 0 to let a call through or the errno it is to fail with. The number of calls recorded so
// far is the index of the current one, which is why it is taken before the push.
int fault_hook(const char* call, const char* path) {
  int index = static_cast<int>(g_calls.size());
  std::string seen = call;
  // Keeps just the file name, so that entries can be compared without the temporary directory. A
  // call that comes without a path is recorded by its bare name, such as "write".
  if (path != nullptr) seen += std::string(" ") + std::filesystem::path(path).filename().string();
  g_calls.push_back(seen);
  // Comes before the link rule, so a link chosen by index fails with EIO, a real failure, and not
  // with the errno that leads to a copied backup.
  if (index == g_fail_at) return g_fail_errno;
  return strcmp(call, "link") == 0 ? g_link_errno : 0;
}

// Installs the script for one scope. Scopes must not be nested: the end of one removes the hook
// altogether instead of restoring the outer one. The recorded calls stay readable until the next
// scope clears them.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(int fail_at, int link_errno = 0) {
    g_fail_at = fail_at;
    g_link_errno = link_errno;
    g_calls.clear();
    set_sys_fault_hook(fault_hook);
  }
  ~ScopedFaultHook() { set_sys_fault_hook(nullptr); }
};

}  // namespace

// First records the calls of a successful rewrite, then repeats it once per recorded call with
// that call failing. This relies on equal input giving the same sequence of calls, so prepare()
// has to restore the same start each time.
TEST_F(UpdateTest, EveryFailingCallLeavesASoundFile) {
  // Enough lines that the copy takes more than one write.
  std::string before;
  for (int i = 0; i < 5000; i++) before += "user" + std::to_string(i) + ":x:1:1:::\r\n";
  // The 5000 lines come to 93890 bytes: 10 of 16, 90 of 17, 900 of 18 and 4000 of 19.
  ASSERT_GT(before.size(), 65536u);
  const std::string after = before + kBob;
  auto prepare = [&] {
    dir_.write("passwd", before);
    dir_.write("passwd.bak", "earlier backup");
    // A copy left by the previous round would otherwise be taken for one left by this failure.
    // Usually there is none, so the result is ignored.
    unlink(dir_.file("passwd.new").c_str());
  };

  // With hard links, and on a file system without them, where the backup
  // is a copy.
  for (int link_errno : {0, EPERM}) {
    SCOPED_TRACE(link_errno == 0 ? "hard-linked backup" : "copied backup");
    prepare();
    std::vector<std::string> calls;
    {
      ScopedFaultHook trace(-1, link_errno);
      ASSERT_EQ(pw_update(account("bob")), 0);
      calls = g_calls;
    }
    // Guards against a hook that sees too little, which would let the loop below pass without
    // testing anything.
    ASSERT_GT(calls.size(), 10u);
    ASSERT_GE(std::count(calls.begin(), calls.end(), "write"), 2);
    EXPECT_EQ(dir_.read("passwd.bak"), before);
    // Calls after the swap may fail without failing the rewrite; every
    // other failure must be noticed. The old backup need not go where the
    // copied backup is renamed over it.
    size_t swap = std::find(calls.begin(), calls.end(), "rename passwd") - calls.begin();
    size_t backup = std::find(calls.begin(), calls.end(), "unlink passwd.bak") - calls.begin();
    ASSERT_LT(swap, calls.size());
    ASSERT_LT(backup, swap);
    for (size_t i = 0; i < calls.size(); i++) {
      SCOPED_TRACE("failing call " + std::to_string(i) + ": " + calls[i]);
      prepare();
      int result;
      {
        ScopedFaultHook fail(static_cast<int>(i), link_errno);
        result = pw_update(account("bob"));
      }
      const std::string now = dir_.read("passwd");
      // The swap itself is not harmless: if i == swap, the rename failed and passwd is still the
      // old file. With hard links a failed removal of the old backup is not harmless either, as
      // link cannot replace an existing name.
      const bool harmless = i > swap || (link_errno != 0 && i == backup);
      if (harmless) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(now, after);
        EXPECT_EQ(dir_.read("passwd.bak"), before);
        EXPECT_FALSE(dir_.exists("passwd.new"));
      } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(now, before);
        if (dir_.exists("passwd.new")) {
          // Left only when it is complete and keeping the backup or the
          // swap failed.
          EXPECT_EQ(dir_.read("passwd.new"), after);
          EXPECT_GE(i, backup);
        }
        // The backup is the earlier one, gone, or the whole former file.
        const std::string bak = dir_.read("passwd.bak");
        EXPECT_TRUE(bak == "earlier backup" || bak == "<missing>" || bak == before) << bak;
      }
      EXPECT_FALSE(dir_.exists("passwd.bak.new"));
      // Whatever failed, the lock is free again.
      {
        ScopedFaultHook links(-1, link_errno);
        // Eve is not in the file, so this changes no account but still needs the lock. An flock
        // left on an open descriptor would block it even within the same process, and the call
        // would fail after its wait.
        EXPECT_EQ(pw_update(account("eve", "", -1)), 0);
      }
    }
  }
}

TEST_F(UpdateTest, WithoutHardLinksTheBackupIsACopy) {
  const std::string before = "a:1:1:1:::\n";
  const std::string after = "a:1:1:1:::\r\n" + kBob;
  // What file systems without hard links answer: vfat and exfat EPERM,
  // FUSE ones ENOSYS or EOPNOTSUPP; EXDEV for a file mounted on its own.
  for (int e : {EPERM, EOPNOTSUPP, ENOSYS, EXDEV}) {
    SCOPED_TRACE(strerror(e));
    dir_.write("passwd", before);
    ASSERT_EQ(chmod(dir_.file("passwd").c_str(), 0640), 0);
    dir_.write("passwd.bak", "earlier backup");
    // A stale temporary copy must neither block the new backup nor end up in it.
    dir_.write("passwd.bak.new", "left by a rewrite that died");
    {
      ScopedFaultHook links(-1, e);
      ASSERT_EQ(pw_update(account("bob")), 0) << strerror(errno);
    }
    EXPECT_EQ(dir_.read("passwd"), after);
    // The bare line feed survives, so the backup is copied from the former file and not from the
    // rewritten lines.
    EXPECT_EQ(dir_.read("passwd.bak"), before);
    struct stat st;
    ASSERT_EQ(stat(dir_.file("passwd.bak").c_str(), &st), 0);
    // A hard link shares the mode with the file, but a copy has to be given it.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(files(), (std::set<std::string>{"passwd", "passwd.bak"}));
  }
  // Other failures of the link are failures: the file stays, the complete
  // copy waits as passwd.new.
  for (int e : {EIO, EACCES, ENOSPC, EMLINK}) {
    SCOPED_TRACE(strerror(e));
    dir_.write("passwd", before);
    errno = 0;
    {
      ScopedFaultHook links(-1, e);
      EXPECT_EQ(pw_update(account("bob")), -1);
    }
    // The errno of the link has to outlast whatever cleanup follows it.
    EXPECT_EQ(errno, e);
    EXPECT_EQ(dir_.read("passwd"), before);
    EXPECT_EQ(dir_.read("passwd.new"), after);
    EXPECT_FALSE(dir_.exists("passwd.bak.new"));
  }
}

TEST_F(UpdateTest, ACopiedBackupNeedsItsNameToFit) {
  // "/passwd.lock" fits in the path buffer, "/passwd.bak.new" does not:
  // only a rewrite that needs the copy fails.
  std::string deep = dir_.path() + "/" + std::string(242 - dir_.path().size() - 1, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  ScopedEnv etc("ETC", deep.c_str());
  // The unnamed stream is destroyed at the end of the statement, so the line is in the file before
  // pw_update opens it.
  std::ofstream(deep + "/passwd") << "a:1:1:1:::\n";
  {
    ScopedFaultHook links(-1, EPERM);
    errno = 0;
    EXPECT_EQ(pw_update(account("bob")), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
  std::ifstream in(deep + "/passwd");
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), "a:1:1:1:::\n");
  // The same directory works once links do, so the length matters just for the copied backup.
  EXPECT_EQ(pw_update(account("bob")), 0);
}

TEST_F(UpdateTest, AFullDiskLeavesTheFileAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  std::string mnt = dir_.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs: " << strerror(errno);
  }
  // Unmounts on every way out of the test, failed assertions included, and before the fixture
  // removes the directory that holds the mount point. MNT_DETACH lets this succeed even if a file
  // there is still open.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ScopedEnv etc("ETC", mnt.c_str());

  std::string before;
  for (int i = 0; i < 500; i++) before += "user" + std::to_string(i) + ":x:1:1:::\r\n";
  // The 500 lines make 8890 bytes, so a second copy needs more than two blocks of 4096 and cannot
  // squeeze into a small remainder.
  ASSERT_GT(before.size(), 8000u);
  { std::ofstream(mnt + "/passwd", std::ios::binary) << before; }
  // Fill what is left.
  int fill = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fill, 0);
  std::string block(4096, 'z');
  // A short write counts as progress; the loop ends when not one more byte fits.
  while (write(fill, block.data(), block.size()) > 0) {
  }
  close(fill);

  errno = 0;
  EXPECT_EQ(pw_update(account("bob")), -1);
  EXPECT_EQ(errno, ENOSPC);
  std::ifstream in(mnt + "/passwd", std::ios::binary);
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), before);
  // The incomplete copy is removed, unlike a complete one whose backup or swap failed.
  EXPECT_FALSE(std::filesystem::exists(mnt + "/passwd.new"));
  EXPECT_FALSE(std::filesystem::exists(mnt + "/passwd.bak"));

  ASSERT_EQ(unlink((mnt + "/filler").c_str()), 0);
  EXPECT_EQ(pw_update(account("bob")), 0);
}

namespace {

/// Takes the rewrite lock in a forked child, which keeps it for hold_ms (or
/// until killed). Returns once the lock is held.
pid_t hold_lock_in_child(const std::string& lock, int hold_ms) {
  int ready[2];
  if (pipe(ready) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    // Sent after flock has succeeded, so the parent's read cannot return a byte before the lock is
    // held.
    if (write(ready[1], "x", 1) != 1) _exit(1);
    usleep(static_cast<useconds_t>(hold_ms) * 1000);
    _exit(0);
  }
  // Has to come before the read: once the parent's write end is closed, a child that fails, or a
  // fork that does, gives end of file and an abort instead of a wait without end.
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) abort();
  close(ready[0]);
  return pid;
}

// Returns the raw wait status, which callers take apart with WIFEXITED and WEXITSTATUS.
int reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST_F(UpdateTest, ASecondRewriteWaitsForTheFirst) {
  dir_.write("passwd", "a:1:1:1:::\n");
  pid_t holder = hold_lock_in_child(dir_.file("passwd.lock"), 300);
  long long start = now_ms();
  EXPECT_EQ(pw_update(account("bob")), 0);
  // The clock starts after the child has taken the lock, so part of its 300 ms may already be
  // over; 50 ms are allowed for that.
  EXPECT_GE(now_ms() - start, 250);
  reap(holder);
  EXPECT_EQ(dir_.read("passwd"), "a:1:1:1:::\r\n" + kBob);
}

TEST_F(UpdateTest, ASecondRewriteGivesUpAfterTheWait) {
  dir_.write("passwd", "a:1:1:1:::\n");
  // The 60 seconds are there to outlast the wait; the child is killed below long before they end.
  pid_t holder = hold_lock_in_child(dir_.file("passwd.lock"), 60000);
  long long start = now_ms();
  errno = 0;
  EXPECT_EQ(pw_update(account("bob")), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_GE(now_ms() - start, PW_LOCK_WAIT_MS - 50);
  EXPECT_EQ(dir_.read("passwd"), "a:1:1:1:::\n");
  EXPECT_FALSE(dir_.exists("passwd.new"));

  // The lock of a process that died is gone with it.
  kill(holder, SIGKILL);
  // Once the child has been reaped its descriptors are closed and the lock is released, so the
  // next rewrite does not race with its death.
  reap(holder);
  start = now_ms();
  EXPECT_EQ(pw_update(account("bob")), 0);
  EXPECT_LT(now_ms() - start, PW_LOCK_WAIT_MS);
}

TEST_F(UpdateTest, ConcurrentRewritersLoseNothingAndReadersAlwaysFindTheFile) {
  dir_.write("passwd", "root:x:0:0:::\n");
  constexpr int kWriters = 8;
  constexpr int kEach = 15;
  // A reader that opens the file over and over while the rewrites run.
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  pid_t reader = fork();
  if (reader == 0) {
    close(stop[1]);
    // Makes an empty pipe answer -1 at once, which keeps the loop below going. A byte, or end of
    // file if the parent goes away, ends it.
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    int missing = 0;
    char c;
    while (read(stop[0], &c, 1) < 0) {
      if (pw_find_name("root") == nullptr) missing++;
    }
    _exit(missing == 0 ? 0 : 1);
  }
  close(stop[0]);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; w++) {
    pid_t pid = fork();
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kEach; i++) {
        std::string name = "w" + std::to_string(w) + "u" + std::to_string(i);
        if (pw_update(account(name.c_str())) != 0) failed++;
      }
      // At most 15 failures, so the count fits in an exit status without wrapping to 0.
      _exit(failed);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = reap(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Sent after the writers have been reaped, so the reader's lookups go on until the last rewrite
  // is done.
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  close(stop[1]);
  int status = reap(reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader found no account file";

  std::string content = dir_.read("passwd");
  for (int w = 0; w < kWriters; w++) {
    for (int i = 0; i < kEach; i++) {
      std::string line =
          "w" + std::to_string(w) + "u" + std::to_string(i) + ":pw:5:6:F:/h:/bin/sh\r\n";
      EXPECT_NE(content.find(line), std::string::npos) << line;
    }
  }
  // 1 + 8 * 15 = 121 lines. Together with the search above this also rules out duplicated or stray
  // lines.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1 + kWriters * kEach);
}

namespace {

// Fails the second read of the account file, once.
int g_reads_seen = 0;
int fail_second_read(const char* call, const char*) {
  if (strcmp(call, "read") != 0) return 0;
  // Only the second read fails and later ones work again, so a rewrite that ignored the error
  // could carry on to an apparently good end.
  return ++g_reads_seen == 2 ? EIO : 0;
}

}  // namespace

TEST_F(UpdateTest, AReadFailureRightAfterACrFailsTheRewrite) {
  // The first read ends with a CR: the look for its LF is the second read,
  // and it fails. The copy must not go on as if the CR stood alone (the
  // file would get CR CR LF line ends).
  std::string body;
  for (int i = 0; i < 300; i++) body += "user" + std::to_string(1000 + i) + ":x:1:1:::\r\n";
  // Lines are 19 bytes with the CR at offset 17, so the first CR from 4000 on is at 17 + 210 * 19
  // = 4007.
  size_t cr = body.find('\r', 4000);
  ASSERT_NE(cr, std::string::npos);
  // The comment line is 4095 - cr bytes long, here 1 + 85 + 2 = 88, and moves that CR to offset 88
  // + 4007 = 4095, the last byte of a 4096-byte read.
  std::string before = "#" + std::string(4095 - cr - 3, 'c') + "\r\n" + body;
  ASSERT_EQ(before[4095], '\r');
  dir_.write("passwd", before);
  g_reads_seen = 0;
  // Set directly, since ScopedFaultHook installs fault_hook. The counter has to be reset first,
  // because it counts across rewrites.
  set_sys_fault_hook(fail_second_read);
  int result = pw_update(account("bob"));
  set_sys_fault_hook(nullptr);
  // Shows that the failing read took place; without it the test would not have reached the case it
  // is about.
  EXPECT_GE(g_reads_seen, 2);
  EXPECT_EQ(result, -1);
  const std::string now = dir_.read("passwd");
  EXPECT_TRUE(now == before) << "passwd changed";
  EXPECT_EQ(now.find("\r\r\n"), std::string::npos);
}
