// The event log: one line per event in login.log or login.bad.
#pragma once

/// Event kinds: LOG_NORMAL goes to login.log, any other kind to login.bad.
constexpr int LOG_NORMAL = 0;
constexpr int LOG_FAILURE = 1;

/// How long a record waits for another copy of the program that is writing
/// to the same log before it gives up.
constexpr unsigned LOG_LOCK_WAIT_MS = 3000;

/// Appends "time: message: detail" and CR LF to the log of `kind` in the
/// configuration directory; the time is local, "%d/%m/%y %H:%M:%S". The
/// detail's control bytes (below 32, and 127) are written as "\xHH" (two
/// lower-case hex digits) and a backslash as "\\"; other bytes as they are.
/// Copies of the program running at once take turns: a record is written
/// whole or not at all. Returns 0, or -1 when ETC is unset, the log cannot
/// be opened or locked, or the record could not be written in full; the
/// first such failure of each log in a run (ETC unset aside) is told to the
/// system log at error level, naming the file and the reason.
int log_event(int kind, const char* message, const char* detail);
