// The shared table of penalties: its file, its lock, its faults and its
// bound, in directories of the tests' own.
#include "platform/penalty_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

constexpr off_t kTableSize = kPenaltyTableSize;
constexpr size_t kCapacity = kPenaltyTableCapacity;

PenaltySource ipv4(uint32_t n) {
  PenaltySource s;
  s.family = 4;
  s.prefix = 32;
  s.address[0] = static_cast<uint8_t>(n >> 24);
  s.address[1] = static_cast<uint8_t>(n >> 16);
  s.address[2] = static_cast<uint8_t>(n >> 8);
  s.address[3] = static_cast<uint8_t>(n);
  return s;
}

/// Adds `add` to the penalty, one failure; worth what the penalty is.
class Add : public PenaltyChange {
 public:
  explicit Add(int64_t add) : add_(add) {}
  int64_t worth(const PenaltyRecord& r) const override { return r.penalty_ms; }
  void apply(PenaltyRecord& r) const override {
    r.penalty_ms += add_;
    r.updated_ms = 1;
    r.failures++;
  }

 private:
  int64_t add_;
};

struct stat stat_of(const std::string& path) {
  struct stat st = {};
  lstat(path.c_str(), &st);
  return st;
}

class PenaltyStoreTest : public testing::Test {
 protected:
  std::string table_dir() const { return tmp_.file("pen"); }
  std::string table_file() const { return tmp_.file("pen/penalties"); }
  /// Makes the table with one record, of 192.0.2.1.
  void make_table() {
    PenaltyTable t(table_dir());
    ASSERT_EQ(t.update(ipv4(0xc0000201), Add(1000)), 0) << t.problem();
    ASSERT_EQ(t.problem(), "");
  }
  TempDir tmp_;
};

}  // namespace

TEST_F(PenaltyStoreTest, NoTableIsNoPenaltyAndIsNotMadeByReading) {
  PenaltyTable t(table_dir());
  PenaltyRecord r;
  EXPECT_EQ(t.find(ipv4(1), &r), 0);
  std::vector<PenaltyRecord> all;
  EXPECT_EQ(t.list(&all), 0);
  EXPECT_TRUE(all.empty());
  int removed = -1;
  EXPECT_EQ(t.remove([](const PenaltyRecord&, const void*) { return true; }, nullptr, &removed), 0);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(t.problem(), "");
  EXPECT_FALSE(tmp_.exists("pen"));
}

TEST_F(PenaltyStoreTest, TheFirstChangeMakesAPrivateTableOfFixedSize) {
  make_table();
  struct stat dir = stat_of(table_dir()), file = stat_of(table_file());
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(file.st_uid, geteuid());
  EXPECT_EQ(file.st_size, kTableSize);
  // Sparse: only the pages written take memory.
  EXPECT_LT(file.st_blocks * 512, 64 * 1024);

  PenaltyTable t(table_dir());
  PenaltyRecord r;
  ASSERT_EQ(t.find(ipv4(0xc0000201), &r), 1);
  EXPECT_EQ(r.penalty_ms, 1000);
  EXPECT_EQ(r.failures, 1u);
  EXPECT_EQ(t.find(ipv4(0xc0000202), &r), 0);
  // Records come back as they were written.
  PenaltyRecord out;
  PenaltySource v6;
  v6.family = 6;
  v6.prefix = 64;
  v6.address[0] = 0x20;
  v6.address[1] = 0x01;
  struct All : PenaltyChange {
    int64_t worth(const PenaltyRecord&) const override { return 0; }
    void apply(PenaltyRecord& r) const override {
      r.refusing = true;
      r.failures = 4000000000u;
      r.refusals = 7;
      r.penalty_ms = 600000;
      r.updated_ms = 123456789;
      r.logged_ms = 123000000;
    }
  };
  ASSERT_EQ(t.update(v6, All(), &out), 0);
  ASSERT_EQ(t.find(v6, &r), 1);
  EXPECT_TRUE(r.source == v6);
  EXPECT_TRUE(r.refusing);
  EXPECT_EQ(r.failures, 4000000000u);
  EXPECT_EQ(r.refusals, 7u);
  EXPECT_EQ(r.penalty_ms, 600000);
  EXPECT_EQ(r.updated_ms, 123456789);
  EXPECT_EQ(r.logged_ms, 123000000);
  EXPECT_EQ(stat_of(table_file()).st_size, kTableSize);
}

