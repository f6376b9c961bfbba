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
/// goes past the deadline. `remote_host` (the daemon's -h HOST, or nullptr)
/// is named in the system log's message when the time runs out; it must
/// outlive the run.
void start_login_timeout(const char* remote_host);

/// Flushes the output, then pauses `ms` with `pause`; when the deadline
/// falls within the pause, pauses until then only and ends the run.
void pause_within_login_timeout(void (*pause)(unsigned ms), unsigned ms);

/// Ends the run because the time is up: says so on standard output, drops
/// (and wipes) what the user typed ahead, gives the terminal its mode back,
/// records "telnet login timed out" in login.bad and the system log, and
/// exits with status 1.
/// The caller wipes its own secrets first.
[[noreturn]] void end_login_timed_out();
