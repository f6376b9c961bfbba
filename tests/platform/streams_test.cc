#include "platform/streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "tests/support/harness.h"

namespace {

/// What is readable on `fd` within `timeout_ms`, without blocking after that.
std::string drain(int fd, int timeout_ms = 200) {
  std::string out;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, out.empty() ? timeout_ms : 50) <= 0) return out;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

/// A pseudo-terminal whose slave side has the given output flags.
struct Pty {
  explicit Pty(tcflag_t oflag) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) abort();
    termios t;
    tcgetattr(slave, &t);
    t.c_oflag = oflag;
    t.c_lflag &= ~ECHO;
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  int master, slave;
};

}  // namespace

// Every line feed reaches the other side as CR LF exactly once, whether the
// stream adds the CR itself or the terminal does.
TEST(OutStream, LineFeedArrivesAsCrLfOnce) {
  const char* text = "\nOS/2 6.01 (host)\nlogin: ";
  const std::string want = "\r\nOS/2 6.01 (host)\r\nlogin: ";
  {
    Pipe p;
    char s_buffer[4096];
    OutStream s(p.fd[1], false, s_buffer);
    s.puts(text);
    s.flush();
    EXPECT_EQ(drain(p.fd[0]), want) << "pipe";
  }
  struct Case {
    const char* what;
    tcflag_t oflag;
  } cases[] = {
      {"terminal with OPOST ONLCR", OPOST | ONLCR},
      {"terminal without ONLCR", OPOST},
      {"terminal without OPOST", ONLCR},
      {"raw terminal", 0},
  };
  for (const Case& c : cases) {
    Pty t(c.oflag);
    char s_buffer[4096];
    OutStream s(t.slave, false, s_buffer);
    s.puts(text);
    s.flush();
    EXPECT_EQ(drain(t.master), want) << c.what;
  }
}

TEST(OutStream, CrBeforeLineFeedIsNotDoubledAway) {
  // A CR the program writes itself stays; its LF still gets one CR.
  Pipe p;
  char s_buffer[4096];
  OutStream s(p.fd[1], true, s_buffer);
  s.puts("\r\n");
  EXPECT_EQ(drain(p.fd[0]), "\r\r\n");
}

TEST(OutStream, BufferingByKindOfStream) {
  // Standard output on a pipe: fully buffered, a line end does not flush.
  {
    Pipe p;
    char s_buffer[4096];
    OutStream s(p.fd[1], false, s_buffer);
    s.puts("login failed.\n\n");
    EXPECT_EQ(drain(p.fd[0], 20), "");
    s.flush();
    EXPECT_EQ(drain(p.fd[0]), "login failed.\r\n\r\n");
  }
  // Standard error: line buffered everywhere.
  {
    Pipe p;
    char s_buffer[4096];
    OutStream s(p.fd[1], true, s_buffer);
    s.puts("a\nb");
    EXPECT_EQ(drain(p.fd[0]).substr(0, 3), "a\r\n");
  }
  // Standard output on a terminal: line buffered.
  {
    Pty t(OPOST | ONLCR);
    char s_buffer[4096];
    OutStream s(t.slave, false, s_buffer);
    s.puts("a\nb");
    EXPECT_EQ(drain(t.master).substr(0, 3), "a\r\n");
  }
}

TEST(OutStream, LongTextsArriveWhole) {
  Pipe p;
  int flags = fcntl(p.fd[0], F_GETFL);
  fcntl(p.fd[0], F_SETFL, flags | O_NONBLOCK);
  char s_buffer[4096];
  OutStream s(p.fd[1], false, s_buffer);
  // More than the stream's buffer, and more than printf's small buffer.
  std::string lines;
  for (int i = 0; i < 1000; i++) lines += "0123456\n";
  s.puts(lines.c_str());
  std::string big(3000, 'q');
  s.printf("[%s]%d\n", big.c_str(), 42);
  s.flush();
  std::string want;
  for (int i = 0; i < 1000; i++) want += "0123456\r\n";
  want += "[" + big + "]42\r\n";
  EXPECT_EQ(drain(p.fd[0]), want);
}

TEST(TextFile, ReadsUnderTheFileRules) {
  TempDir dir;
  dir.write("f", "one\r\ntwo\n\x1a");
  TextFile f(dir.file("f").c_str());
  ASSERT_TRUE(f.is_open());
  char buf[256];
  EXPECT_EQ(f.read_piece(buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "one\n");
  EXPECT_EQ(f.read_piece(buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "two\n");
  EXPECT_EQ(f.read_piece(buf, sizeof buf), 0);

  TextFile missing(dir.file("none").c_str());
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(missing.read_piece(buf, sizeof buf), 0);
}

TEST(TextFile, NotHandedOnToStartedPrograms) {
  TempDir dir;
  dir.write("f", "x\n");
  int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  TextFile f(dir.file("f").c_str());
  ASSERT_TRUE(f.is_open());
  // The lowest free descriptor is the file's.
  EXPECT_EQ(fcntl(before, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(OutStream, HeldLineEndsWaitForTheFlush) {
  // A program that waits for the user holds its line ends, so that what
  // comes before a prompt leaves with it.
  Pty t(OPOST | ONLCR);
  char s_buffer[4096];
  OutStream s(t.slave, false, s_buffer);
  s.hold_lines(true);
  s.puts("\nOS/2 6.01 (host)\n");
  EXPECT_EQ(drain(t.master, 20), "");
  s.puts("login: ");
  s.flush();
  EXPECT_EQ(drain(t.master), "\r\nOS/2 6.01 (host)\r\nlogin: ");
  s.hold_lines(false);
  s.puts("a\n");
  EXPECT_EQ(drain(t.master), "a\r\n");
}

TEST(OutStream, PairedStreamsKeepTheOrderOfWriting) {
  // Two streams on one pipe: what one holds goes out before the other's
  // next text, whichever is buffered how.
  Pipe p;
  int dup_fd = dup(p.fd[1]);
  char out_buffer[4096];
  OutStream out(p.fd[1], false, out_buffer);  // fully buffered on a pipe
  char err_buffer[4096];
  OutStream err(dup_fd, true, err_buffer);  // line buffered
  out.pair_with(err);
  out.puts("login failed.\n");
  err.puts("password: ");
  err.flush();
  out.puts("[pause]");
  err.puts("\n");
  out.flush();
  EXPECT_EQ(drain(p.fd[0]), "login failed.\r\npassword: [pause]\r\n");
  close(dup_fd);
}

TEST(OutStream, PairedStreamsOnOneTerminalLeaveTogether) {
  // The name's line end held by one stream and the password prompt of the
  // other reach the terminal in order (and in one write: see the program's
  // write count on a terminal).
  Pty t(OPOST | ONLCR);
  int dup_fd = dup(t.slave);
  char out_buffer[4096];
  OutStream out(t.slave, false, out_buffer);
  char err_buffer[4096];
  OutStream err(dup_fd, true, err_buffer);
  out.pair_with(err);
  out.hold_lines(true);
  err.hold_lines(true);
  out.puts("bob\n");
  err.puts("password: ");
  EXPECT_EQ(drain(t.master, 20), "");
  err.flush();
  EXPECT_EQ(drain(t.master), "bob\r\npassword: ");
  close(dup_fd);
}
