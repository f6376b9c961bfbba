#include "login/prompts.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "login/timeout.h"
#include "tests/support/harness.h"

using namespace std::string_literals;

namespace {

/// Keys from a script; Enter once it has run out.
class ScriptedKeys : public KeySource {
 public:
  explicit ScriptedKeys(std::vector<int> codes) : codes_(std::move(codes)) {}
  int next_key() override { return next_ < codes_.size() ? codes_[next_++] : 13; }
  size_t used() const { return next_; }

 private:
  std::vector<int> codes_;
  size_t next_ = 0;
};

std::vector<int> typed(const std::string& s) {
  std::vector<int> codes;
  for (unsigned char c : s) codes.push_back(c);
  return codes;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Writes `text` to the real standard error as "[text]", so that a child's
/// results can be told from the prompts on standard output.
void report(const char* text) {
  std::string s = "[" + std::string(text) + "]";
  if (write(2, s.data(), s.size()) < 0) _exit(99);
}

}  // namespace

TEST(EditPassword, EditingKeys) {
  const std::string max(PASSWORD_MAX, 'm');
  struct Case {
    const char* what;
    std::vector<int> keys;
    std::string want;
  } cases[] = {
      {"Enter at once", {13}, ""},
      {"line feed ends too", typed("ab") + std::vector<int>{10}, "ab"},
      {"backspace", typed("abc") + std::vector<int>{8} + typed("d"), "abd"},
      {"delete", typed("abc") + std::vector<int>{127, 127} + typed("d"), "ad"},
      {"backspace on empty", std::vector<int>{8, 127} + typed("a"), "a"},
      {"Ctrl-U", typed("abc") + std::vector<int>{21} + typed("xy"), "xy"},
      {"Escape", typed("abc") + std::vector<int>{27} + typed("xy"), "xy"},
      // An extended key: both codes are kept as characters...
      {"extended key", typed("a") + std::vector<int>{224, 72} + typed("b"), "a\xe0Hb"},
      // ...unless the scan code is an editing key's code.
      {"extended code then 8", typed("a") + std::vector<int>{224, 8}, "a"},
      // A 0 first code cuts the text there.
      {"NUL cuts", typed("ab") + std::vector<int>{0, 59} + typed("cd"), "ab"},
      {"limit", typed(max + "xyz"), max},
      {"backspace at the limit", typed(max + "xy") + std::vector<int>{8} + typed("z"),
       max.substr(1) + "z"},
      {"Ctrl-U at the limit", typed(max + "x") + std::vector<int>{21} + typed("ok"), "ok"},
  };
  for (const Case& c : cases) {
    char buf[PASSWORD_MAX + 1];
    memset(buf, 'G', sizeof buf);
    ScriptedKeys keys(c.keys);
    EXPECT_EQ(edit_password(keys, buf), PasswordEnd::kEnter) << c.what;
    EXPECT_EQ(std::string(buf), c.want) << c.what;
  }
}

TEST(EditPassword, HowItEnds) {
  struct Case {
    const char* what;
    std::vector<int> keys;
    PasswordEnd end;
    std::string kept;
  } cases[] = {
      {"input ended", typed("ab") + std::vector<int>{KeySource::kEnded}, PasswordEnd::kEnter, "ab"},
      // A cursor key's first code is kept as 224, as the keyboard gives it.
      {"cursor key", typed("a") + std::vector<int>{KeySource::kExtendedKey, 72},
       PasswordEnd::kEnter, "a\xe0H"},
      {"timed out", typed("ab") + std::vector<int>{KeyReader::kTimedOut}, PasswordEnd::kTimedOut,
       ""},
      // A keyboard interrupt is no key of the password: nothing typed stays.
      {"interrupted", typed("ab") + std::vector<int>{-1} + typed("cd"), PasswordEnd::kInterrupted,
       ""},
  };
  for (const Case& c : cases) {
    char buf[PASSWORD_MAX + 1];
    memset(buf, 'G', sizeof buf);
    ScriptedKeys keys(c.keys);
    EXPECT_EQ(edit_password(keys, buf), c.end) << c.what;
    EXPECT_EQ(std::string(buf), c.kept) << c.what;
  }
}

TEST(EditName, KeysAndEcho) {
  constexpr int X = KeySource::kExtendedKey;
  const std::string bs = "\b", del = "\x7f", ctrl_u = "\x15", esc = "\x1b", ctrl_d = "\x04";
  const std::string e = "\b \b";  // one character taken back on the screen
  struct Case {
    const char* what;
    std::vector<int> keys;
    NameEnd end;
    std::string line;  // for kEnter
    std::string echo;  // as a pipe gets it: line ends as CR LF
  } cases[] = {
      {"Enter", typed("bob\r"), NameEnd::kEnter, "bob", "bob\r\n"},
      {"line feed", typed("bob\n"), NameEnd::kEnter, "bob", "bob\r\n"},
      {"empty", typed("\r"), NameEnd::kEnter, "", "\r\n"},
      {"backspace", typed("bx" + bs + "ob\r"), NameEnd::kEnter, "bob", "bx" + e + "ob\r\n"},
      {"delete", typed("bx" + del + del + "bob\r"), NameEnd::kEnter, "bob",
       "bx" + e + e + "bob\r\n"},
      {"backspace on empty", typed(bs + del + "a\r"), NameEnd::kEnter, "a", "a\r\n"},
      {"Ctrl-U", typed("ab" + ctrl_u + "c\r"), NameEnd::kEnter, "c", "ab" + e + e + "c\r\n"},
      {"Escape", typed("ab" + esc + "c\r"), NameEnd::kEnter, "c", "ab" + e + e + "c\r\n"},
      {"UTF-8 character taken back whole", typed("a\xc3\xa9" + bs + "\r"), NameEnd::kEnter, "a",
       "a\xc3\xa9" + e + "\r\n"},
      {"byte 224 as typed is text", typed("\xe0\xa4\x85\r"), NameEnd::kEnter, "\xe0\xa4\x85",
       "\xe0\xa4\x85\r\n"},
      {"other control keys are text, shown as ^X", typed("a\x01\t\x00\x07"s + "b\r"),
       NameEnd::kEnter, "a\x01\t\x07"s + "b", "a^A^I^Gb\r\n"},
      {"a control key taken back", typed("a\t" + bs + "b\r"), NameEnd::kEnter, "ab",
       "a^I\b\b  \b\bb\r\n"},
      {"cursor keys are ignored", typed("a") + std::vector<int>{X, 72, X, 13} + typed("b\r"),
       NameEnd::kEnter, "ab", "ab\r\n"},
      {"Ctrl-D on an empty line", typed(ctrl_d + "bob\r"), NameEnd::kAskAgain, "", ""},
      {"Ctrl-D after Ctrl-U", typed("a" + ctrl_u + ctrl_d), NameEnd::kAskAgain, "", "a" + e},
      {"Ctrl-D within a line", typed("bo" + ctrl_d + "b\r"), NameEnd::kEnter, "bob", "bob\r\n"},
      {"a signal", typed("bo") + std::vector<int>{-1}, NameEnd::kFailed, "", "bo\r\n"},
      {"end of input", typed("bo") + std::vector<int>{KeySource::kEnded}, NameEnd::kEnded, "",
       "bo"},
      {"timed out", typed("bo") + std::vector<int>{KeyReader::kTimedOut}, NameEnd::kTimedOut, "",
       "bo"},
      {"limit", typed("abcdefghij" + bs + "k\r"), NameEnd::kEnter, "abcdefk",
       "abcdefg" + e + "k\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe p;
    char echo_buffer[4096];
    OutStream echo(p.fd[1], false, echo_buffer);
    ScriptedKeys keys(c.keys);
    char buf[8];
    NameEnd end = edit_name(keys, echo, buf, sizeof buf);
    EXPECT_EQ(static_cast<int>(end), static_cast<int>(c.end));
    if (end == NameEnd::kEnter) {
      EXPECT_EQ(std::string(buf), c.line);
    }
    echo.flush();
    p.close_write();
    std::string shown;
    char chunk[256];
    for (ssize_t n; (n = read(p.fd[0], chunk, sizeof chunk)) > 0;) shown.append(chunk, n);
    EXPECT_EQ(shown, c.echo);
  }
}

TEST(EditName, KeysThatCameTogetherAreEchoedTogether) {
  // A source whose keys all came in one burst: nothing is written until the
  // line end, which waits for the next prompt.
  class Burst : public ScriptedKeys {
   public:
    using ScriptedKeys::ScriptedKeys;
    bool key_waiting() const override { return true; }
  } keys(typed("bob\r"));
  Pipe p;
  char echo_buffer[4096];
  OutStream echo(p.fd[1], true, echo_buffer);  // would write at a line end
  echo.hold_lines(true);
  char buf[8];
  ASSERT_EQ(static_cast<int>(edit_name(keys, echo, buf, sizeof buf)),
            static_cast<int>(NameEnd::kEnter));
  pollfd pf = {p.fd[0], POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 0), 0);
  echo.puts("password: ");
  echo.flush();
  char chunk[64];
  ssize_t n = read(p.fd[0], chunk, sizeof chunk);
  EXPECT_EQ(std::string(chunk, n > 0 ? n : 0), "bob\r\npassword: ");
}

TEST(EditName, TheLineEndWaitsForTheNextPrompt) {
  // Each key's echo is shown at once; the line end stays with the stream
  // to leave with what is shown next.
  Pipe p;
  char echo_buffer[4096];
  OutStream echo(p.fd[1], false, echo_buffer);
  ScriptedKeys keys(typed("b\r"));
  char buf[8];
  ASSERT_EQ(static_cast<int>(edit_name(keys, echo, buf, sizeof buf)),
            static_cast<int>(NameEnd::kEnter));
  char chunk[16];
  EXPECT_EQ(read(p.fd[0], chunk, sizeof chunk), 1);
}

TEST(EditPassword, EndsAtTheFirstEndKey) {
  ScriptedKeys keys(typed("ab\rcd"));
  char buf[PASSWORD_MAX + 1];
  EXPECT_EQ(edit_password(keys, buf), PasswordEnd::kEnter);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(keys.used(), 3u);
}

// read_line runs in a child whose standard input is a pipe; the child
// reports every line it got on standard error.
TEST(ReadLine, Lines) {
  const std::string l255(255, 'n');
  struct Case {
    const char* what;
    std::string input;
    std::string want;  // the [line] reports of three calls
  } cases[] = {
      {"plain", "bob\nsue\n", "[bob][sue][sue]"},
      {"CR LF", "bob\r\nsue\r\n", "[bob][sue][sue]"},
      {"lone CR stays", "bob\rx\nsue\r", "[bob\rx][sue\r][sue\r]"},
      {"no final line feed", "bob", "[bob][bob][bob]"},
      {"nothing at all", "", "[][][]"},
      {"empty line", "\nbob\n", "[][bob][bob]"},
      {"end keeps the previous text", "bob\n", "[bob][bob][bob]"},
      {"255 and the rest", l255 + "abc\n", "[" + l255 + "][abc][abc]"},
      {"255 exactly: the line feed comes next", l255 + "\nbob\n", "[" + l255 + "][][bob]"},
      {"NUL", "b\0b\n"s, "[b][b][b]"},
  };
  for (const Case& c : cases) {
    RunResult r = run_in_child(
        [] {
          for (int i = 0; i < 3; i++) report(read_line("login: "));
          return 0;
        },
        c.input);
    EXPECT_EQ(r.err, c.want) << c.what;
    EXPECT_EQ(r.out, "login: login: login: ") << c.what;
    EXPECT_EQ(r.status, 0);
  }
}

TEST(ReadLine, NameThenPasswordKeysInOneWrite) {
  // One write holds two whole attempts: the line read must leave the keys
  // that follow the name for the password, and the password's Enter (CR,
  // CR LF, CR NUL or LF) must leave the next name whole.
  struct Case {
    std::string input;
  } cases[] = {
      {"bob\nsecret\nsue\npass\n"},
      {"bob\r\nsecret\r\nsue\r\npass\r\n"},
      {"bob\nsecret\rsue\npass\r"},
      {"bob\nsecret\r\0sue\npass\r\0"s},
  };
  for (const Case& c : cases) {
    RunResult r = run_in_child(
        [] {
          for (int i = 0; i < 2; i++) {
            report(read_line("login: "));
            report(read_password("password: "));
          }
          return 0;
        },
        c.input);
    EXPECT_EQ(r.err, "[bob]password: \r\r\n[secret][sue]password: \r\r\n[pass]")
        << testing::PrintToString(c.input);
    EXPECT_EQ(r.out, "login: login: ");
  }
}

TEST(ReadPassword, EndOfInputEndsIt) {
  RunResult r = run_in_child(
      [] {
        report(read_password("password: "));
        report(read_password("password: "));
        return 0;
      },
      "abc");
  EXPECT_EQ(r.err, "password: \r\r\n[abc]password: \r\r\n[]");
  EXPECT_EQ(r.out, "");
}

TEST(ReadPassword, ForgetWipesIt) {
  RunResult r = run_in_child(
      [] {
        const char* p = read_password("password: ");
        if (strcmp(p, "secret") != 0) return 2;
        forget_password();
        for (int i = 0; i < PASSWORD_MAX + 1; i++) {
          if (p[i] != 0) return 3;
        }
        return 0;
      },
      "secret\n");
  EXPECT_EQ(r.status, 0);
}

namespace {

void no_op(int) {}

}  // namespace

// A signal that breaks off a prompt's wait (here outside the login's
// dialogue, where any signal's handler does) drops what was typed, pauses
// and asks again: the next line is read at the new prompt, and nothing
// stays failed.
int g_later = -1;  // the write end of the child's standard input
int g_pauses = 0;

/// The interrupt's pause: marked, and the user types the next answer.
void mark_pause_and_type(unsigned) {
  report("pause");
  const char* typed = g_pauses++ == 0 ? "sue\n" : "key\n";
  if (write(g_later, typed, 4) != 4) _exit(4);
}

TEST(ReadLine, AnInterruptPausesAndAsksAgain) {
  RunResult r = run_in_child(
      [] {
        report(read_line("login: "));  // "bob" from the test's input
        // A fresh pipe that stays open and empty until the pause types.
        int p[2];
        if (pipe(p) != 0) return 2;
        dup2(p[0], 0);
        g_later = p[1];
        set_interrupt_pause(mark_pause_and_type);
        struct sigaction sa = {};
        sa.sa_handler = no_op;
        sigaction(SIGALRM, &sa, nullptr);
        itimerval t = {{0, 0}, {0, 50 * 1000}};
        setitimer(ITIMER_REAL, &t, nullptr);
        report(read_line("login: "));
        setitimer(ITIMER_REAL, &t, nullptr);
        report(read_password("password: "));
        report(prompt_cut_off() ? "cut off" : "answered");
        return 0;
      },
      "bob\n");
  EXPECT_EQ(r.err, "[bob][pause][sue]password: \r\r\n[pause]password: \r\r\n[key][answered]");
  EXPECT_EQ(r.out, "login: login: login: ");
}
