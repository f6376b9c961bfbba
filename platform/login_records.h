// The system's records of logins, through the C library's utmpx interface:
// who is logged in on which terminal (utmp: `who`, `w`), past sessions
// (wtmp: `last`) and failed attempts (btmp: `lastb`); and each user's
// last login (lastlog), read and written as a file of records by uid.
//
// Records are about the terminal on standard input and this process, which
// leads the session: the process the telnet daemon started for the
// connection and that lives until the logout is recorded. They are written
// only when this process runs as root and standard input is a terminal;
// otherwise every call does nothing.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

/// The terminal on standard input as the records name it: the device path
/// without "/dev/" ("pts/3"); empty when standard input is no terminal.
std::string terminal_line();

/// What the logout needs of the login's record.
struct LoginRecord {
  bool written = false;  // a login was recorded; the logout is to be
  std::string line;      // the terminal, as in the record
  char id[4] = {};       // the record's id in utmp
  pid_t pid = 0;
  int session = 0;
};

/// Records `user` (the account's name, with the uid `uid`) logged in on the
/// terminal from `host` (nullptr or empty: unknown): a USER_PROCESS record
/// for this process in utmp and wtmp. A record the daemon left for this
/// process or terminal (LOGIN_PROCESS) is replaced. Text from outside is
/// escaped as escape_controls does. This process (and so the shell) also
/// becomes the user's login for the audit system, as the system's login
/// makes it, when the system lets it: `last` takes a session whose process
/// has another login uid for one that is gone.
LoginRecord record_utmp_login(const char* user, int32_t uid, const char* host);

/// Records the end of the session that `login` began: a DEAD_PROCESS
/// record in utmp and wtmp.
void record_utmp_logout(const LoginRecord& login);

/// Records a failed attempt with the name `typed_name` (as typed, escaped
/// as escape_controls does) from `host` in btmp.
void record_btmp_failure(const char* typed_name, const char* host);

/// The remote host that the telnet daemon wrote in its record for this
/// process or terminal (busybox telnetd names the client there, as
/// "127.0.0.1:51796", and not to the program); empty when there is none.
std::string daemon_host();

/// `host` as an address that log watchers can act on: a client's address
/// as daemons write it with its port ("127.0.0.1:51796", "[2001:db8::1]:2323")
/// without the port and brackets, and an IPv4 address mapped into IPv6
/// ("::ffff:127.0.0.1") as the IPv4 address. Any other text (a host name, a
/// bare address) is returned as it is.
std::string bare_address(const char* host);

/// A login as a last-login record keeps it. Written to a record, the texts
/// are escaped as escape_controls does; read from one, they are as the
/// record holds them (another program may have written it).
struct LastLogin {
  int64_t time = 0;  // seconds since the epoch; 0: none
  std::string line;  // the terminal ("pts/3")
  std::string host;  // the remote host
};

/// `text` escaped as escape_controls does, cut to at most `size` bytes
/// where no escape or character is split: the text of a record's field.
std::string escaped_to_fit(const char* text, size_t size);

/// This login, now, on the terminal of standard input from `host`
/// (nullptr or empty: unknown; an address with its port as bare_address
/// gives it).
LastLogin this_login(const char* host);

/// The system's last-login file, /var/log/lastlog: one record per uid, at
/// the uid times the record's size.
constexpr char kLastlogPath[] = "/var/log/lastlog";

/// Reads the last login of `uid` from the system's last-login file into
/// `before` (time 0 when none is recorded) and writes `now` in its place,
/// as the system's login keeps it. The file is never made, and never taken
/// through a symbolic link or when it is not a regular file. Returns 0, or
/// -1 (nothing read or written) when this process is not root or the file
/// cannot be used so. The caller bounds `uid`: the file grows to the
/// highest uid's record (sparse, but copies and backups read all of it).
int swap_system_lastlog(uid_t uid, const LastLogin& now, LastLogin* before);

/// The highest uid whose logins the system's last-login file keeps:
/// LASTLOG_UID_MAX of /etc/login.defs, as useradd and pam_lastlog honour
/// it, or `fallback` when the file does not set it to a number.
uint64_t lastlog_uid_max(uint64_t fallback);
