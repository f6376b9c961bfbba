// LOGIN_TIMEOUT (the whole login must be done within that many seconds of
// the connection's start, or the run ends), and the other ways the login
// dialogue ends before its attempts are over: a hangup or a termination
// request.
#pragma once

/// The limit that the text of LOGIN_TIMEOUT asks for, in seconds: decimal
/// digits only. Unset (nullptr), empty, 0, or anything else (a sign,
/// blanks, a unit, more than ten digits) asks for none: 0. A value the
/// program cannot read does not lock everyone out; it waits as without one.
long long parse_login_timeout(const char* text);

/// Starts the clock when LOGIN_TIMEOUT asks for a limit, from the
/// connection's start when telnet-login-peer began it (see
/// connection_age_ms in timeout.cc), else from now: from now on no
/// wait of the prompts, no pause within pause_within_login_timeout and no
/// write to the terminal goes past the deadline, and a stalled system log
/// holds the run no longer than a little past it (system_log).
void start_login_timeout();

/// The login is decided (the user is in): from now on the time no longer
/// runs.
void stop_login_timeout();

/// True when telnet-login-peer began this connection (it is the parent of
/// this program or the daemon's parent): it keeps the connection's
/// deadline and holds its source's slot (login/peer_command.h).
bool started_by_peer();

/// True once the login's deadline has passed.
bool login_time_is_up();

/// How long a keyboard interrupt (Ctrl-C, Ctrl-\) pauses the dialogue.
constexpr unsigned INTERRUPT_PAUSE_MS = 5000;

/// How the pause of a keyboard interrupt is spent (by default pause_ms; the
/// driver gives the pause it spends after a failure).
void set_interrupt_pause(void (*pause)(unsigned ms));

/// The pause of a keyboard interrupt that broke off a prompt:
/// INTERRUPT_PAUSE_MS, but never past the login's deadline, so that
/// interrupts cannot hold a login open beyond its time (as
/// pause_within_login_timeout). Interrupts that come meanwhile are dropped,
/// not added to it.
void pause_for_interrupt();

/// Flushes the output, then pauses `ms` with `pause`; when the deadline
/// falls within the pause, pauses until then only and ends the run
/// (login_time_up).
void pause_within_login_timeout(void (*pause)(unsigned ms), unsigned ms);

/// Pauses (pause_until) until the monotonic clock reaches `end_ms`, but not
/// past the deadline, where the run ends (login_time_up). Unlike
/// pause_within_login_timeout it writes nothing first: what the user sees
/// after this pause must not leave before it, not even a line end.
void wait_within_login_timeout(long long end_ms);

/// The dialogue has found the time up: ends the run (end_login_timed_out),
/// unless an attempt's endings are held (hold_endings): then returns, and
/// the run ends at the next pause, once the attempt is recorded.
void login_time_up();

/// Before a run ends with a last message: writes it, then lets the daemon
/// take it from the terminal, for at most one second in all (a client
/// that reads nothing holds it no longer), so that a daemon that closes
/// the connection when its program ends does not drop it. Keys typed
/// meanwhile are neither read nor echoed while the prompts' key mode is
/// held.
void let_last_message_out();

/// Ends the run because the time is up: records "telnet login timed out"
/// in login.bad and the system log (before anything is shown, so that a
/// hangup cannot lose them), says so on standard output, lets the message
/// out (let_last_message_out), drops (and wipes) what the user typed
/// ahead, gives the terminal its mode back, runs the at_login_timeout
/// callback and exits with status 1. The caller wipes its own secrets
/// first.
[[noreturn]] void end_login_timed_out();

/// `cleanup` runs before the run ends on a timeout (end_login_timed_out)
/// or, during the dialogue, by a hangup or termination request
/// (end_by_signal), after the terminal has its mode back. One callback;
/// a later call replaces it, nullptr removes it.
void at_login_timeout(void (*cleanup)());

/// The dialogue's end for a hangup or termination request (the end action
/// of DialogueSignals): drops what was typed ahead, gives the terminal its
/// mode back, runs the at_login_timeout callback, and ends the run by
/// `signal`.
[[noreturn]] void end_by_signal(int signal);
