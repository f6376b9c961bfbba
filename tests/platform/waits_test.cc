// The dialogue's signals and waits. Each case runs in a child of its own,
// since the signals' actions and mask are the process's.
#include "platform/waits.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/system.h"
#include "tests/support/harness.h"

namespace {

/// The end action of the cases: the run ends with 40 + the signal, so
/// that the test sees which signal ended it, and that it was not the
/// signal's own default action.
[[noreturn]] void end_with_status(int signal) { _exit(40 + signal); }

/// A pipe that stays open and empty: a wait for it waits.
int g_input = -1;

/// Waits `for_ms` for input that never comes.
Wake wait_for_input(long long for_ms) {
  if (g_input < 0) {
    int p[2];
    if (pipe(p) != 0) _exit(90);
    g_input = p[0];  // the write end stays open, unused
  }
  return wait_for(g_input, POLLIN, monotonic_ms() + for_ms, true);
}

/// Writes `text` to standard output for the test to see.
void say(const char* text) {
  if (write(STDOUT_FILENO, text, strlen(text)) < 0) _exit(91);
}

/// `signal` sent to this process `after_ms` from now, wherever it is then.
void send_later(int signal, int after_ms) {
  if (fork() == 0) {
    sleep_ms(static_cast<unsigned>(after_ms));
    kill(getppid(), signal);
    _exit(0);
  }
}

int status_of(int (*body)()) { return run_in_child(body, "").status; }

}  // namespace

TEST(DialogueSignals, AKeyboardInterruptThatComesOutsideAWaitBreaksOffTheNext) {
  // Whenever it comes (here: long before the wait), it is not lost.
  EXPECT_EQ(status_of([] {
              DialogueSignals signals(end_with_status);
              for (int s : {SIGINT, SIGQUIT}) {
                raise(s);  // held back: nothing happens here
                sleep_ms(20);
                if (wait_for_input(2000) != Wake::kInterrupted) return 4;
                // Taken once: the next wait waits.
                if (wait_for_input(50) != Wake::kTimedOut) return 5;
              }
              return 0;
            }),
            0);
}

TEST(DialogueSignals, AnEndSignalEndsTheRunInTheNextWaitNotBefore) {
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    static int s_sig;
    s_sig = sig;
    EXPECT_EQ(status_of([] {
                DialogueSignals signals(end_with_status);
                raise(s_sig);
                sleep_ms(20);  // what is done between two waits is done whole
                say("done");
                wait_for_input(5000);
                return 1;
              }),
              40 + sig);
  }
}

TEST(DialogueSignals, AnEndSignalComesBeforeInputThatIsReadyWithIt) {
  // A hung-up terminal is readable (its end) when its hangup comes: the
  // hangup ends the run, the end is not read as input (and the prompt's
  // answer not taken as given). So too a keyboard interrupt before keys.
  EXPECT_EQ(status_of([] {
              DialogueSignals signals(end_with_status);
              int p[2];
              if (pipe(p) != 0 || write(p[1], "k", 1) != 1) return 2;
              raise(SIGINT);
              if (wait_for(p[0], POLLIN, 0, true) != Wake::kInterrupted) return 3;
              if (wait_for(p[0], POLLIN, 0, true) != Wake::kReady) return 4;
              raise(SIGHUP);
              wait_for(p[0], POLLIN, 0, true);
              return 5;
            }),
            40 + SIGHUP);
}

TEST(DialogueSignals, HeldEndingsEndTheRunWhenTheLastHoldGoes) {
  RunResult r = run_in_child(
      [] {
        DialogueSignals signals(end_with_status);
        hold_endings();
        send_later(SIGHUP, 30);
        // Waits return at once once it has come; input counts as ended.
        if (wait_for_input(5000) != Wake::kEnded) return 2;
        if (!ending_noted()) return 3;
        if (pause_until(monotonic_ms() + 5000) != Wake::kEnded) return 4;
        { EndSignalsHeld nested; }
        say("recorded");  // a nested hold did not end it
        release_endings();
        return 1;
      },
      "");
  EXPECT_EQ(r.status, 40 + SIGHUP);
  EXPECT_EQ(r.out, "recorded");
}

