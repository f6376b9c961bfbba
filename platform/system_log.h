// The system's log (syslog), where administrators and their tools (such as
// fail2ban) watch logins.
#pragma once

#include <stddef.h>

#include <string>

/// How serious a message is, in the system log's grades.
enum class LogLevel { kInfo, kNotice, kError };

/// Sends `text` to the system log as one message of the authorisation
/// facility (LOG_AUTHPRIV), tagged "telnet-login" with this process's id.
/// The text is escaped as escape_controls does, so that nothing typed by a
/// user can end the message early or start another. Only when this process
/// runs as root (as under a telnet daemon); otherwise does nothing.
void system_log(LogLevel level, const std::string& text);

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