// Whatever is found where the table belongs, the next change makes a sound
// table, says once what it found, and never writes through what was there.
TEST_F(PenaltyStoreTest, ADamagedTableIsMadeAnewOnceAndSaysWhy) {
  struct Case {
    const char* what;
    void (*damage)(const std::string& dir, const std::string& file, const std::string& other);
    const char* problem;  // in the problem's text
    bool root_only;
  } cases[] = {
      {"truncated",
       [](const std::string&, const std::string& f, const std::string&) {
         ASSERT_EQ(truncate(f.c_str(), 100), 0);
       },
       "is truncated (100 bytes); made anew", false},
      {"empty",
       [](const std::string&, const std::string& f, const std::string&) {
         ASSERT_EQ(truncate(f.c_str(), 0), 0);
       },
       "is truncated (0 bytes); made anew", false},
      {"oversized",
       [](const std::string&, const std::string& f, const std::string&) {
         ASSERT_EQ(truncate(f.c_str(), kTableSize + 1), 0);
       },
       "is oversized (524801 bytes); made anew", false},
      {"a corrupt header",
       [](const std::string&, const std::string& f, const std::string&) {
         int fd = open(f.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "garbage!", 8, 0), 8);
         close(fd);
       },
       "has no valid header; made anew", false},
      {"readable by others",
       [](const std::string&, const std::string& f, const std::string&) {
         ASSERT_EQ(chmod(f.c_str(), 0644), 0);
       },
       "has mode 0644; made anew", false},
      {"a symbolic link",
       [](const std::string&, const std::string& f, const std::string& o) {
         ASSERT_EQ(unlink(f.c_str()), 0);
         ASSERT_EQ(symlink(o.c_str(), f.c_str()), 0);
       },
       "is a symbolic link; made anew", false},
      {"a second link",
       [](const std::string&, const std::string& f, const std::string& o) {
         ASSERT_EQ(unlink(o.c_str()), 0);
         ASSERT_EQ(link(f.c_str(), o.c_str()), 0);
       },
       "has 2 links; made anew", false},
      {"a pipe",
       [](const std::string&, const std::string& f, const std::string&) {
         ASSERT_EQ(unlink(f.c_str()), 0);
         ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
       },
       "is not a regular file; made anew", false},
      {"owned by another user",
       [](const std::string&, const std::string& f, const std::string&) {
         ASSERT_EQ(chown(f.c_str(), 12345, 12345), 0);
       },
       "is owned by uid 12345; made anew", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && geteuid() != 0) continue;
    TempDir tmp;
    std::string dir = tmp.file("pen"), file = tmp.file("pen/penalties"), other = tmp.file("other");
    tmp.write("other", "not the table\n");
    {
      PenaltyTable t(dir);
      ASSERT_EQ(t.update(ipv4(1), Add(1000)), 0);
    }
    c.damage(dir, file, other);
    PenaltyTable t(dir);
    ASSERT_EQ(t.update(ipv4(2), Add(1000)), 0);
    EXPECT_NE(t.problem().find(file + " " + c.problem), std::string::npos) << t.problem();
    struct stat st = stat_of(file);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_size, kTableSize);
    EXPECT_FALSE(tmp.exists("pen/penalties.new"));
    if (!strcmp(c.what, "a symbolic link")) {
      EXPECT_EQ(tmp.read("other"), "not the table\n");
    }
    // Made anew: what it held is gone, what was written since is there,
    // and the fault is told once.
    PenaltyTable again(dir);
    PenaltyRecord r;
    EXPECT_EQ(again.find(ipv4(1), &r), 0);
    EXPECT_EQ(again.find(ipv4(2), &r), 1);
    EXPECT_EQ(again.problem(), "");
  }
}

TEST_F(PenaltyStoreTest, AReaderMendsADamagedTableToo) {
  make_table();
  ASSERT_EQ(truncate(table_file().c_str(), 7), 0);
  PenaltyTable t(table_dir());
  PenaltyRecord r;
  EXPECT_EQ(t.find(ipv4(0xc0000201), &r), 0);
  EXPECT_NE(t.problem().find("is truncated (7 bytes); made anew"), std::string::npos)
      << t.problem();
  EXPECT_EQ(stat_of(table_file()).st_size, kTableSize);
}

TEST_F(PenaltyStoreTest, RecordsThisProgramNeverWritesAreTakenAsFree) {
  make_table();
  // Every record of every bucket made nonsense.
  std::vector<unsigned char> junk(kTableSize - 512, 0xff);
  int fd = open(table_file().c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 512), static_cast<ssize_t>(junk.size()));
  close(fd);
  PenaltyTable t(table_dir());
  PenaltyRecord r;
  EXPECT_EQ(t.find(ipv4(0xc0000201), &r), 0);
  std::vector<PenaltyRecord> all;
  ASSERT_EQ(t.list(&all), 0);
  EXPECT_TRUE(all.empty());
  ASSERT_EQ(t.update(ipv4(5), Add(1000)), 0);
  EXPECT_NE(t.problem().find("held a record this program never writes; dropped"), std::string::npos)
      << t.problem();
  EXPECT_EQ(t.find(ipv4(5), &r), 1);
  EXPECT_EQ(r.failures, 1u);
}

