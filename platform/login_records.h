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

/// Takes the terminal's name now: from then on terminal_line() gives it,
/// also once the terminal is gone (a hangup), so that a record written
/// after a hangup still names its line.
void keep_terminal_line();

/// What the logout needs of the login's record.
struct LoginRecord {
  bool written = false;  // a login was recorded; the logout is to be
  std::string line;      // the terminal, as in the record
  char id[4] = {};       // the record's id in utmp
  pid_t pid = 0;
  int session = 0;
  std::string host;       // the remote host, as in the record
  int64_t wtmpdb_id = 0;  // the login's record in wtmpdb; 0: none
};

/// Records `user` (the account's name, with the uid `uid`) logged in on the
/// terminal: a USER_PROCESS record for this process in utmp and wtmp, with
/// the remote host `host` as the records show it (empty: unknown) and the
/// client's numeric `address` (empty: unknown; `last -i` shows it). A
/// record the daemon left for this process or terminal (LOGIN_PROCESS) is
/// replaced, and its host and address kept when `host` is empty. Text from
/// outside is escaped as escape_controls does. This process (and so the
/// shell) also becomes the user's login for the audit system, as the
/// system's login makes it, when the system lets it: `last` takes a session
/// whose process has another login uid for one that is gone.
LoginRecord record_utmp_login(const char* user, int32_t uid, const std::string& host,
                              const std::string& address);

/// Records the end of the session that `login` began: a DEAD_PROCESS
/// record in utmp and wtmp.
///
/// A release that keeps no utmp (no /run/utmp: systemd built without it
/// lists logind's sessions instead) or no wtmp file keeps no such record
/// by design: nothing is written and nothing told. Any other failure to
/// write is told to the system log (report_write_failure).
void record_utmp_logout(const LoginRecord& login);

/// Records a failed attempt with the name `typed_name` (as typed, escaped
/// as escape_controls does) in btmp, with the remote host and the client's
/// numeric address as record_utmp_login takes them.
void record_btmp_failure(const char* typed_name, const std::string& host,
                         const std::string& address);

/// The record that the telnet daemon wrote in utmp before it started this
/// program (busybox telnetd names the client there, as "127.0.0.1:51796",
/// and not to the program).
struct DaemonRecord {
  bool found = false;  // a record of this process, or else of this terminal
  // It is a LOGIN_PROCESS record of this process on this terminal: the
  // daemon wrote it for this very run, and no one but root can have.
  bool this_run = false;
  std::string host;  // its remote host, as written; empty when none
};

/// The daemon's record for this process (or, when there is none, the
/// login or session record of this terminal), found in one read of utmp
/// (never record by record). Nothing is found when this process does not
/// run as root or standard input is no terminal.
DaemonRecord daemon_record();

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
/// (nullptr or empty: unknown; an address written with its port, as busybox
/// telnetd writes it, is kept as the address alone).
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
