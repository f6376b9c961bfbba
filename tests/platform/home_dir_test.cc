/*
 * Runs path_kind and create_home on real files in a temporary directory. The create_home test is
 * one sequence: later steps reuse the directories and the two result strings of earlier ones.
 */
#include "platform/home_dir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/harness.h"

TEST(PathKindTest, NamesWhatIsThere) {
  TempDir dir;
  dir.write("file", "");
  dir.write("program", "");
  chmod(dir.file("program").c_str(), 0700);
  // The target is relative to the link's own directory, and path_kind must report the kind of the
  // target, not of the link.
  ASSERT_EQ(symlink("program", dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
  EXPECT_EQ(path_kind(dir.path().c_str()), PathKind::kDirectory);
  EXPECT_EQ(path_kind(dir.file("file").c_str()), PathKind::kFile);
  EXPECT_EQ(path_kind(dir.file("program").c_str()), PathKind::kExecutable);
  EXPECT_EQ(path_kind(dir.file("link").c_str()), PathKind::kExecutable);
  EXPECT_EQ(path_kind(dir.file("dangling").c_str()), PathKind::kMissing);
  EXPECT_EQ(path_kind(dir.file("missing").c_str()), PathKind::kMissing);
  // Looking below a plain file fails with ENOTDIR, not ENOENT, and must still count as missing.
  EXPECT_EQ(path_kind(dir.file("file/below").c_str()), PathKind::kMissing);
  EXPECT_EQ(path_kind("/dev/null"), PathKind::kOther);
}

TEST(CreateHomeTest, NamesTheTopmostDirectoryMadeSoThatAllCanBeUndone) {
  TempDir dir;
  std::string created, failed;
  // The trailing slash is deliberate: failed must later name this home without it.
  const std::string home = dir.file("a/b/home/");
  ASSERT_EQ(create_home(home.c_str(), getuid(), getgid(), nullptr, &created, &failed), 0);
  EXPECT_EQ(created, dir.file("a"));
  struct stat st;
  ASSERT_EQ(stat(dir.file("a/b/home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A home that is there already: nothing done.
  errno = 0;
  EXPECT_EQ(create_home(home.c_str(), getuid(), getgid(), nullptr, &created, &failed), -1);
  EXPECT_EQ(errno, EEXIST);
  // The first call left a path in created, so a failing call has to clear it.
  EXPECT_EQ(created, "");
  EXPECT_EQ(failed, dir.file("a/b/home"));

  // Only the home itself is new.
  ASSERT_EQ(
      create_home(dir.file("a/b/other").c_str(), getuid(), getgid(), nullptr, &created, &failed),
      0);
  EXPECT_EQ(created, dir.file("a/b/other"));

  ASSERT_EQ(remove_tree(dir.file("a").c_str()), 0);
  EXPECT_FALSE(dir.exists("a"));

  // A file where a directory must go.
  dir.write("file", "");
  EXPECT_EQ(
      create_home(dir.file("file/x/home").c_str(), getuid(), getgid(), nullptr, &created, &failed),
      -1);
  EXPECT_EQ(errno, ENOTDIR);
  // failed names the component that blocks the way, not the whole home path.
  EXPECT_EQ(failed, dir.file("file"));
  EXPECT_EQ(created, "");
}