TEST_F(PenaltyStoreTest, TheDirectoryMustBeOurs) {
  // A symbolic link where the directory belongs is replaced by a directory;
  // what it pointed to is not touched.
  mkdir(tmp_.file("elsewhere").c_str(), 0755);
  ASSERT_EQ(symlink(tmp_.file("elsewhere").c_str(), table_dir().c_str()), 0);
  {
    PenaltyTable t(table_dir());
    ASSERT_EQ(t.update(ipv4(1), Add(1)), 0) << t.problem();
    EXPECT_NE(t.problem().find("was no directory; made anew"), std::string::npos) << t.problem();
    EXPECT_TRUE(S_ISDIR(stat_of(table_dir()).st_mode));
    EXPECT_FALSE(tmp_.exists("elsewhere/penalties"));
  }
  // Others may not look in.
  ASSERT_EQ(chmod(table_dir().c_str(), 0755), 0);
  {
    PenaltyTable t(table_dir());
    PenaltyRecord r;
    EXPECT_EQ(t.find(ipv4(1), &r), 1);
    EXPECT_NE(t.problem().find("had mode 0755; made 0700"), std::string::npos) << t.problem();
    EXPECT_EQ(stat_of(table_dir()).st_mode & 07777, 0700u);
  }
  // One that another user owns is not used: that user could swap the table.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(table_dir().c_str(), 12345, 12345), 0);
    PenaltyTable t(table_dir());
    PenaltyRecord r;
    EXPECT_EQ(t.find(ipv4(1), &r), -1);
    EXPECT_EQ(t.update(ipv4(1), Add(1)), -1);
    EXPECT_NE(t.problem().find("is owned by uid 12345; not used"), std::string::npos)
        << t.problem();
  }
}

namespace {

std::string g_dir;  // for the bodies run in a child, which take no arguments

/// A file system of `options` mounted on g_dir, in the child's own mount
/// namespace (run_in_child gives one as root).
bool mount_here(const char* options) {
  return mount("tmpfs", g_dir.c_str(), "tmpfs", 0, options) == 0;
}

}  // namespace

