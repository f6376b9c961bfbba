// The system's login settings in /etc/login.defs, as far as a session
// started by this program follows them like one of the system's login.
#pragma once

#include <stddef.h>

/// UMASK when login.defs gives none (login.defs(5)).
constexpr int kDefaultLoginUmask = 022;

/// UMASK of the login.defs text `text` (`size` bytes): lines of a name and
/// a value split by blanks, '#' as the first character that is not a blank
/// starting a comment, the last UMASK line counting. The value is read as
/// login.defs(5) reads numbers: decimal, octal after a leading 0,
/// hexadecimal after 0x. kDefaultLoginUmask when there is no UMASK line,
/// or when its value is no such number or not a mask (above 0777).
int login_defs_umask(const char* text, size_t size);

/// Sets this process's file mode creation mask to UMASK of
/// /etc/login.defs (kDefaultLoginUmask when the file cannot be read), the
/// one the system's login starts a session with.
void take_login_defs_umask();
