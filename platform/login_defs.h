// The system's login settings in /etc/login.defs, as far as a session
// started by this program follows them like one of the system's login.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

/// UMASK when login.defs gives none (login.defs(5)).
constexpr int kDefaultLoginUmask = 022;

/// The value text of the setting `name` in the login.defs text `text`
/// (`size` bytes): lines of a name and a value split by blanks, '#' as the
/// first character that is not a blank starting a comment, the last line
/// of the name counting. The value is the rest of the line without the
/// blanks around it. False when no line names it.
bool login_defs_value(const char* text, size_t size, const char* name, std::string* value);

/// /etc/login.defs's text (at most its first megabyte); empty when it
/// cannot be read.
std::string read_login_defs();

/// UMASK of the login.defs text `text` (`size` bytes), as login_defs_value
/// finds it. The value is read as login.defs(5) reads numbers: decimal,
/// octal after a leading 0, hexadecimal after 0x. kDefaultLoginUmask when
/// there is no UMASK line, or when its value is no such number or not a
/// mask (above 0777).
int login_defs_umask(const char* text, size_t size);

/// LASTLOG_UID_MAX of /etc/login.defs, the highest uid whose logins the
/// system's last-login file keeps, as useradd and pam_lastlog honour it;
/// `fallback` when the file does not set it to a number (read as UMASK's).
uint64_t lastlog_uid_max(uint64_t fallback);

/// Sets this process's file mode creation mask to UMASK of
/// /etc/login.defs (kDefaultLoginUmask when the file cannot be read), the
/// one the system's login starts a session with.
void take_login_defs_umask();
