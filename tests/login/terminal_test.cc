// The login program on a real pseudo-terminal, as a telnet user meets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

using namespace std::string_literals;

namespace {

class TerminalTest : public testing::Test {
 protected:
  TerminalTest() {
    dir_.write("passwd", "bob:" + des_hash("secret") + ":100:100:Bob:/tmp:/bin/true\r\n");
  }
  std::vector<std::string> env() const {
    return {"TELNET_COMSPEC=cmd", "ETC=" + dir_.path(), "HOSTNAME=host"};
  }

  TempDir dir_;
};

/// Every line feed on the screen comes with a carriage return before it.
bool every_lf_after_cr(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  }
  return true;
}

/// Waits until `pid` sleeps (it then waits for input: its writes to the
/// terminal never block), so that what is sent next comes while it waits,
/// with what was typed before already read.
bool wait_until_waiting(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  long long deadline = now_ms() + 5000;
  while (now_ms() < deadline) {
    std::ifstream f(path);
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.compare(paren, 4, ") S ") == 0) return true;
    usleep(2000);
  }
  return false;
}

}  // namespace

TEST_F(TerminalTest, ScreenOfAFailureAndALogin) {
  PtySession t(TELNET_LOGIN_NOPAUSE, env());
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("wrong\r");
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("secret\r");
  EXPECT_EQ(t.wait(), 0);
  const std::string& out = t.output();
  // The name is echoed by the terminal (so echo is back after the password
  // prompt), the password never is.
  EXPECT_NE(out.find("\r\nlogin: bob\r\npassword: \r\r\nlogin failed.\r\n\r\n[pause 5000]"
                     "login: bob\r\npassword: \r\r\n"),
            std::string::npos)
      << testing::PrintToString(out);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_EQ(out.find("wrong"), std::string::npos);
  EXPECT_EQ(out.find("OS/2 "), 2u);
  EXPECT_TRUE(every_lf_after_cr(out)) << testing::PrintToString(out);
}

TEST_F(TerminalTest, EnterAsCrCrLfAndCrNulAtTheNamePrompt) {
  // The terminal ends the name's line at the CR; the LF or NUL after it is
  // no part of the password.
  for (std::string enter : {"\r"s, "\r\n"s, "\r\0"s}) {
    SCOPED_TRACE(testing::PrintToString(enter));
    PtySession t(TELNET_LOGIN_NOPAUSE, env());
    ASSERT_TRUE(t.expect("login: "));
    t.send("bob" + enter);
    ASSERT_TRUE(t.expect("password: "));
    t.send("secret\r");
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.output().find("login failed."), std::string::npos);
  }
}

TEST_F(TerminalTest, EnterAsCrCrLfAndCrNulAtThePasswordPrompt) {
  for (std::string enter : {"\r"s, "\r\n"s, "\r\0"s}) {
    SCOPED_TRACE(testing::PrintToString(enter));
    PtySession t(TELNET_LOGIN_NOPAUSE, env());
    ASSERT_TRUE(t.expect("login: "));
    t.send("bob\r");
    ASSERT_TRUE(t.expect("password: "));
    t.send("wrong" + enter);
    // The LF or NUL after the CR is no part of the next name.
    ASSERT_TRUE(t.expect("login failed."));
    ASSERT_TRUE(t.expect("login: "));
    t.send("bob\r");
    ASSERT_TRUE(t.expect("password: "));
    t.send("secret" + enter);
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(t.output().find("login failed.", t.output().find("login failed.") + 1),
              std::string::npos);
  }
}

TEST_F(TerminalTest, RealRetryPause) {
  PtySession t(TELNET_LOGIN, env());
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("wrong\r");
  ASSERT_TRUE(t.expect("login failed.\r\n\r\n"));
  long long start = now_ms();
  ASSERT_TRUE(t.expect("login: ", 15000));
  EXPECT_GE(now_ms() - start, 4900);
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("secret\r");
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.output().find("[pause"), std::string::npos);
}

TEST_F(TerminalTest, DeadTerminalEndsTheRun) {
  // With hang-ups ignored (the program keeps the disposition it inherits),
  // the program sees its input end: every read ends at once, the attempts
  // run out, and it ends instead of spinning.
  struct sigaction ignore = {}, old;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old);
  PtySession t(TELNET_LOGIN_NOPAUSE, env());
  sigaction(SIGHUP, &old, nullptr);
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("sec");
  usleep(100 * 1000);
  t.hang_up();
  EXPECT_EQ(t.wait(5000), 1);
}

