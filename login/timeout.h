// LOGIN_TIMEOUT: the whole login must be done within that many seconds of
// the program's start, or the run ends.
#pragma once

/// The limit that the text of LOGIN_TIMEOUT asks for, in seconds: decimal
/// digits only. Unset (nullptr), empty, 0, or anything else (a sign,
/// blanks, a unit, more than ten digits) asks for none: 0. A value the
/// program cannot read does not lock everyone out; it waits as without one.
long long parse_login_timeout(const char* text);

/// Starts the clock when LOGIN_TIMEOUT asks for a limit: from now on no
/// wait of the prompts, and no pause within pause_within_login_timeout,
/// goes past the deadline.
void start_login_timeout();

/// The login is decided (the user is in): from now on the time no longer
/// runs, and an interrupt pauses its full time again.
void stop_login_timeout();

/// The pause of a keyboard interrupt, run by its signal handler: `ms` from
/// now, but never past the login's deadline (none at all once it has
/// passed), so that interrupts cannot hold a login open beyond its time.
/// Interrupts that arrive during the pause are dropped, not added to it.
/// Keeps errno. Safe in a signal handler.
void pause_for_interrupt(unsigned ms);

/// Flushes the output, then pauses `ms` with `pause`; when the deadline
/// falls within the pause, pauses until then only and ends the run.
void pause_within_login_timeout(void (*pause)(unsigned ms), unsigned ms);

/// Before a run ends with a last message: lets the daemon take it from the
/// terminal (let_last_output_out, at most one second), so that a daemon
/// that closes the connection when its program ends does not drop it.
/// Keys typed meanwhile are neither read nor echoed while the prompts'
/// key mode is held.
void let_last_message_out();

/// Has `cleanup` run when the run ends because the time is up, before it
/// exits: for work that must be undone on every way out (a PAM
/// transaction's end). A later call replaces it; nullptr removes it.
void at_login_timeout(void (*cleanup)());

/// Ends the run because the time is up: says so on standard output,
/// records "telnet login timed out" in login.bad and the system log, lets
/// the message out (let_last_message_out), drops (and wipes) what the user
/// typed ahead, runs the cleanup of at_login_timeout, gives the terminal
/// its mode back and exits with status 1.
/// The caller wipes its own secrets first.
[[noreturn]] void end_login_timed_out();
