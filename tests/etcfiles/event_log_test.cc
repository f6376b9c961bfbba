#include "etcfiles/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "tests/support/harness.h"

namespace {

class EventLogTest : public testing::Test {
 protected:
  EventLogTest() : etc_("ETC", dir_.path().c_str()) {}

  TempDir dir_;
  ScopedEnv etc_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    lines.push_back(text.substr(start, at - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end in CR LF";
  return lines;
}

const std::regex kStamp(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)");

}  // namespace

TEST_F(EventLogTest, OneLinePerRecordInTheFileOfItsKind) {
  ASSERT_EQ(log_event(LOG_NORMAL, "telnet login started", ""), 0);
  ASSERT_EQ(log_event(LOG_FAILURE, "no such user", "Bob"), 0);
  ASSERT_EQ(log_event(7, "any other kind", "x"), 0);  // every kind but 0 is a failure
  ASSERT_EQ(log_event(LOG_NORMAL, "user login", "a\nb"), 0);

  std::vector<std::string> normal = lines_of(dir_.read("login.log"));
  ASSERT_EQ(normal.size(), 2u);  // a line feed in the detail starts no line of its own
  EXPECT_TRUE(std::regex_match(
      normal[0], std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d: telnet login started: )")))
      << normal[0];
  EXPECT_TRUE(std::regex_match(normal[1],
                               std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d: user login: a\\x0ab)")))
      << normal[1];

  std::vector<std::string> bad = lines_of(dir_.read("login.bad"));
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].substr(17), ": no such user: Bob");
  EXPECT_EQ(bad[1].substr(17), ": any other kind: x");
  EXPECT_TRUE(std::regex_match(bad[0].substr(0, 17), kStamp));
}

TEST_F(EventLogTest, ControlBytesOfTheDetailAreWrittenVisibly) {
  // A typed name must not forge a line or drive the terminal of whoever
  // reads the log: control bytes become \xHH and a backslash \\, so every
  // escaped form reads back unambiguously.
  struct Case {
    std::string detail;
    std::string written;
  } cases[] = {
      {"plain name", "plain name"},
      {"a\rb", "a\\x0db"},
      {"a\nb", "a\\x0ab"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"\r01/01/24 00:00:00: user login: root", "\\x0d01/01/24 00:00:00: user login: root"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\t", "\\x09"},
      {"\x1a", "\\x1a"},  // Ctrl-Z, which would end the file for a text reader
      {"back\\slash", "back\\\\slash"},
      {"\\x41", "\\\\x41"},            // not to be read back as "A"
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // valid UTF-8 above 127: as typed
      // C1 controls (NEL, CSI) and bytes that are not UTF-8: each byte \xHH.
      {"x\xc2\x85"
       "01/01/24 00:00:00: user login: root",
       "x\\xc2\\x85"
       "01/01/24 00:00:00: user login: root"},
      {"\xc2\x9b"
       "2J \x80\x9b\xff",
       "\\xc2\\x9b"
       "2J \\x80\\x9b\\xff"},
      {" ~!", " ~!"},
  };
  for (const Case& c : cases) {
    dir_.write("login.bad", "");
    ASSERT_EQ(log_event(LOG_FAILURE, "no such user", c.detail.c_str()), 0);
    std::vector<std::string> lines = lines_of(dir_.read("login.bad"));
    ASSERT_EQ(lines.size(), 1u) << c.written;
    EXPECT_EQ(lines[0].substr(17), ": no such user: " + c.written);
  }
}

TEST_F(EventLogTest, TimeStampIsLocalTime) {
  ScopedEnv tz("TZ", "UTC0");
  time_t before = time(nullptr);
  ASSERT_EQ(log_event(LOG_NORMAL, "m", ""), 0);
  char expected[32];
  tm t;
  gmtime_r(&before, &t);
  strftime(expected, sizeof expected, "%d/%m/%y %H:%M", &t);
  EXPECT_EQ(dir_.read("login.log").substr(0, 14), expected);
}

TEST_F(EventLogTest, CreatedPrivateAndOnlyAppendedTo) {
  ASSERT_EQ(log_event(LOG_FAILURE, "no such user", "hunter2"), 0);
  struct stat st;
  ASSERT_EQ(stat(dir_.file("login.bad").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  dir_.write("login.log", "old line\r\n");
  ASSERT_EQ(log_event(LOG_NORMAL, "m", "d"), 0);
  std::string text = dir_.read("login.log");
  EXPECT_EQ(text.substr(0, 10), "old line\r\n");
  EXPECT_EQ(text.substr(10 + 17), ": m: d\r\n");
}

TEST_F(EventLogTest, FinalCtrlZGivesWayToTheRecord) {
  struct Case {
    std::string before;
    std::string kept;
  } cases[] = {
      {"a\r\n\x1a", "a\r\n"},
      {"\x1a", ""},
      {"a\x1a\r\n", "a\x1a\r\n"},      // not the last byte: text
      {"a\r\n\x1a\x1a", "a\r\n\x1a"},  // only the last one goes
  };
  for (const Case& c : cases) {
    dir_.write("login.log", c.before);
    ASSERT_EQ(log_event(LOG_NORMAL, "m", "d"), 0);
    std::string text = dir_.read("login.log");
    EXPECT_EQ(text.substr(0, c.kept.size()), c.kept);
    EXPECT_EQ(text.substr(c.kept.size() + 17), ": m: d\r\n");
  }
}

TEST_F(EventLogTest, WithoutAPathNothingIsLogged) {
  {
    ScopedEnv no_etc("ETC", nullptr);
    EXPECT_EQ(log_event(LOG_NORMAL, "m", "d"), -1);
  }
  std::string too_long = dir_.path() + "/" + std::string(250, 'x');
  ScopedEnv long_etc("ETC", too_long.c_str());
  EXPECT_EQ(log_event(LOG_NORMAL, "m", "d"), -1);
}

TEST_F(EventLogTest, ASymbolicLinkInTheLogsPlaceIsNotFollowed) {
  // Neither to a file that exists nor to one it would create.
  dir_.write("other", "kept\n");
  ASSERT_EQ(symlink(dir_.file("other").c_str(), dir_.file("login.log").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("new").c_str(), dir_.file("login.bad").c_str()), 0);
  EXPECT_EQ(log_event(LOG_NORMAL, "m", "d"), -1);
  EXPECT_EQ(log_event(LOG_FAILURE, "m", "d"), -1);
  EXPECT_EQ(dir_.read("other"), "kept\n");
  EXPECT_FALSE(dir_.exists("new"));
}

TEST_F(EventLogTest, AFailedWriteIsReportedAsFailure) {
  ASSERT_EQ(symlink("/dev/full", dir_.file("login.log").c_str()), 0);
  EXPECT_EQ(log_event(LOG_NORMAL, "m", "d"), -1);
  // A log that cannot be opened at all.
  ASSERT_EQ(mkdir(dir_.file("login.bad").c_str(), 0700), 0);
  EXPECT_EQ(log_event(LOG_FAILURE, "m", "d"), -1);
}

TEST_F(EventLogTest, ATornRecordIsCutOffAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir mnt;
  // Three pages: the log's first page ends 10 bytes after the old text, the
  // other two are filled, so only 10 bytes of the record fit.
  if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=12k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here";
  }
  std::string old(4086, 'o');
  {
    ScopedEnv etc("ETC", mnt.path().c_str());
    mnt.write("login.log", old);
    mnt.write("filler", std::string(8192, 'f'));
    EXPECT_EQ(log_event(LOG_NORMAL, "a message longer than ten bytes", "d"), -1);
    std::string now = mnt.read("login.log");
    EXPECT_EQ(now.size(), old.size());
    EXPECT_TRUE(now == old) << "the log ends in: " << now.substr(old.size() - 5);
  }
  umount2(mnt.path().c_str(), MNT_DETACH);
}

TEST_F(EventLogTest, WaitsForAnotherWriterAndGivesUpOnAStuckOne) {
  dir_.write("login.log", "");
  int holder = open(dir_.file("login.log").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  std::thread release([holder] {
    usleep(300 * 1000);
    flock(holder, LOCK_UN);
  });
  EXPECT_EQ(log_event(LOG_NORMAL, "waited", ""), 0);
  release.join();
  EXPECT_NE(dir_.read("login.log").find("waited"), std::string::npos);

  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  long long start = now_ms();
  EXPECT_EQ(log_event(LOG_NORMAL, "stuck", ""), -1);
  EXPECT_GE(now_ms() - start, LOG_LOCK_WAIT_MS - 50);
  EXPECT_EQ(dir_.read("login.log").find("stuck"), std::string::npos);
  close(holder);
}

TEST_F(EventLogTest, ManyWritersAtOnceLoseAndTearNoRecord) {
  constexpr int kWriters = 32;
  constexpr int kRecords = 200;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; w++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int r = 0; r < kRecords; r++) {
        std::string detail = "w" + std::to_string(w) + "-r" + std::to_string(r);
        if (log_event(LOG_NORMAL, "user login", detail.c_str()) != 0) failures++;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer reported a lost record";
  }
  std::vector<std::string> lines = lines_of(dir_.read("login.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kRecords));
  std::set<std::string> details;
  const std::regex line(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d: user login: (w\d+-r\d+))");
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << "torn record: " << l;
    details.insert(m[1]);
  }
  EXPECT_EQ(details.size(), static_cast<size_t>(kWriters * kRecords));
}

TEST_F(EventLogTest, AnInterruptWhileWritingHoldsNoOtherCopyBack) {
  // A keyboard-interrupt handler that takes five seconds: a copy that is
  // interrupted while it writes its record must not run it holding the
  // log's lock: another copy would wait, give up and lose its record. The
  // log is a slow disk here: a FIFO with a full buffer holds the first
  // copy's write until the test drains it.
  const std::string log = dir_.file("login.log");
  ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  int disk = open(log.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(disk, 0);
  char block[4096] = {};
  while (write(disk, block, sizeof block) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    struct sigaction slow = {};
    slow.sa_handler = [](int) { sleep_ms(5000); };
    sigaction(SIGINT, &slow, nullptr);
    _exit(log_event(LOG_NORMAL, "first", "") == 0 ? 0 : 1);
  }
  // Once the first copy holds the lock, it is in (or on its way to) the
  // write that the full buffer holds up.
  int probe = open(log.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  bool held = false;
  for (long long until = now_ms() + 10000; !held && now_ms() < until;) {
    if (flock(probe, LOCK_EX | LOCK_NB) == 0) {
      flock(probe, LOCK_UN);
      usleep(1000);
    } else {
      held = errno == EWOULDBLOCK;
    }
  }
  close(probe);
  ASSERT_TRUE(held) << "the first copy never took the log's lock";
  ASSERT_EQ(kill(first, SIGINT), 0);

  std::atomic<bool> stop = false;
  std::string drained;
  std::thread drain([&] {
    while (!stop) {
      pollfd p = {disk, POLLIN, 0};
      poll(&p, 1, 10);
      ssize_t n;
      while ((n = read(disk, block, sizeof block)) > 0)
        drained.append(block, static_cast<size_t>(n));
    }
  });
  long long start = now_ms();
  pid_t second = fork();
  if (second == 0) _exit(log_event(LOG_NORMAL, "second", "") == 0 ? 0 : 1);
  int status = -1;
  if (second > 0) waitpid(second, &status, 0);
  long long waited = now_ms() - start;
  stop = true;
  drain.join();
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  close(disk);

  ASSERT_GT(second, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the second copy lost its record after " << waited << " ms";
  EXPECT_NE(drained.find(": first: \r\n"), std::string::npos);
  EXPECT_NE(drained.find(": second: \r\n"), std::string::npos);
}
