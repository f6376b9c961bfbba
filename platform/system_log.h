// The system's log (syslog), where administrators and their tools (such as
// fail2ban) watch logins.
#pragma once

#include <string>

/// How serious a message is, in the system log's grades.
enum class LogLevel { kInfo, kNotice, kError };

/// Sends `text` to the system log as one message of the authorisation
/// facility (LOG_AUTHPRIV), tagged "telnet-login" with this process's id.
/// The text is escaped as escape_controls does, so that nothing typed by a
/// user can end the message early or start another. Only when this process
/// runs as root (as under a telnet daemon); otherwise does nothing.
void system_log(LogLevel level, const std::string& text);

/// `text` with every control byte (below 32, and 127) written as `\xHH`
/// (two lower-case hex digits) and a backslash as `\\`; all other bytes,
/// those above 127 included, stay as they are.
std::string escape_controls(const char* text);
