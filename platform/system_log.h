// The system's log (syslog), where administrators and their tools (such as
// fail2ban) watch logins.
#pragma once

#include <stddef.h>

#include <string>

/// How serious a message is, in the system log's grades.
enum class LogLevel { kInfo, kNotice, kError };

/// How long past its bound (set_log_deadline) a message may wait for a
/// stalled system log.
constexpr long long STALLED_LOG_GRACE_MS = 3000;

/// Sends `text` to the system log as one message of the authorisation
/// facility (LOG_AUTHPRIV), tagged "telnet-login" with this process's id.
/// The text is escaped as escape_controls does, so that nothing typed by a
/// user can end the message early or start another. Only when this process
/// runs as root (as under a telnet daemon); otherwise does nothing.
///
/// A logger that takes no more messages (paused, its queue full) would
/// hold the run in the send, with hangups and termination requests held
/// while records are written: a message not taken by the bound (the
/// later of the login's deadline and now, plus STALLED_LOG_GRACE_MS) ends
/// the run there, the terminal's mode given back, by the end signal that
/// came meanwhile or else with status 1. So write the local records first.
void system_log(LogLevel level, const std::string& text);

/// The login's deadline on the monotonic clock (0: none), for the bound of
/// system_log.
void set_log_deadline(long long monotonic_ms);

/// Tells the system log, at error level and once per run for each `path`,
/// that a record could not be written to the file `path` (`error` is the
/// errno): "cannot write /var/log/btmp: No space left on device". The
/// login goes on without the record.
void report_write_failure(const char* path, int error);

/// As report_write_failure, with the reason in words (a library's own).
void report_write_failure_text(const char* path, const std::string& reason);

/// `text` as every record of the program writes what came from outside (a
/// typed name, a host): each control byte (below 32, and 127), each byte of
/// a C1 control character (U+0080..U+009F in UTF-8, \xc2\x80..\xc2\x9f) and
/// each byte that is not part of valid UTF-8 is written as `\xHH` (two
/// lower-case hex digits), and a backslash as `\\`. Printable ASCII and
/// valid UTF-8 above U+009F stay as they are. So the text can neither start
/// a line or message of its own nor send a terminal that shows it a command.
std::string escape_controls(const char* text);

/// Appends the escaped form of the one character (or undecodable byte) at
/// the start of `text` (not empty) to `out`, as escape_controls writes it;
/// returns how many bytes of `text` it took. For cutting an escaped text to
/// a size without splitting an escape or a character.
size_t escape_one(const char* text, std::string* out);
