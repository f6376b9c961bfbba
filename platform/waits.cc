#include "platform/waits.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "platform/system.h"

namespace {

// SIGHUP and SIGTERM end the run; SIGINT and SIGQUIT interrupt it. The
// order is that of DialogueSignals' saved actions.
constexpr int kSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
constexpr int kEndSignals = 2;  // the first two

// Shared with the handler: the first end signal noted (0: none), and
// whether a keyboard interrupt was noted and not yet taken.
volatile sig_atomic_t g_end_noted = 0;
volatile sig_atomic_t g_interrupt_noted = 0;
// A DialogueSignals lives: the waits let its signals in.
volatile sig_atomic_t g_active = 0;
// The mask inside the waits: the one outside, with the four let in.
sigset_t g_wait_mask;
void (*g_end_action)(int) = nullptr;
int g_holds = 0;  // holds of the endings that live
// The DialogueSignals object that lives and has not handed over, if any.
DialogueSignals* g_dialogue = nullptr;

void note(int signal) {
  if (signal == SIGHUP || signal == SIGTERM) {
    if (g_end_noted == 0) g_end_noted = signal;
  } else {
    g_interrupt_noted = 1;
  }
}

sigset_t set_of(int first, int count) {
  sigset_t set;
  sigemptyset(&set);
  for (int i = first; i < first + count; i++) sigaddset(&set, kSignals[i]);
  return set;
}

/// Ends the run for an end signal that has come, when nothing holds the
/// endings.
void end_if_ended() {
  if (!g_active || g_holds > 0 || g_end_action == nullptr) return;
  int signal = end_signal_received();
  if (signal != 0) g_end_action(signal);
}

/// Notes the dialogue's signals that wait, blocked. A wait whose descriptor
/// was ready at once returns with the signals still blocked (ppoll lets
/// them in only while it sleeps): a hangup that came with the terminal's
/// end would wait behind it. True when one was taken.
bool take_pending() {
  if (!g_active) return false;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  bool taken = false;
  for (int s : kSignals) {
    if (sigismember(&pending, s) != 1) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, s);
    timespec now = {0, 0};
    if (sigtimedwait(&one, nullptr, &now) == s) {
      note(s);
      taken = true;
    }
  }
  return taken;
}

/// Drops the keyboard interrupts noted and those that wait, blocked.
void drop_interrupts() {
  g_interrupt_noted = 0;
  if (!g_active) return;
  sigset_t interrupts = set_of(kEndSignals, 2);
  timespec now = {0, 0};
  while (sigtimedwait(&interrupts, nullptr, &now) > 0) {
  }
}

}  // namespace

DialogueSignals::DialogueSignals(void (*end)(int)) {
  g_end_action = end;
  g_end_noted = 0;
  g_interrupt_noted = 0;
  struct sigaction sa = {};
  sa.sa_handler = note;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = 0;  // no SA_RESTART: a wait that one breaks off looks at the notes
  sigset_t taken;
  sigemptyset(&taken);
  for (int i = 0; i < 4; i++) {
    if (sigaction(kSignals[i], nullptr, &saved_[i]) != 0) continue;
    bool ignored = !(saved_[i].sa_flags & SA_SIGINFO) && saved_[i].sa_handler == SIG_IGN;
    if (!ignored) sigaddset(&taken, kSignals[i]);
  }
  // Blocked before the handlers go in: from here on none of them acts
  // outside a wait.
  sigset_t outside;
  sigprocmask(SIG_BLOCK, &taken, &outside);
  for (int i = 0; i < 4; i++) {
    if (sigismember(&taken, kSignals[i]) == 1) {
      installed_[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
    }
  }
  g_wait_mask = outside;
  for (int s : kSignals) sigdelset(&g_wait_mask, s);
  g_active = 1;
  g_dialogue = this;
}

void DialogueSignals::end() {
  if (active_) end_if_ended();
  hand_over();
}

void DialogueSignals::pass_on() {
  int signal = active_ ? end_signal_received() : 0;
  bool noted = g_end_noted != 0;
  hand_over();
  // One still pending stays so by itself; one taken as a note is not.
  if (noted) raise(signal);
}

void DialogueSignals::hand_over() {
  if (!active_) return;
  active_ = false;
  g_active = 0;
  g_dialogue = nullptr;
  for (int i = 0; i < kEndSignals; i++) {
    if (installed_[i]) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  sigset_t interrupts = set_of(kEndSignals, 2);
  sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
}

void let_end_signals_in() {
  if (g_dialogue != nullptr) g_dialogue->hand_over();
  sigset_t ends = set_of(0, kEndSignals);
  timespec now = {0, 0};
  while (sigtimedwait(&ends, nullptr, &now) > 0) {
  }
  sigprocmask(SIG_UNBLOCK, &ends, nullptr);
}

Wake wait_for(int fd, short events, long long deadline_ms, bool interruptible) {
  bool looked = false;
  for (;;) {
    if (g_end_noted != 0 && g_active) {
      end_if_ended();
      return Wake::kEnded;  // held: the run ends when the hold goes
    }
    if (interruptible && g_interrupt_noted) {
      g_interrupt_noted = 0;
      return Wake::kInterrupted;
    }
    timespec left_ts;
    timespec* timeout = nullptr;
    if (deadline_ms != 0) {
      // A deadline that has passed leaves one look, without waiting.
      long long left = deadline_ms - monotonic_ms();
      if (left <= 0 && looked) return Wake::kTimedOut;
      if (left < 0) left = 0;
      left_ts = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
      timeout = &left_ts;
    }
    looked = true;
    pollfd p = {fd, events, 0};
    int r =
        ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, timeout, g_active ? &g_wait_mask : nullptr);
    if (r > 0) {
      if (take_pending()) continue;  // the notes come first
      return Wake::kReady;
    }
    if (r == 0) continue;  // the deadline is looked at again
    if (errno != EINTR) return Wake::kReady;
    // In the dialogue the notes say what came (another signal's handler
    // just resumes the wait); outside it, a signal breaks the wait off.
    if (!g_active) return Wake::kInterrupted;
  }
}

Wake pause_until(long long end_ms) {
  Wake w = Wake::kTimedOut;
  while (w != Wake::kEnded && monotonic_ms() < end_ms) w = wait_for(-1, 0, end_ms, false);
  drop_interrupts();
  return w == Wake::kEnded ? w : Wake::kTimedOut;
}

void pause_ms(unsigned ms) { pause_until(monotonic_ms() + ms); }

void hold_endings() { g_holds++; }

void release_endings() {
  if (g_holds > 0) g_holds--;
  end_if_ended();
}

bool endings_held() { return g_holds > 0; }

bool ending_noted() { return g_end_noted != 0; }

EndSignalsHeld::EndSignalsHeld() {
  sigset_t set = set_of(0, kEndSignals);
  sigprocmask(SIG_BLOCK, &set, &saved_);
  hold_endings();
}

EndSignalsHeld::~EndSignalsHeld() {
  // Outside the dialogue a signal held meanwhile is delivered as the mask
  // comes back; in it, the release ends the run.
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
  release_endings();
}

int end_signal_received() {
  if (g_end_noted != 0) return g_end_noted;
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int i = 0; i < kEndSignals; i++) {
    if (sigismember(&pending, kSignals[i]) == 1) return kSignals[i];
  }
  return 0;
}

void die_by_signal(int signal) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  raise(signal);                            // pending while blocked...
  sigprocmask(SIG_UNBLOCK, &set, nullptr);  // ...and delivered here
  _exit(128 + signal);                      // a signal whose default is not to end the run
}
