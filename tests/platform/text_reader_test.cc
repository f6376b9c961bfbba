#include "platform/text_reader.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "tests/support/harness.h"

using namespace std::string_literals;

namespace {

/// Every piece read_piece gives until input ends.
std::vector<std::string> pieces(TextReader& r, int size) {
  std::vector<std::string> out;
  std::vector<char> buf(static_cast<size_t>(size));
  int n;
  while ((n = r.read_piece(buf.data(), size)) > 0) {
    EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    out.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(n, 0);
  return out;
}

void no_op(int) {}

/// Delivers SIGALRM after `ms`, with a handler that does not restart reads.
class Alarm {
 public:
  explicit Alarm(int ms) {
    struct sigaction sa = {};
    sa.sa_handler = no_op;
    sigaction(SIGALRM, &sa, &old_);
    itimerval t = {{0, 0}, {ms / 1000, (ms % 1000) * 1000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~Alarm() {
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_;
};

}  // namespace

TEST(TextReader, PiecesUnderTheTextRules) {
  struct Case {
    std::string input;
    bool file;  // a file drops a final Ctrl-Z; standard input does not
    int size;
    std::vector<std::string> want;
  } cases[] = {
      {"ab\ncd\n", false, 256, {"ab\n", "cd\n"}},
      {"ab\r\ncd\r\n", false, 256, {"ab\n", "cd\n"}},
      {"a\rb\n", false, 256, {"a\rb\n"}},  // a lone CR is text
      {"ab\r", false, 256, {"ab\r"}},      // even as the last byte
      {"a\r\r\n", false, 256, {"a\r\n"}},
      {"no end", false, 256, {"no end"}},
      {"\n\n", false, 256, {"\n", "\n"}},
      {"", false, 256, {}},
      // Pieces of size - 1 characters; a CR LF cut by the limit is still one
      // line feed.
      {"abcdefg\n", false, 4, {"abc", "def", "g\n"}},
      {"abc\r\nd", false, 4, {"abc", "\n", "d"}},
      // Ctrl-Z: only a file's last byte is dropped.
      {"ab\n\x1a", true, 256, {"ab\n"}},
      {"ab\n\x1a", false, 256, {"ab\n", "\x1a"}},
      {"a\x1a\x1a", true, 256, {"a\x1a"}},
      {"a\x1a"s + "b\n", true, 256, {"a\x1a"s + "b\n"}},
      {"\x1a", true, 256, {}},
      // A NUL is stored like any byte (the caller sees a shorter text).
      {"a\0b\n"s, false, 256, {"a\0b\n"s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    Pipe p;
    p.put(c.input);
    p.close_write();
    TextReader r(p.fd[0], c.file);
    EXPECT_EQ(pieces(r, c.size), c.want);
    EXPECT_TRUE(r.ended());
  }
}

TEST(TextReader, LinesLongerThanItsBuffer) {
  // 10000 bytes: the reader refills its 4096-byte buffer twice, and a CR LF
  // that straddles a refill is still one line feed.
  std::string line(4095, 'x');
  std::string input = line + "\r\n" + std::string(5000, 'y') + "\n" + "z";
  Pipe p;
  std::thread writer([&] {
    p.put(input);
    p.close_write();
  });
  TextReader r(p.fd[0], false);
  std::vector<std::string> got = pieces(r, 8192);
  writer.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], line + "\n");
  EXPECT_EQ(got[1], std::string(5000, 'y') + "\n");
  EXPECT_EQ(got[2], "z");
}

TEST(TextReader, CrLfSplitAcrossTwoWrites) {
  Pipe p;
  p.put("ab\r");
  std::thread writer([&] {
    usleep(50 * 1000);
    p.put("\ncd\n");
    p.close_write();
  });
  TextReader r(p.fd[0], false);
  std::vector<std::string> got = pieces(r, 256);
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"ab\n", "cd\n"}));
}

TEST(TextReader, EndStaysEnded) {
  Pipe p;
  p.put("a");
  p.close_write();
  TextReader r(p.fd[0], false);
  EXPECT_EQ(r.get_byte(), 'a');
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(r.get_byte(), TextReader::kEnd);
    EXPECT_EQ(r.get_byte_within(1000), TextReader::kEnd);
    EXPECT_EQ(r.get_text(), TextReader::kEnd);
  }
  EXPECT_TRUE(r.ended());
  char buf[8];
  EXPECT_EQ(r.read_piece(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST(TextReader, WaitWithTimeout) {
  Pipe p;
  TextReader r(p.fd[0], false);
  EXPECT_EQ(r.get_byte_within(20), TextReader::kTimeout);
  EXPECT_FALSE(r.ended());
  p.put("\xff");
  EXPECT_EQ(r.get_byte_within(20), 0xff);  // bytes come back unsigned
  EXPECT_EQ(r.get_byte_within(0), TextReader::kTimeout);
}

TEST(TextReader, SignalBreaksOffTheWaitButNotTheInput) {
  Pipe p;
  TextReader r(p.fd[0], false);
  {
    Alarm alarm(30);
    char buf[16];
    EXPECT_EQ(r.read_piece(buf, sizeof buf), -1);
  }
  {
    Alarm alarm(30);
    EXPECT_EQ(r.get_byte_within(5000), TextReader::kFailed);
  }
  EXPECT_FALSE(r.ended());
  p.put("ok\n");
  char buf[16];
  EXPECT_EQ(r.read_piece(buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "ok\n");
}

TEST(TextReader, HungUpTerminalIsTheEnd) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  TextReader r(slave, false);
  close(master);
  EXPECT_EQ(r.get_byte(), TextReader::kEnd);
  EXPECT_EQ(r.get_byte_within(1000), TextReader::kEnd);
  EXPECT_TRUE(r.ended());
  close(slave);
}

TEST(TextReader, TakenBytesAreWipedFromTheBuffer) {
  // What a password's keys leave behind in the reader: the reader is
  // inspected through its own storage once the bytes are taken.
  Pipe p;
  p.put("secret");
  alignas(TextReader) unsigned char storage[sizeof(TextReader)];
  TextReader* r = new (storage) TextReader(p.fd[0], false);
  for (int i = 0; i < 6; i++) r->get_byte();
  std::string raw(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(raw.find("secret"), std::string::npos);
  EXPECT_EQ(raw.find("cret"), std::string::npos);
  r->~TextReader();
}

TEST(TextReader, AFailedLookAheadFailsTheRead) {
  // After a CR the reader looks at the next byte for a LF, after a file's
  // Ctrl-Z for the end: a read that fails there is a failure of the read,
  // not "no LF" or "not the end".
  struct Case {
    const char* what;
    bool file;
    std::vector<ReadStep> script;
  } cases[] = {
      {"file, after a CR", true, {{"ab\r"}, {"", EIO}, {"\ncd\n"}}},
      {"file, after a Ctrl-Z", true, {{"ab\x1a"}, {"", EIO}, {"c\n"}}},
      {"pipe, after a CR", false, {{"ab\r"}, {"", EINTR}, {"\ncd\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    play_reads(c.script);
    Pipe p;  // a descriptor to poll, always readable; the script gives the bytes
    p.put("x");
    TextReader r(p.fd[0], c.file, scripted_read);
    char buf[64];
    EXPECT_EQ(r.read_piece(buf, sizeof buf), -1);
  }
}

TEST(TextReader, TheByteBeforeAFailedLookAheadIsReadAgain) {
  // A signal broke the look-ahead off: the CR is still there, and with the
  // LF that follows it is one line feed.
  play_reads({{"ab\r"}, {"", EINTR}, {"\ncd\n"}});
  Pipe p;
  p.put("x");  // always readable: each wait goes on to the scripted read
  TextReader r(p.fd[0], false, scripted_read);
  char buf[64];
  EXPECT_EQ(r.read_piece(buf, sizeof buf), -1);
  EXPECT_EQ(pieces(r, 64), (std::vector<std::string>{"\n", "cd\n"}));
}

TEST(TextReader, NoWaitGoesPastTheDeadline) {
  Pipe p;
  TextReader r(p.fd[0], false);
  r.set_deadline(monotonic_ms() + 30);
  EXPECT_EQ(r.get_byte(), TextReader::kTimeout);
  EXPECT_EQ(r.get_byte_within(5000), TextReader::kTimeout);
  char buf[16];
  EXPECT_EQ(r.read_piece(buf, sizeof buf), TextReader::kTimeout);
  EXPECT_FALSE(r.ended());
  // Past it, what is buffered is still given, and nothing more is read.
  p.put("ab");
  r.set_deadline(0);
  EXPECT_EQ(r.get_byte(), 'a');
  r.set_deadline(monotonic_ms() - 1);
  EXPECT_EQ(r.get_byte(), 'b');
  p.put("c");
  EXPECT_EQ(r.get_byte(), TextReader::kTimeout);
  r.set_deadline(0);
  EXPECT_EQ(r.get_byte(), 'c');
}

TEST(TextReader, TheRestOfAnEnterIsDroppedWhenItComes) {
  // After a CR that ended a line, one LF or NUL is dropped by the next
  // read that takes a byte, raw or text, whenever the byte arrives.
  struct Case {
    std::string input;
    std::string want;  // the bytes the reads give
  } cases[] = {
      {"\nab", "ab"}, {"\0ab"s, "ab"},  {"\n\nab", "\nab"},   {"\0\0ab"s, "\0ab"s},
      {"ab", "ab"},   {"\rab", "\rab"}, {"\n\0ab"s, "\0ab"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    for (bool text : {false, true}) {
      Pipe p;
      p.put(c.input);
      p.close_write();
      TextReader r(p.fd[0], false);
      r.drop_rest_of_enter();
      std::string got;
      for (int ch; (ch = text ? r.get_text() : r.get_byte()) >= 0;) got += static_cast<char>(ch);
      // Text rules turn no pair here into anything else: a lone CR stays.
      EXPECT_EQ(got, c.want) << (text ? "get_text" : "get_byte");
    }
  }
  // Late: the LF comes after the reader has looked and found nothing.
  Pipe p;
  TextReader r(p.fd[0], false);
  r.drop_rest_of_enter();
  EXPECT_EQ(r.get_byte_within(10), TextReader::kTimeout);
  p.put("\nx");
  EXPECT_EQ(r.get_byte(), 'x');
}

TEST(TextReader, DiscardedBytesAreWiped) {
  Pipe p;
  p.put("secret");
  alignas(TextReader) unsigned char storage[sizeof(TextReader)] = {};
  TextReader* r = new (storage) TextReader(p.fd[0], false);
  EXPECT_EQ(r->get_byte(), 's');
  r->discard_buffered();
  std::string raw(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(raw.find("ecret"), std::string::npos);
  EXPECT_EQ(r->get_byte_within(0), TextReader::kTimeout);  // nothing left to read
  r->~TextReader();
}
