#include "platform/keyboard.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

using namespace std::string_literals;

namespace {

constexpr int X = KeyReader::kExtended;

/// The key codes that `bytes` give, read until the closing 'z'.
std::vector<int> keys_of(const std::string& bytes) {
  Pipe p;
  p.put(bytes + "z");
  p.close_write();
  char in_buffer[4096];
  TextReader in(p.fd[0], false, in_buffer);
  KeyReader keys(in);
  std::vector<int> out;
  for (int i = 0; i < 100; i++) {
    int k = keys.read_key();
    if (k == 'z') return out;
    out.push_back(k);
  }
  ADD_FAILURE() << "no end of keys";
  return out;
}

void no_op(int) {}

}  // namespace

TEST(KeyReader, BytesToKeyCodes) {
  struct Case {
    std::string bytes;
    std::vector<int> want;
  } cases[] = {
      // Plain bytes, control and high bytes included.
      {"ab", {'a', 'b'}},
      {"\b\x7f\x15\n", {8, 127, 21, 10}},
      {"\0\xe0\xff"s, {0, 224, 255}},
      // Enter: CR alone, CR LF and CR NUL are one key each; LF is its own.
      {"\r", {13}},
      {"\r\n", {13}},
      {"\r\0"s, {13}},
      {"\r\r\n", {13, 13}},
      {"\n\r", {10, 13}},
      {"\r\nab\r\0cd"s, {13, 'a', 'b', 13, 'c', 'd'}},
      {"\r\n\n", {13, 10}},  // one LF or NUL after a CR, not more
      {"\r\0\0"s, {13, 0}},
      {"\r\n\0"s, {13, 0}},
      {"\rq", {13, 'q'}},
      // Cursor keys, as xterm sends them in both cursor modes.
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {X, 72, X, 80, X, 77, X, 75}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {X, 72, X, 80, X, 77, X, 75}},
      {"\x1b[H\x1b[F\x1bOH\x1bOF", {X, 71, X, 79, X, 71, X, 79}},
      {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~", {X, 71, X, 71, X, 79, X, 79}},
      {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {X, 73, X, 81, X, 82, X, 83}},
      // Function keys.
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {X, 59, X, 60, X, 61, X, 62}},
      {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", {X, 59, X, 60, X, 61, X, 62, X, 63}},
      {"\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {X, 64, X, 65, X, 66, X, 67, X, 68}},
      {"\x1b[23~\x1b[24~", {X, 133, X, 134}},
      {"\x1b[[A\x1b[[E", {X, 59, X, 63}},  // Linux console F1, F5
      // A modifier (Ctrl, Shift) is dropped: the key stays.
      {"\x1b[1;5A\x1b[3;2~", {X, 72, X, 83}},
      // Unknown sequences are no key at all; what follows is.
      {"\x1b[99~a", {'a'}},
      {"\x1b[Za", {'a'}},
      {"\x1b[[Za", {'a'}},
      // Escape followed by an ordinary key: both.
      {"\x1b"
       "a",
       {27, 'a'}},
      {"\x1b\r\n", {27, 13}},
      {"\x1b\x1b[A", {27, X, 72}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(keys_of(c.bytes), c.want);
  }
}

TEST(KeyReader, LoneEscapeWhileInputStaysOpen) {
  Pipe p;
  char in_buffer[4096];
  TextReader in(p.fd[0], false, in_buffer);
  KeyReader keys(in);
  p.put("\x1b");
  long long start = now_ms();
  EXPECT_EQ(keys.read_key(), 27);
  EXPECT_GE(now_ms() - start, 40);  // it waited for a sequence that never came
  p.put("[A");                      // too late to be part of the Escape
  EXPECT_EQ(keys.read_key(), '[');
  EXPECT_EQ(keys.read_key(), 'A');
  p.put("\r");
  EXPECT_EQ(keys.read_key(), 13);
  p.put("\n");  // late, but still the rest of the Enter
  p.put("\n");  // a key of its own
  EXPECT_EQ(keys.read_key(), 10);
}

TEST(KeyReader, EndOfInputIsEnterForEver) {
  struct Case {
    std::string bytes;
    std::vector<int> before_end;
  } cases[] = {
      {"", {}},      {"ab", {'a', 'b'}}, {"\r", {13}},  {"\x1b", {27}},
      {"\x1b[", {}}, {"\x1b[1", {}},     {"\x1bO", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Pipe p;
    p.put(c.bytes);
    p.close_write();
    char in_buffer[4096];
    TextReader in(p.fd[0], false, in_buffer);
    KeyReader keys(in);
    for (int k : c.before_end) EXPECT_EQ(keys.read_key(), k);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(keys.read_key(), 13) << i;
  }
}

TEST(KeyReader, SignalGivesMinusOneAndReadingGoesOn) {
  struct sigaction sa = {}, old;
  sa.sa_handler = no_op;  // no SA_RESTART, as the program installs its own
  sigaction(SIGALRM, &sa, &old);
  Pipe p;
  char in_buffer[4096];
  TextReader in(p.fd[0], false, in_buffer);
  KeyReader keys(in);
  itimerval t = {{0, 0}, {0, 30 * 1000}};
  setitimer(ITIMER_REAL, &t, nullptr);
  EXPECT_EQ(keys.read_key(), -1);
  sigaction(SIGALRM, &old, nullptr);
  p.put("k");
  EXPECT_EQ(keys.read_key(), 'k');
}

// Leftovers of one key (the byte after a CR, the byte after an Escape) are
// not lost when the reader goes: the next reader, or a line read, gets them.
TEST(KeyReader, ReadAheadSurvivesTheReader) {
  Pipe p;
  p.put(
      "\rab\x1b"
      "cd");
  p.close_write();
  char in_buffer[4096];
  TextReader in(p.fd[0], false, in_buffer);
  {
    KeyReader keys(in);
    EXPECT_EQ(keys.read_key(), 13);
  }
  {
    KeyReader keys(in);
    EXPECT_EQ(keys.read_key(), 'a');
    EXPECT_EQ(keys.read_key(), 'b');
    EXPECT_EQ(keys.read_key(), 27);
  }
  EXPECT_EQ(in.get_byte(), 'c');
}

TEST(KeyReader, TerminalModeWhileReadingAndAfter) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before;
  tcgetattr(slave, &before);
  before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  before.c_iflag |= ICRNL;
  tcsetattr(slave, TCSANOW, &before);
  tcgetattr(slave, &before);
  char in_buffer[4096];
  TextReader in(slave, false, in_buffer);
  {
    KeyReader keys(in);
    termios during;
    tcgetattr(slave, &during);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl-C must still signal";
    EXPECT_FALSE(during.c_iflag & ICRNL);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    // Keys arrive one by one, unechoed, a CR as CR.
    ASSERT_EQ(write(master, "s\r\n", 3), 3);
    EXPECT_EQ(keys.read_key(), 's');
    EXPECT_EQ(keys.read_key(), 13);
    pollfd pf = {master, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 50), 0) << "something was echoed";
  }
  termios after;
  tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  close(master);
  close(slave);
}

TEST(KeyReader, EnterIsGivenWithoutReadingPastTheCr) {
  // The descriptor is always readable here, so a look past the CR would
  // be a read: there must be none until the next key is asked for.
  Pipe p;
  p.put("x");
  play_reads({{"ab\r"}, {"\ncd"}});
  char in_buffer[4096];
  TextReader in(p.fd[0], false, in_buffer, scripted_read);
  KeyReader keys(in);
  EXPECT_EQ(keys.read_key(), 'a');
  EXPECT_EQ(keys.read_key(), 'b');
  EXPECT_EQ(keys.read_key(), 13);
  EXPECT_EQ(scripted_reads(), 1);
  EXPECT_EQ(keys.read_key(), 'c');  // the LF was the rest of the Enter
}

TEST(KeyReader, ASignalInsideAKeyGivesMinusOne) {
  // Whichever wait of a key a signal breaks off (here: the wait for the
  // rest of an escape sequence), the key read gives -1.
  Pipe p;
  p.put("x");  // readable, so each wait goes on to the scripted read
  for (std::string sent : {"\x1b", "\x1b[", "\x1b[1", "\x1b[1;", "\x1bO", "\x1b[["}) {
    SCOPED_TRACE(testing::PrintToString(sent));
    play_reads({{sent}, {"", EINTR}, {"z"}});
    char in_buffer[4096];
    TextReader in(p.fd[0], false, in_buffer, scripted_read);
    KeyReader keys(in);
    EXPECT_EQ(keys.read_key(), -1);
    int k = keys.read_key();  // reading goes on
    while (k != 'z' && k != 13) k = keys.read_key();
    EXPECT_EQ(k, 'z');
  }
}

TEST(KeyReader, TheRestOfAnEnterIsNoPartOfTheNextLine) {
  // A password ended by CR, the next name read as a line: the LF or NUL
  // after the CR is dropped by the line read, even when it comes late.
  for (std::string enter : {"\r\n"s, "\r\0"s}) {
    Pipe p;
    char in_buffer[4096];
    TextReader in(p.fd[0], false, in_buffer);
    {
      KeyReader keys(in);
      p.put("pw\r");
      EXPECT_EQ(keys.read_key(), 'p');
      EXPECT_EQ(keys.read_key(), 'w');
      EXPECT_EQ(keys.read_key(), 13);
    }
    p.put(enter.substr(1) + "bob\n");
    char line[16];
    EXPECT_EQ(in.read_piece(line, sizeof line), 4);
    EXPECT_STREQ(line, "bob\n");
  }
}

namespace {

/// The slave side's local and input flags as a user's terminal has them.
bool cooked(int fd) {
  termios t;
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO) &&
         (t.c_iflag & ICRNL);
}

struct sigaction action_of(int sig) {
  struct sigaction sa;
  sigaction(sig, nullptr, &sa);
  return sa;
}

}  // namespace