TEST(DialogueSignals, APauseDropsTheInterruptsThatComeDuringIt) {
  EXPECT_EQ(status_of([] {
              DialogueSignals signals(end_with_status);
              send_later(SIGINT, 20);
              long long start = monotonic_ms();
              if (pause_until(start + 200) != Wake::kTimedOut) return 3;
              if (monotonic_ms() - start < 200) return 4;  // and the pause is whole
              if (wait_for_input(50) != Wake::kTimedOut) return 5;
              // One that came before the pause (noted in a write's wait, or
              // still pending) goes too.
              raise(SIGQUIT);
              pause_until(monotonic_ms() + 10);
              if (wait_for_input(50) != Wake::kTimedOut) return 6;
              return 0;
            }),
            0);
}

TEST(DialogueSignals, AnIgnoredHangupStaysIgnored) {
  // A daemon that ignores hangups keeps its choice for the program.
  EXPECT_EQ(status_of([] {
              signal(SIGHUP, SIG_IGN);
              DialogueSignals signals(end_with_status);
              raise(SIGHUP);
              return wait_for_input(50) == Wake::kTimedOut ? 0 : 3;
            }),
            0);
}

TEST(DialogueSignals, BeforeTheSessionAPendingEndSignalEndsTheRunAndLaterOnesWait) {
  EXPECT_EQ(status_of([] {
              DialogueSignals signals(end_with_status);
              raise(SIGTERM);
              signals.end();
              return 1;
            }),
            40 + SIGTERM);
  // After the dialogue, one that comes waits, blocked, for the session.
  EXPECT_EQ(status_of([] {
              {
                DialogueSignals signals(end_with_status);
                signals.end();
              }
              raise(SIGHUP);
              sigset_t pending;
              sigpending(&pending);
              if (sigismember(&pending, SIGHUP) != 1) return 2;
              return 0;
            }),
            0);
}

TEST(DialogueSignals, AsTheProcessGoesAWaitingEndSignalGoesAndANewOneEndsIt) {
  // From the dialogue or after it: the one that waits goes with the run
  // (its status stands), and one that comes later ends the process by its
  // default action, where it stands.
  for (bool in_dialogue : {true, false}) {
    SCOPED_TRACE(in_dialogue ? "in the dialogue" : "after it");
    static bool s_in_dialogue;
    s_in_dialogue = in_dialogue;
    RunResult r = run_in_child(
        [] {
          DialogueSignals signals(end_with_status);
          if (!s_in_dialogue) signals.end();
          raise(SIGHUP);
          raise(SIGTERM);
          let_end_signals_in();
          say("dropped");
          raise(SIGHUP);
          return 1;
        },
        "");
    EXPECT_EQ(r.out, "dropped");
    EXPECT_EQ(r.status, 128 + SIGHUP);
  }
  // A daemon that ignores hangups keeps its choice here too.
  EXPECT_EQ(status_of([] {
              signal(SIGHUP, SIG_IGN);
              DialogueSignals signals(end_with_status);
              let_end_signals_in();
              raise(SIGHUP);
              return 0;
            }),
            0);
}

TEST(Waits, OutsideTheDialogueAnySignalBreaksAWaitOff) {
  EXPECT_EQ(status_of([] {
              struct sigaction sa = {};
              sa.sa_handler = [](int) {};
              sigaction(SIGALRM, &sa, nullptr);
              itimerval t = {{0, 0}, {0, 30 * 1000}};
              setitimer(ITIMER_REAL, &t, nullptr);
              if (wait_for_input(5000) != Wake::kInterrupted) return 3;
              // A pause resumes after it.
              setitimer(ITIMER_REAL, &t, nullptr);
              long long start = monotonic_ms();
              pause_until(start + 100);
              return monotonic_ms() - start >= 100 ? 0 : 4;
            }),
            0);
}