TEST_F(TerminalTest, HangUpEndsTheRun) {
  PtySession t(TELNET_LOGIN_NOPAUSE, env());
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.hang_up();
  EXPECT_EQ(t.wait(5000), 128 + SIGHUP);
}

TEST_F(TerminalTest, AHangupAsTheRunEndsNeverHoldsIt) {
  // A client that hangs up as the run ends, however it ends: the kernel
  // sends the terminal's session leader SIGHUP and SIGCONT, here again and
  // again from the run's last words on, so that they meet every moment of
  // its exit. The run ends all the same, with its own status or by the
  // hangup. (A sanitizer build checks for leaks at exit, stopping the
  // process by ptrace: a SIGCONT then cancels the stop it waits for, and
  // only a hangup that can end the process ends that wait.) Each end is
  // played by several runs at once, as the moment varies.
  constexpr int kRuns = 6;
  std::string five_failures;
  for (int i = 0; i < 5; i++) five_failures += "bob\rwrong\r";
  struct Case {
    const char* what;
    const char* timeout;  // LOGIN_TIMEOUT
    std::string typed;    // after the first prompt
    std::string last;     // the run's last words, and how often they come
    int times;
    int status;  // the run's own
  } cases[] = {
      {"fifth failure", "60", five_failures, "login failed.\r\n", 5, 1},
      {"login timeout", "1", "", "Login timed out after 1 seconds.\r\n", 1, 1},
      {"logout", "60", "bob\rsecret\r", "login successful.\r\n", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> e = env();
    e.push_back(std::string("LOGIN_TIMEOUT=") + c.timeout);
    std::vector<std::unique_ptr<PtySession>> runs;
    for (int i = 0; i < kRuns; i++) {
      runs.push_back(std::make_unique<PtySession>(TELNET_LOGIN_NOPAUSE, e));
      ASSERT_TRUE(runs.back()->expect("login: ")) << runs.back()->output();
      runs.back()->send(c.typed);
    }
    for (auto& t : runs) {
      for (int i = 0; i < c.times; i++) {
        ASSERT_TRUE(t->expect(c.last, 10000)) << testing::PrintToString(t->output());
      }
    }
    std::vector<int> status(kRuns, -1);
    long long deadline = now_ms() + 30000;  // a run that is held is held for ever
    for (int left = kRuns; left > 0 && now_ms() < deadline;) {
      for (int i = 0; i < kRuns; i++) {
        if (status[i] >= 0) continue;
        kill(runs[i]->pid(), SIGHUP);
        kill(runs[i]->pid(), SIGCONT);
        status[i] = runs[i]->wait(0);
        if (status[i] >= 0) left--;
      }
    }
    for (int i = 0; i < kRuns; i++) {
      EXPECT_TRUE(status[i] == c.status || status[i] == 128 + SIGHUP)
          << "run " << i << ": " << (status[i] < 0 ? "still held" : std::to_string(status[i]));
    }
  }
}

// A keyboard interrupt pauses five seconds wherever it comes, then the
// prompt starts over with nothing typed. The real pause here; the keys'
// other cases are AnInterruptStartsThePromptOverAndIsNeverLost.
struct Interrupt {
  const char* name;
  const char* key;
};

// Names the key in test listings instead of dumping its bytes.
void PrintTo(const Interrupt& i, std::ostream* os) { *os << i.name; }

class InterruptTest : public TerminalTest, public testing::WithParamInterface<Interrupt> {};

TEST_P(InterruptTest, AtThePasswordPrompt) {
  PtySession t(TELNET_LOGIN, env());
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("sec");
  ASSERT_TRUE(wait_until_waiting(t.pid()));
  long long start = now_ms();
  t.send(GetParam().key);
  ASSERT_TRUE(t.expect("\r\r\npassword: ", 15000)) << testing::PrintToString(t.output());
  EXPECT_GE(now_ms() - start, 4900);
  // What was typed before the interrupt is gone: the password is typed whole.
  t.send("secret\r");
  EXPECT_EQ(t.wait(15000), 0);
  EXPECT_EQ(t.output().find("login failed."), std::string::npos);
}

TEST_P(InterruptTest, AtTheNamePrompt) {
  PtySession t(TELNET_LOGIN, env());
  ASSERT_TRUE(t.expect("login: "));
  t.send("bo");
  ASSERT_TRUE(t.expect("bo"));
  ASSERT_TRUE(wait_until_waiting(t.pid()));
  long long start = now_ms();
  t.send(GetParam().key);
  ASSERT_TRUE(t.expect("\r\nlogin: ", 15000)) << testing::PrintToString(t.output());
  EXPECT_GE(now_ms() - start, 4900);
  t.send("bob\r");
  ASSERT_TRUE(t.expect("bob\r\npassword: "));
  t.send("secret\r");
  EXPECT_EQ(t.wait(15000), 0);
  EXPECT_EQ(t.output().find("login failed."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, InterruptTest,
                         testing::Values(Interrupt{"CtrlC", "\x03"},
                                         Interrupt{"CtrlBackslash", "\x1c"}),
                         [](const testing::TestParamInfo<Interrupt>& i) { return i.param.name; });

// ---- keys between the two prompts ------------------------------------------

namespace {

class TypedAheadTest : public TerminalTest {
 protected:
  TypedAheadTest() {
    dir_.write("passwd", "bob:" + des_hash("secret") + ":100:100:Bob:/tmp:/bin/true\r\n" +
                             "alice:" + des_hash("secret1") + ":101:100:Alice:/tmp:/bin/true\r\n");
  }
};

}  // namespace

// The same keys give the same name typed on a terminal and through a pipe:
// control bytes that are no editing keys (Tab, Ctrl-A, Ctrl-G) are part of
// it on either. On the terminal the editing keys still edit.
TEST_F(TerminalTest, ControlBytesInANameAsThroughAPipe) {
  const std::string secret = des_hash("secret");
  dir_.write("passwd", "no\tpw:" + secret + ":100:100::/tmp:/bin/true\r\n" +
                           "a\x01\x07z:" + secret + ":101:100::/tmp:/bin/true\r\n");
  struct Case {
    const char* what;
    std::string keys;   // the name as typed, before Enter
    bool through_pipe;  // the keys are the same name through a pipe
  } cases[] = {
      {"a Tab", "no\tpw", true},
      {"Ctrl-A and Ctrl-G", "a\x01\x07z", true},
      {"a Tab after editing", "nx\x7fo\tpx\bw", false},
      {"a Tab taken back and typed again", "no\t\x7f\tpw", false},
      {"after Ctrl-U", "bob\x15no\tpw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtySession s(TELNET_LOGIN_NOPAUSE, env(), {});
    ASSERT_TRUE(s.expect("login: "));
    s.send(c.keys + "\r");
    ASSERT_TRUE(s.expect("password: ")) << s.output();
    s.send("secret\r");
    EXPECT_TRUE(s.expect("login successful.")) << s.output();
    s.wait();
    if (c.through_pipe) {
      RunResult r = run_program(TELNET_LOGIN_NOPAUSE, env(), c.keys + "\nsecret\n");
      EXPECT_NE(r.out.find("login successful."), std::string::npos) << r.out;
    }
  }
}

TEST_F(TerminalTest, CtrlDAtTheNamePromptAsksAgain) {
  // On a terminal Ctrl-D is a key, not the end of input: the prompt comes
  // again and the next name is read as usual.
  PtySession t(TELNET_LOGIN_NOPAUSE, env());
  ASSERT_TRUE(t.expect("login: "));
  t.send("\x04");
  ASSERT_TRUE(t.expect("\r\nlogin: "));
  t.send("\x04");
  ASSERT_TRUE(t.expect("\r\nlogin: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("bob\r\npassword: "));
  t.send("secret\r");
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.output().find("login failed."), std::string::npos) << t.output();
  EXPECT_FALSE(dir_.exists("login.bad")) << dir_.read("login.bad");
}

TEST_F(TypedAheadTest, KeysTypedAheadAtThePasswordPrompt) {
  // A wrong password, the next name and its password in one burst: the
  // name and password are read at their prompts as if typed there, the
  // name is echoed there, the password never.
  for (std::string enter : {"\r"s, "\r\n"s, "\r\0"s}) {
    SCOPED_TRACE(testing::PrintToString(enter));
    TempDir logs;
    PtySession t(TELNET_LOGIN_NOPAUSE, env());
    ASSERT_TRUE(t.expect("login: "));
    t.send("bob" + enter);
    ASSERT_TRUE(t.expect("password: "));
    t.send("w1" + enter + "alice" + enter + "secret1" + enter);
    ASSERT_TRUE(t.expect("login failed.\r\n\r\n[pause 5000]login: alice\r\npassword: \r\r\n"))
        << testing::PrintToString(t.output());
    EXPECT_EQ(t.wait(), 0) << testing::PrintToString(t.output());
    EXPECT_EQ(t.output().find("secret1"), std::string::npos);
    EXPECT_EQ(t.output().find("w1"), std::string::npos);
    std::string bad = dir_.read("login.bad");
    EXPECT_NE(bad.find(": wrong password for user: bob\r\n"), std::string::npos) << bad;
    EXPECT_EQ(bad.find("secret1"), std::string::npos) << bad;
    unlink(dir_.file("login.bad").c_str());
  }
}

TEST_F(TypedAheadTest, KeysTypedDuringThePauseWaitForThePrompt) {
  // Nothing typed during the pause after a failure is echoed before the
  // name prompt reads it; the password typed with it is never echoed.
  PtySession t(TELNET_LOGIN, env());
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("wrong\r");
  ASSERT_TRUE(t.expect("login failed.\r\n\r\n"));
  t.send("alice\rsecret1\r");
  usleep(300 * 1000);
  ASSERT_TRUE(t.expect("", 0));  // take in what arrived meanwhile
  EXPECT_EQ(t.output().find("alice"), std::string::npos) << "echoed during the pause";
  ASSERT_TRUE(t.expect("login: alice\r\npassword: \r\r\n", 15000))
      << testing::PrintToString(t.output());
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.output().find("secret1"), std::string::npos);
}

TEST_F(TerminalTest, AnInterruptStartsThePromptOverAndIsNeverLost) {
  // Wherever a keyboard interrupt comes, right after the prompt appears
  // (again and again, before or after the program waits) or in the middle
  // of a word, it pauses (the pause is marked here) and the prompt starts
  // over with nothing typed: neither a stale name nor a byte of its own in
  // the password, and every later prompt still waits for its answer.
  struct Case {
    const char* key_name;
    const char* key;
    bool at_password;
    const char* typed_before;  // typed before the interrupt
    int times;
  } cases[] = {
      {"Ctrl-C", "\x03", false, "", 12},  {"Ctrl-C", "\x03", false, "bo", 3},
      {"Ctrl-C", "\x03", true, "", 12},   {"Ctrl-C", "\x03", true, "sec", 3},
      {"Ctrl-\\", "\x1c", false, "", 12}, {"Ctrl-\\", "\x1c", false, "bo", 3},
      {"Ctrl-\\", "\x1c", true, "", 12},  {"Ctrl-\\", "\x1c", true, "sec", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key_name) + (c.at_password ? " at password" : " at login") +
                 " after \"" + c.typed_before + "\"");
    PtySession t(TELNET_LOGIN_NOPAUSE, env());
    ASSERT_TRUE(t.expect("login: "));
    if (c.at_password) {
      t.send("bob\r");
      ASSERT_TRUE(t.expect("password: "));
    }
    // The line end as each prompt's line shows it (the password's is the
    // program's own, on top of the terminal's).
    std::string again = std::string(c.at_password ? "\r\r\n" : "\r\n") + "[pause 5000]" +
                        (c.at_password ? "password: " : "login: ");
    for (int i = 0; i < c.times; i++) {
      if (c.typed_before[0] != '\0') {
        t.send(c.typed_before);
        if (!c.at_password) {
          ASSERT_TRUE(t.expect(c.typed_before));
        }
      }
      t.send(c.key);
      ASSERT_TRUE(t.expect(again)) << i << ": " << testing::PrintToString(t.output());
    }
    if (!c.at_password) {
      t.send("bob\r");
      ASSERT_TRUE(t.expect("bob\r\npassword: ")) << testing::PrintToString(t.output());
    }
    t.send("secret\r");
    EXPECT_EQ(t.wait(), 0) << testing::PrintToString(t.output());
    EXPECT_NE(t.output().find("login successful."), std::string::npos);
    EXPECT_EQ(t.output().find("login failed."), std::string::npos);
  }
  EXPECT_FALSE(dir_.exists("login.bad")) << dir_.read("login.bad");
}

TEST_F(TerminalTest, EnterIsAnsweredAtOnce) {
  // Enter is a lone CR here, as busybox telnetd passes it on: the answer
  // must not wait for a line feed that never comes. The best of a few
  // tries, so that a busy machine does not fail it; a 50 ms wait would
  // show in every try.
  long long best = 1000000;
  for (int i = 0; i < 8 && best >= 20; i++) {
    PtySession t(TELNET_LOGIN_NOPAUSE, env());
    ASSERT_TRUE(t.expect("login: "));
    t.send("bob\r");
    ASSERT_TRUE(t.expect("password: "));
    long long start = now_ms();
    t.send("secret\r");
    ASSERT_TRUE(t.expect("login successful."));
    best = std::min(best, now_ms() - start);
    EXPECT_EQ(t.wait(), 0);
  }
  EXPECT_LT(best, 45);
}

// ---- the terminal's mode at the end ------------------------------------------

namespace {

/// The program's terminal, opened from the test's side (the program's
/// mode changes show on it).
class SlaveSide {
 public:
  explicit SlaveSide(const PtySession& t)
      : fd_(open(ptsname(t.master()), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~SlaveSide() {
    if (fd_ >= 0) close(fd_);
  }
  /// Line editing, echo and CR-to-LF on, as a user's terminal has them.
  bool cooked() const {
    termios t;
    return tcgetattr(fd_, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO) &&
           (t.c_iflag & ICRNL);
  }

 private:
  int fd_;
};

}  // namespace

TEST_F(TerminalTest, TerminationSignalsGiveTheTerminalBack) {
  // Wherever the program holds the terminal in key mode, SIGTERM and SIGHUP
  // give the terminal its mode back and still end the run by the signal.
  struct Case {
    int sig;
    bool at_password;
  } cases[] = {{SIGTERM, false}, {SIGTERM, true}, {SIGHUP, false}, {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.at_password ? " at password" : " at login"));
    PtySession t(TELNET_LOGIN_NOPAUSE, env());
    SlaveSide slave(t);
    ASSERT_TRUE(t.expect("login: "));
    if (c.at_password) {
      t.send("bob\r");
      ASSERT_TRUE(t.expect("password: "));
      t.send("sec");
    }
    ASSERT_TRUE(wait_until_waiting(t.pid()));
    EXPECT_FALSE(slave.cooked());
    kill(t.pid(), c.sig);
    EXPECT_EQ(t.wait(), 128 + c.sig);
    EXPECT_TRUE(slave.cooked());
  }
}

// ---- LOGIN_TIMEOUT -------------------------------------------------------------

TEST_F(TerminalTest, LoginTimesOutAtEitherPrompt) {
  for (bool at_password : {false, true}) {
    SCOPED_TRACE(at_password ? "at password" : "at login");
    std::vector<std::string> e = env();
    e.push_back("LOGIN_TIMEOUT=1");
    PtySession t(TELNET_LOGIN_NOPAUSE, e);
    SlaveSide slave(t);
    long long start = now_ms();
    ASSERT_TRUE(t.expect("login: "));
    if (at_password) {
      t.send("bob\r");
      ASSERT_TRUE(t.expect("password: "));
      t.send("pw7q");
    } else {
      t.send("bo");
    }
    ASSERT_TRUE(t.expect("\r\nLogin timed out after 1 seconds.\r\n", 10000))
        << testing::PrintToString(t.output());
    EXPECT_GE(now_ms() - start, 950);
    EXPECT_EQ(t.wait(), 1);
    EXPECT_TRUE(slave.cooked());
    EXPECT_EQ(t.output().find("pw7q"), std::string::npos);
    std::string bad = dir_.read("login.bad");
    EXPECT_NE(bad.find(": telnet login timed out: \r\n"), std::string::npos) << bad;
    EXPECT_EQ(bad.find("pw7q"), std::string::npos) << bad;
    unlink(dir_.file("login.bad").c_str());
  }
}

TEST_F(TerminalTest, LoginTimesOutDuringThePause) {
  // The time counts from the start: a failure, then the five-second pause,
  // which the deadline cuts short.
  std::vector<std::string> e = env();
  e.push_back("LOGIN_TIMEOUT=3");
  PtySession t(TELNET_LOGIN, e);
  SlaveSide slave(t);
  long long start = now_ms();
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\rwrong\r");
  ASSERT_TRUE(t.expect("login failed.\r\n\r\n"));
  ASSERT_TRUE(t.expect("\r\nLogin timed out after 3 seconds.\r\n", 10000))
      << testing::PrintToString(t.output());
  EXPECT_GE(now_ms() - start, 2950);
  EXPECT_EQ(t.wait(), 1);
  EXPECT_EQ(t.unmatched(), "");
  EXPECT_EQ(t.output().find("login: ", t.output().find("login failed.")), std::string::npos)
      << "timed out at the next prompt, not in the pause";
  EXPECT_TRUE(slave.cooked());
  EXPECT_NE(dir_.read("login.bad").find(": telnet login timed out: \r\n"), std::string::npos);
}

TEST_F(TerminalTest, InterruptsCannotHoldTheLoginPastItsTime) {
  // A client that keeps sending Ctrl-C or Ctrl-\ gets no more time: each
  // interrupt's pause ends at the deadline, and the run ends there, at
  // either prompt. The time a run takes without interrupts is a few
  // seconds; with the keys coming the whole time it must not be much more.
  struct Case {
    const char* key;
    bool at_password;
  } cases[] = {{"\x03", false}, {"\x03", true}, {"\x1c", false}, {"\x1c", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key[0] == 3 ? "Ctrl-C" : "Ctrl-\\") +
                 (c.at_password ? " at password" : " at login"));
    std::vector<std::string> e = env();
    e.push_back("LOGIN_TIMEOUT=3");
    PtySession t(TELNET_LOGIN, e);
    SlaveSide slave(t);
    long long start = now_ms();
    ASSERT_TRUE(t.expect("login: "));
    if (c.at_password) {
      t.send("bob\r");
      ASSERT_TRUE(t.expect("password: "));
    }
    // Until the run ends, or for twenty seconds: without a bound on the
    // pauses it never would.
    bool timed_out = false;
    while (!timed_out && now_ms() - start < 20000) {
      t.send(c.key);
      timed_out = t.expect("\r\nLogin timed out after 3 seconds.\r\n", 300);
    }
    long long elapsed = now_ms() - start;
    ASSERT_TRUE(timed_out) << testing::PrintToString(t.output());
    std::cout << "[ measure  ] timed out " << elapsed << " ms after the start\n";
    EXPECT_GE(elapsed, 2950);
    EXPECT_LT(elapsed, 15000);
    EXPECT_EQ(t.wait(), 1);
    EXPECT_TRUE(slave.cooked());
    unlink(dir_.file("login.bad").c_str());
  }
}

TEST_F(TerminalTest, NoKeyMakesTheTerminalAct) {
  // Keys the terminal would act on itself (stop or restart the output,
  // suspend, take the next key literally, discard output, ...) are keys
  // like any other at both prompts: characters of the name or password
  // typed, and the dialogue goes on.
  struct Key {
    const char* name;
    const char* bytes;
  } keys[] = {
      {"XOFF", "\x13"},   {"XON", "\x11"},    {"Ctrl-Z", "\x1a"}, {"Ctrl-V", "\x16"},
      {"Ctrl-O", "\x0f"}, {"Ctrl-R", "\x12"}, {"Ctrl-W", "\x17"}, {"Ctrl-Y", "\x19"},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.name);
    PtySession t(TELNET_LOGIN_NOPAUSE, env());
    ASSERT_TRUE(t.expect("login: "));
    t.send(std::string(k.bytes) + "bob\r");
    ASSERT_TRUE(t.expect("bob\r\npassword: ")) << testing::PrintToString(t.output());
    // At the password the key is a character of it: a wrong password.
    t.send(std::string(k.bytes) + "secret\r");
    ASSERT_TRUE(t.expect("login failed.\r\n\r\n[pause 5000]login: "))
        << testing::PrintToString(t.output());
    t.send("bob\r");
    ASSERT_TRUE(t.expect("password: "));
    t.send(std::string(k.bytes) + "\x15secret\r");
    EXPECT_EQ(t.wait(), 0) << testing::PrintToString(t.output());
    EXPECT_NE(t.output().find("login successful."), std::string::npos);
  }
}

TEST_F(TerminalTest, XoffCannotHoldTheLoginPastItsTime) {
  // One XOFF (Ctrl-S) would stop the program's output, and the timeout
  // message would then wait for ever: at either prompt, or sent before the
  // program started (the daemon's terminal then honours it), the run ends
  // on time all the same. The runs go side by side.
  struct Case {
    const char* what;
    bool before_start;
    bool at_password;
  } cases[] = {{"at login", false, false}, {"at password", false, true}, {"before", true, false}};
  std::vector<std::string> e = env();
  e.push_back("LOGIN_TIMEOUT=3");
  std::vector<std::unique_ptr<PtySession>> runs;
  long long start = now_ms();
  for (const Case& c : cases) {
    if (c.before_start) {
      // The program starts only once the terminal, as the daemon left it,
      // has taken the XOFF (and the line that lets the shell go on).
      runs.push_back(std::make_unique<PtySession>(
          "/bin/sh", e, std::vector<std::string>{"-c", "read x; exec " TELNET_LOGIN}));
      runs.back()->send("\x13\n");
      continue;
    }
    runs.push_back(std::make_unique<PtySession>(TELNET_LOGIN, e));
    PtySession& t = *runs.back();
    ASSERT_TRUE(t.expect("login: ")) << c.what;
    if (c.at_password) {
      t.send("bob\r");
      ASSERT_TRUE(t.expect("password: ")) << c.what;
    }
    t.send("\x13");
  }
  for (size_t i = 0; i < runs.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(runs[i]->expect("Login timed out after 3 seconds.\r\n", 15000))
        << testing::PrintToString(runs[i]->output());
    EXPECT_EQ(runs[i]->wait(), 1);
  }
  long long elapsed = now_ms() - start;
  std::cout << "[ measure  ] all timed out " << elapsed << " ms after the start\n";
  EXPECT_GE(elapsed, 2950);
}

TEST_F(TerminalTest, AClientThatReadsNothingCannotHoldTheLoginPastItsTime) {
  // A client that stops reading (its TCP window full) while it sends keys
  // that each make the program write (Ctrl-D at "login: " asks again):
  // the terminal's output fills, and a write would wait for ever. The run
  // ends at its deadline all the same; the test never reads the terminal.
  std::vector<std::string> e = env();
  e.push_back("LOGIN_TIMEOUT=2");
  PtySession t(TELNET_LOGIN, e);
  int flags = fcntl(t.master(), F_GETFL);
  fcntl(t.master(), F_SETFL, flags | O_NONBLOCK);
  const std::string keys(4096, '\x04');
  long long start = now_ms();
  while (process_alive(t.pid()) && now_ms() - start < 20000) {
    ssize_t ignored = write(t.master(), keys.data(), keys.size());
    (void)ignored;
    usleep(10 * 1000);
  }
  long long elapsed = now_ms() - start;
  std::cout << "[ measure  ] ended " << elapsed << " ms after the start\n";
  EXPECT_FALSE(process_alive(t.pid())) << "still held after 20 s";
  fcntl(t.master(), F_SETFL, flags);
  EXPECT_EQ(t.wait(), 1);
  EXPECT_NE(dir_.read("login.bad").find(": telnet login timed out: \r\n"), std::string::npos);
}

TEST_F(TerminalTest, TheSessionGetsTheTerminalBlockingAgain) {
  // The dialogue's writes are bounded in time on a non-blocking terminal;
  // the shell shares the terminal's open file and must find it blocking,
  // or its first read fails at once and ends the session.
  dir_.write("passwd", "bob:" + des_hash("secret") +
                           ":100:100:Bob:/tmp:/bin/sh -c \"read x && echo got $x\"\r\n");
  PtySession t(TELNET_LOGIN_NOPAUSE, env());
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("secret\r");
  ASSERT_TRUE(t.expect("login successful.\r\n"));
  usleep(100 * 1000);  // the shell waits for its line by now
  t.send("hello\r");
  EXPECT_TRUE(t.expect("got hello\r\n")) << testing::PrintToString(t.output());
  EXPECT_EQ(t.wait(), 0);
}

TEST_F(TerminalTest, InterruptsDuringAPauseDoNotAddToIt) {
  // Interrupts that come while one pauses are dropped, not run one after
  // the other: four keys within a second pause five seconds, not twenty.
  PtySession t(TELNET_LOGIN, env());
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  ASSERT_TRUE(wait_until_waiting(t.pid()));
  long long start = now_ms();
  for (const char* key : {"\x03", "\x1c", "\x03", "\x1c"}) {
    t.send(key);
    usleep(200 * 1000);
  }
  t.send("secret\r");  // read at the prompt that comes after the pause
  EXPECT_EQ(t.wait(30000), 0);
  long long elapsed = now_ms() - start;
  EXPECT_GE(elapsed, 4900);
  EXPECT_LT(elapsed, 9500) << "the pauses were added up";
}

TEST_F(TerminalTest, NoTimeoutUnlessLoginTimeoutAsksForOne) {
  // Values that ask for none (or that the program cannot read: see
  // LoginTimeout.ValuesAndTheirLimits) leave the prompts waiting.
  for (const char* value : {"0", "1s", " 1"}) {
    SCOPED_TRACE(value);
    std::vector<std::string> e = env();
    e.push_back(std::string("LOGIN_TIMEOUT=") + value);
    PtySession t(TELNET_LOGIN_NOPAUSE, e);
    ASSERT_TRUE(t.expect("login: "));
    EXPECT_FALSE(t.expect("timed out", 1500));
    t.send("bob\r");
    ASSERT_TRUE(t.expect("password: "));
    t.send("secret\r");
    EXPECT_EQ(t.wait(), 0);
  }
}

// ---- what leaves in one write ----------------------------------------------------

namespace {

const char* strace_path() {
  for (const char* p : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

/// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

/// The index of the first line that holds `text` (as strace writes it), or -1.
int line_with(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

TEST_F(TerminalTest, WhatIsShownBeforeAWaitLeavesInOneWrite) {
  // Through a telnet daemon each write may become a packet of its own, and
  // a second small packet waits for the client's acknowledgement: what the
  // user sees before each prompt (and before the pause) must be one write.
  if (strace_path() == nullptr) GTEST_SKIP() << "strace is not installed";
  dir_.write("issue", "Welcome.\nSecond line.\n");
  std::string trace = dir_.file("trace");
  std::vector<std::string> e = env();
  e.push_back("ASAN_OPTIONS=detect_leaks=0");  // the leak checker cannot run under strace
  PtySession t(strace_path(), e,
               {"-qq", "-s", "1000", "-e", "trace=write,ppoll", "-o", trace, TELNET_LOGIN});
  ASSERT_TRUE(t.expect("login: "));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("wrong\r");
  ASSERT_TRUE(t.expect("login failed.\r\n\r\n"));
  ASSERT_TRUE(t.expect("login: ", 15000));
  t.send("bob\r");
  ASSERT_TRUE(t.expect("password: "));
  t.send("secret\r");
  ASSERT_EQ(t.wait(20000), 0) << testing::PrintToString(t.output());
  std::vector<std::string> calls = lines_of(dir_.read("trace"));
  SCOPED_TRACE(dir_.read("trace"));
  // The notice and the first prompt.
  int first = line_with(calls, "login: ");
  ASSERT_GE(first, 0);
  EXPECT_NE(calls[first].find("\"Welcome.\\nSecond line.\\nlogin: \""), std::string::npos);
  // The name's echo (as far as it came in one piece, here all of it) and
  // line end, and the password prompt.
  int password = line_with(calls, "password: ");
  ASSERT_GE(password, 0);
  EXPECT_NE(calls[password].find("\\npassword: \""), std::string::npos);
  // The password's line end and the failure, shown before the pause.
  int failed = line_with(calls, "login failed.");
  int pause = line_with(calls, "ppoll(NULL, 0, ");  // a pause waits for no descriptor
  ASSERT_GE(failed, 0);
  EXPECT_NE(calls[failed].find("\"\\r\\nlogin failed.\\n\\n\""), std::string::npos);
  EXPECT_GT(pause, failed);
  // The password's line end and the greeting.
  int welcome = line_with(calls, "login successful.");
  ASSERT_GE(welcome, 0);
  EXPECT_NE(calls[welcome].find("\"\\r\\nlogin successful.\\n\""), std::string::npos);
}

// A daemon that passes no HOSTNAME (busybox telnetd, inetd) or an empty one:
// the banner names this host, never "(null)".
TEST_F(TerminalTest, BannerNamesThisHostWithoutHostname) {
  char own[256] = {};
  gethostname(own, sizeof own - 1);
  ASSERT_NE(own[0], '\0');
  for (const char* hostname : {static_cast<const char*>(nullptr), "", "chosen.example"}) {
    std::vector<std::string> env = {"TELNET_COMSPEC=cmd", "ETC=" + dir_.path()};
    if (hostname != nullptr) env.push_back("HOSTNAME="s + hostname);
    PtySession t(TELNET_LOGIN_NOPAUSE, env);
    std::string want = hostname != nullptr && hostname[0] != '\0' ? hostname : own;
    ASSERT_TRUE(t.expect("login: ")) << testing::PrintToString(t.output());
    EXPECT_NE(t.output().find(" (" + want + ")\r\n"), std::string::npos)
        << testing::PrintToString(t.output());
    EXPECT_EQ(t.output().find("(null)"), std::string::npos);
    t.hang_up();
    t.wait();
  }
}
