#include "platform/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include "tests/support/harness.h"

namespace {

void no_op(int) {}

volatile sig_atomic_t g_caught = 0;
void count_signal(int) { g_caught = g_caught + 1; }

/// Restores the dispositions of the signals the tests touch.
class SavedSignals {
 public:
  SavedSignals() {
    for (int i = 0; i < 5; i++) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  ~SavedSignals() {
    for (int i = 0; i < 5; i++) sigaction(kSignals[i], &saved_[i], nullptr);
  }

 private:
  static constexpr int kSignals[5] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM};
  struct sigaction saved_[5];
};

}  // namespace

TEST(InterruptsHeld, DeliversTheInterruptWhenItGoes) {
  SavedSignals saved;
  struct sigaction sa = {};
  sa.sa_handler = count_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
  g_caught = 0;
  {
    InterruptsHeld held;
    raise(SIGINT);
    raise(SIGQUIT);
    EXPECT_EQ(g_caught, 0);
    {
      InterruptsHeld nested;  // an inner hold leaves the outer one in force
    }
    EXPECT_EQ(g_caught, 0);
  }
  EXPECT_EQ(g_caught, 2);
  raise(SIGINT);  // and nothing stays held
  EXPECT_EQ(g_caught, 3);
}

TEST(SleepMs, SignalsDoNotCutThePauseShort) {
  // A user pressing Ctrl-C during the pause after a failed attempt must not
  // shorten it.
  SavedSignals saved;
  struct sigaction sa = {};
  sa.sa_handler = no_op;
  sigaction(SIGALRM, &sa, nullptr);
  itimerval t = {{0, 20 * 1000}, {0, 20 * 1000}};  // every 20 ms
  setitimer(ITIMER_REAL, &t, nullptr);
  long long start = now_ms();
  sleep_ms(300);
  long long took = now_ms() - start;
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_GE(took, 299);
}
