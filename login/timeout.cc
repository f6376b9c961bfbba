#include "login/timeout.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>

#include "etcfiles/event_log.h"
#include "login/penalties.h"
#include "login/system_records.h"
#include "platform/keyboard.h"
#include "platform/streams.h"
#include "platform/system.h"

namespace {

constexpr int kMaxDigits = 10;  // over 300 years: more is no limit at all
// How long a daemon gets to take the last message from the terminal: it
// reads as soon as output arrives, so even a loaded one needs far less.
constexpr int kLastMessageWaitMs = 1000;

long long g_seconds = 0;  // LOGIN_TIMEOUT as read; 0: no limit
// On the monotonic clock; 0: no limit. The interrupt handler reads it.
std::atomic<long long> g_deadline_ms{0};
static_assert(std::atomic<long long>::is_always_lock_free, "read in a signal handler");
void (*g_cleanup)() = nullptr;  // at_login_timeout's

}  // namespace

long long parse_login_timeout(const char* text) {
  if (text == nullptr) return 0;
  long long seconds = 0;
  int digits = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || ++digits > kMaxDigits) return 0;
    seconds = seconds * 10 + (*p - '0');
  }
  return seconds;
}

void start_login_timeout() {
  g_seconds = parse_login_timeout(getenv("LOGIN_TIMEOUT"));
  if (g_seconds == 0) return;
  g_deadline_ms = monotonic_ms() + g_seconds * 1000;
  std_in().set_deadline(g_deadline_ms);
}

void stop_login_timeout() {
  g_deadline_ms = 0;
  std_in().set_deadline(0);
}

void pause_for_interrupt(unsigned ms) {
  int saved_errno = errno;
  long long end = monotonic_ms() + ms;
  long long deadline = g_deadline_ms;
  if (deadline != 0 && end > deadline) end = deadline;
  sleep_until_ms(end);
  drop_pending_interrupts();
  errno = saved_errno;
}

void pause_within_login_timeout(void (*pause)(unsigned ms), unsigned ms) {
  flush_std_streams();
  if (g_deadline_ms == 0) {
    pause(ms);
    return;
  }
  long long left = g_deadline_ms.load() - monotonic_ms();
  if (left > ms) {
    pause(ms);
    return;
  }
  if (left > 0) pause(static_cast<unsigned>(left));
  end_login_timed_out();
}

void let_last_message_out() {
  flush_std_streams();
  let_last_output_out(std_in().fd(), kLastMessageWaitMs);
}

void at_login_timeout(void (*cleanup)()) { g_cleanup = cleanup; }

void end_login_timed_out() {
  {
    // Counted before the user is told: a hangup then must not skip it.
    EndSignalsHeld held;
    penalise_ended_login();
  }
  std_out().printf("\nLogin timed out after %lld seconds.\n", g_seconds);
  flush_std_streams();
  // Recorded before the wait: a hangup during it must not lose the record.
  log_event(LOG_FAILURE, "telnet login timed out", "");
  record_login_timeout();
  let_last_message_out();
  drop_typed_ahead(std_in());
  if (g_cleanup != nullptr) g_cleanup();
  restore_terminal_mode();
  exit(1);
}