TEST(KeyMode, AFatalSignalGivesTheTerminalBackAndStillEndsTheRun) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(cooked(slave));
    Pipe ready;
    pid_t pid = fork();
    if (pid == 0) {
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
      KeyMode mode(slave);
      if (write(ready.fd[1], "r", 1) != 1) _exit(2);
      for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(ready.fd[0], &c, 1), 1);
    EXPECT_FALSE(cooked(slave));
    kill(pid, sig);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(cooked(slave)) << "the terminal stayed in key mode";
    close(master);
    close(slave);
  }
}

TEST(KeyMode, SignalsAreGuardedOnlyWhileTheOutermostModeLives) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct sigaction ignore = {}, old_hup, old_term;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old_hup);  // ignored: left alone
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGTERM, &dfl, &old_term);
  {
    KeyMode outer(slave);
    ASSERT_TRUE(outer.on_terminal());
    void (*guard)(int) = action_of(SIGTERM).sa_handler;
    EXPECT_NE(guard, SIG_DFL);
    EXPECT_EQ(action_of(SIGHUP).sa_handler, SIG_IGN);
    {
      KeyMode inner(slave);
      EXPECT_EQ(action_of(SIGTERM).sa_handler, guard);
    }
    EXPECT_EQ(action_of(SIGTERM).sa_handler, guard);
    EXPECT_FALSE(cooked(slave)) << "the inner mode gave back the outer one's";
    outer.end();
    EXPECT_EQ(action_of(SIGTERM).sa_handler, SIG_DFL);
    EXPECT_TRUE(cooked(slave));
  }
  EXPECT_EQ(action_of(SIGTERM).sa_handler, SIG_DFL);
  EXPECT_EQ(action_of(SIGHUP).sa_handler, SIG_IGN);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  close(master);
  close(slave);
}
