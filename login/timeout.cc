#include "login/timeout.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "etcfiles/event_log.h"
#include "login/penalties.h"
#include "login/system_records.h"
#include "platform/keyboard.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "platform/system_log.h"
#include "platform/waits.h"
#include "platform/watch.h"

namespace {

constexpr int kMaxDigits = 10;  // over 300 years: more is no limit at all
// How long a last message may take, written and taken by the daemon: a
// daemon reads as soon as output arrives, so even a loaded one needs far
// less.
constexpr int kLastMessageWaitMs = 1000;

long long g_seconds = 0;      // LOGIN_TIMEOUT as read; 0: no limit
long long g_deadline_ms = 0;  // on the monotonic clock; 0: no limit
void (*g_interrupt_pause)(unsigned ms) = pause_ms;
void (*g_cleanup)() = nullptr;

// The kernel's short name (cut at 15 bytes) of telnet-login-peer, which
// inetd, stunnel and the socket units start for each connection.
constexpr char kPeerName[] = "telnet-login-pe";

/// telnet-login-peer's facts when it is the parent of this program or its
/// parent's parent (the daemon's parent: the daemon forks the program),
/// looked up once: nullptr when it is neither.
const ProcessFacts* peer_facts() {
  static ProcessFacts facts;
  static int found = -1;  // -1: not looked up yet
  if (found >= 0) return found == 1 ? &facts : nullptr;
  found = 0;
  pid_t pid = getppid();
  for (int level = 0; level < 2 && pid > 1; level++) {
    if (process_facts(pid, &facts) != 0) break;
    if (strcmp(facts.name, kPeerName) == 0) {
      found = 1;
      break;
    }
    pid = facts.parent;
  }
  return found == 1 ? &facts : nullptr;
}

/// How long ago the client connected: the age of telnet-login-peer (see
/// peer_facts), else 0, from this program's start. The peer starts with
/// the connection, before the daemon negotiates with the client; the
/// daemon may start the program much later.
long long connection_age_ms() {
  const ProcessFacts* peer = peer_facts();
  return peer != nullptr ? peer->age_ms : 0;
}

/// The at_login_timeout callback, once.
void run_cleanup() {
  void (*cleanup)() = g_cleanup;
  g_cleanup = nullptr;
  if (cleanup != nullptr) cleanup();
}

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
  g_deadline_ms = monotonic_ms() - connection_age_ms() + g_seconds * 1000;
  std_in().set_deadline(g_deadline_ms);
  set_output_deadline(g_deadline_ms);
  set_log_deadline(g_deadline_ms);
}

void stop_login_timeout() {
  g_deadline_ms = 0;
  std_in().set_deadline(0);
  set_output_deadline(0);
  set_log_deadline(0);
}

bool started_by_peer() { return peer_facts() != nullptr; }

bool login_time_is_up() { return g_deadline_ms != 0 && monotonic_ms() >= g_deadline_ms; }

void set_interrupt_pause(void (*pause)(unsigned ms)) { g_interrupt_pause = pause; }

void pause_for_interrupt() { pause_within_login_timeout(g_interrupt_pause, INTERRUPT_PAUSE_MS); }

void pause_within_login_timeout(void (*pause)(unsigned ms), unsigned ms) {
  flush_std_streams();
  if (g_deadline_ms == 0) {
    pause(ms);
    return;
  }
  long long left = g_deadline_ms - monotonic_ms();
  if (left > ms) {
    pause(ms);
    return;
  }
  if (left > 0) pause(static_cast<unsigned>(left));
  login_time_up();
}

void wait_within_login_timeout(long long end_ms) {
  bool cut = g_deadline_ms != 0 && g_deadline_ms < end_ms;
  pause_until(cut ? g_deadline_ms : end_ms);
  if (cut) login_time_up();
}

void login_time_up() {
  if (!endings_held()) end_login_timed_out();
}

void let_last_message_out() {
  long long end = monotonic_ms() + kLastMessageWaitMs;
  set_output_deadline(end);
  flush_std_streams();
  let_last_output_out(std_in().fd(), end);
}

void end_login_timed_out() {
  {
    // Recorded (and counted) before anything is shown: a client that hangs
    // up as the message arrives must not take the record with it.
    EndSignalsHeld held;
    log_event(LOG_FAILURE, "telnet login timed out", "");
    record_login_timeout();
    penalise_ended_login();
  }
  std_out().printf("\nLogin timed out after %lld seconds.\n", g_seconds);
  let_last_message_out();
  drop_typed_ahead(std_in());
  restore_terminal_mode();
  run_cleanup();
  let_end_signals_in();
  exit(1);
}

void at_login_timeout(void (*cleanup)()) { g_cleanup = cleanup; }

void end_by_signal(int signal) {
  drop_typed_ahead(std_in());
  restore_terminal_mode();
  run_cleanup();
  die_by_signal(signal);
}