TEST_F(PenaltyStoreTest, AReadOnlyRunKeepsWhatItHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  g_dir = tmp_.file("run");
  mkdir(g_dir.c_str(), 0755);
  RunResult r = run_in_child(
      [] {
        if (!mount_here("size=1m")) return 10;
        PenaltyTable t(g_dir + "/telnet-login");
        if (t.update(ipv4(1), Add(1000)) != 0) return 11;
        if (mount(nullptr, g_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m") != 0) {
          return 12;
        }
        PenaltyTable ro(g_dir + "/telnet-login");
        PenaltyRecord rec;
        if (ro.find(ipv4(1), &rec) != 1 || rec.penalty_ms != 1000) return 13;  // still read
        if (ro.find(ipv4(2), &rec) != 0 || !ro.problem().empty()) return 14;
        if (ro.update(ipv4(2), Add(1)) != -1) return 15;  // but not written
        if (ro.problem().find("Read-only file system") == std::string::npos) return 16;
        // And a read-only /run without a table is no penalty at all.
        PenaltyTable none(g_dir + "/other");
        if (none.find(ipv4(1), &rec) != 0 || none.update(ipv4(1), Add(1)) != -1) return 17;
        if (none.problem().find("cannot be made: Read-only file system") == std::string::npos) {
          return 18;
        }
        return 0;
      },
      "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(PenaltyStoreTest, AFullRunKeepsWhatItHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  g_dir = tmp_.file("run");
  mkdir(g_dir.c_str(), 0755);
  RunResult r = run_in_child(
      [] {
        if (!mount_here("size=64k")) return 10;
        PenaltyTable t(g_dir + "/telnet-login");
        if (t.update(ipv4(1), Add(1000)) != 0) return 11;
        // Fill the rest of the file system.
        int fd = open((g_dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        static char block[4096];
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
        PenaltyRecord rec;
        if (t.find(ipv4(1), &rec) != 1) return 12;
        // A source whose bucket lies on a page not yet taken cannot be
        // written: one of many fails, without harm to the rest.
        int failed = 0;
        for (uint32_t n = 2; n < 200; n++) failed += t.update(ipv4(n), Add(1)) != 0;
        if (failed == 0) return 13;
        if (t.problem().find("No space left on device") == std::string::npos) return 14;
        if (t.find(ipv4(1), &rec) != 1 || rec.penalty_ms != 1000) return 15;
        // A table cannot be made at all on a full file system.
        PenaltyTable other(g_dir + "/other");
        if (other.update(ipv4(1), Add(1)) != -1) return 16;
        return 0;
      },
      "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Copies of the program change one source's record at once: none of their
// counts is lost.
TEST_F(PenaltyStoreTest, FiftyAtOnceLoseNoCount) {
  make_table();
  constexpr int kProcesses = 50, kEach = 20;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PenaltyTable t(table_dir());
      int failed = 0;
      for (int n = 0; n < kEach; n++) failed += t.update(ipv4(7), Add(1)) != 0;
      _exit(failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  PenaltyTable t(table_dir());
  PenaltyRecord r;
  ASSERT_EQ(t.find(ipv4(7), &r), 1);
  EXPECT_EQ(r.failures, static_cast<uint32_t>(kProcesses * kEach));
  EXPECT_EQ(r.penalty_ms, kProcesses * kEach);
}

// A flood of new sources fills the table; it neither grows nor loses the
// source with the largest penalty, whichever its bucket.
TEST_F(PenaltyStoreTest, AFloodOfSourcesDoesNotEvictAnActiveOne) {
  PenaltyTable t(table_dir());
  const PenaltySource attacker = ipv4(0x0a000001);
  ASSERT_EQ(t.update(attacker, Add(600000)), 0);
  for (uint32_t n = 0; n < 12000; n++) {
    ASSERT_EQ(t.update(ipv4(0xc6120000 + n), Add(15000)), 0) << n << t.problem();
  }
  PenaltyRecord r;
  ASSERT_EQ(t.find(attacker, &r), 1);
  EXPECT_EQ(r.penalty_ms, 600000);
  std::vector<PenaltyRecord> all;
  ASSERT_EQ(t.list(&all), 0);
  EXPECT_LE(all.size(), kCapacity);
  EXPECT_GT(all.size(), kCapacity * 9 / 10) << "the buckets are not evenly used";
  EXPECT_EQ(stat_of(table_file()).st_size, kTableSize);
  EXPECT_EQ(t.problem(), "");
}

/// Adds like Add, and keeps every record of a penalty of `kept_from` or more.
class AddKeeping : public Add {
 public:
  AddKeeping(int64_t add, int64_t kept_from) : Add(add), kept_from_(kept_from) {}
  bool keeps(const PenaltyRecord& r) const override { return r.penalty_ms >= kept_from_; }

 private:
  int64_t kept_from_;
};

// A record the change keeps is never pushed out, though it is worth less
// than the new source: a bucket of them takes no new source, and the
// others take theirs under one lock.
TEST_F(PenaltyStoreTest, RecordsTheChangeKeepsAreNeverPushedOut) {
  PenaltyTable t(table_dir());
  const PenaltySource kept = ipv4(0x0a000001);
  ASSERT_EQ(t.update(kept, Add(100)), 0);
  for (uint32_t n = 0; n < 12000; n++) {
    ASSERT_EQ(t.update(ipv4(0xc6120000 + n), AddKeeping(500, 100)), 0) << n << t.problem();
  }
  PenaltyRecord r;
  ASSERT_EQ(t.find(kept, &r), 1);
  EXPECT_EQ(r.penalty_ms, 100);
  std::vector<PenaltyRecord> all;
  ASSERT_EQ(t.list(&all), 0);
  EXPECT_LE(all.size(), kCapacity);
  // Several sources in one call: each changed as if alone.
  const PenaltySource two[] = {kept, ipv4(0x0b000001)};
  const Add a(1), b(2);
  const PenaltyChange* changes[] = {&a, &b};
  PenaltyRecord out[2];
  ASSERT_EQ(t.update_each(two, changes, 2, out), 0);
  EXPECT_EQ(out[0].penalty_ms, 101);
  EXPECT_EQ(out[1].penalty_ms, 2);
  PenaltyRecord found[2];
  bool in_table[2];
  ASSERT_EQ(t.find_each(two, 2, found, in_table), 0);
  EXPECT_TRUE(in_table[0]);
  EXPECT_EQ(found[0].penalty_ms, 101);
}

TEST_F(PenaltyStoreTest, RemoveTakesTheMatchingRecords) {
  PenaltyTable t(table_dir());
  for (uint32_t n = 1; n <= 5; n++) ASSERT_EQ(t.update(ipv4(n), Add(1)), 0);
  int removed = 0;
  ASSERT_EQ(
      t.remove([](const PenaltyRecord& r, const void*) { return r.source.address[3] % 2 == 1; },
               nullptr, &removed),
      0);
  EXPECT_EQ(removed, 3);
  std::vector<PenaltyRecord> all;
  ASSERT_EQ(t.list(&all), 0);
  EXPECT_EQ(all.size(), 2u);
  PenaltyRecord r;
  EXPECT_EQ(t.find(ipv4(2), &r), 1);
  EXPECT_EQ(t.find(ipv4(3), &r), 0);
}
