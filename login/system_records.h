// What the system learns of each run, beside login.log and login.bad: one
// system log message per event, in the forms the system's own login writes
// (so that log watchers such as fail2ban can act on them), and the
// terminal's records in utmp, wtmp and btmp. All of it only when running as
// root; see platform/system_log.h and platform/login_records.h.
//
// The client is named as login/remote_client.h finds it: in the system log
// by its numeric address from the connection (" FROM 203.0.113.9"), which
// fail2ban bans, and never by a host name; when the address is unknown the
// messages leave their " FROM ..." part out, so that nothing a log watcher
// could take for an address is written. utmp, wtmp and btmp show the remote
// host as the daemon named it (-h HOST), with the address beside it when
// known.
// Every text from outside (typed names, the host) is escaped, so that it
// cannot forge a message or the parts a filter reads.
#pragma once

#include <string>

#include "platform/login_records.h"
#include "platform/records_helper.h"
#include "pwd/passwd.h"

/// A failed attempt, the `attempt`th of the run, with the name as typed
/// (the caller passes "UNKNOWN" for a name that matches no account): a
/// btmp record, then "FAILED LOGIN 1 FROM 203.0.113.9 FOR alice,
/// Authentication failure" (the local record first: a stalled system log
/// loses only its own line). `reason` is the failure's login.bad message
/// ("no such user", "wrong password for user", "login not permitted").
void record_failed_login(int attempt, const char* typed_name, const char* reason);

/// The account file `path` could not be read (`error` is the errno): a
/// configuration error, not a client's failure. "cannot read account file
/// /etc/telnet-login/passwd: No such file or directory", at error level.
void record_account_file_error(const char* path, int error);

/// A right password for `account_name`, refused because the nologin file
/// `file` exists: "LOGIN REFUSED ON pts/3 BY alice FROM 203.0.113.9
/// (/etc/nologin)". Not a failure of the client's: no btmp record.
void record_login_refused(const char* account_name, const char* file);

/// The run gives up after `attempts` failures, the last with `typed_name`:
/// "TOO MANY LOGIN TRIES (5) FROM 203.0.113.9 FOR alice".
void record_too_many_tries(int attempts, const char* typed_name);

/// A connection refused before its first prompt, because its source has failed too often: "LOGIN
/// REFUSED ON pts/3 FROM 203.0.113.9 (penalty: 12 failures, 4 minutes left)" (`detail` is the part
/// in parentheses). Not an attempt: no btmp record.
void record_source_refused(const std::string& detail);

/// The wait for a login timed out: "LOGIN TIMED OUT ON pts/3 FROM
/// 203.0.113.9".
void record_login_timeout();

/// The session of `account` begins on the terminal: "LOGIN ON pts/3 BY
/// alice FROM 203.0.113.9" and the utmp and wtmp login records, and, with
/// `release_databases`, the login in the release's wtmpdb where it keeps
/// one (platform/records_helper.h). A PAM session leaves that to its
/// modules (pam_wtmpdb), so that no login is in it twice. The result is
/// for record_session_end.
LoginRecord record_session_start(const passwd_entry& account, bool release_databases);

/// A logind session for this login of `account` when it is the system
/// user of its name and uid (as pam_systemd gives a PAM login one), so
/// that `who` and `w` list it where systemd keeps no utmp; held until the
/// object goes. Empty for any other account, and without the records
/// helper (platform/records_helper.h).
LogindSession open_account_session(const passwd_entry& account, const LoginRecord& login);

/// The account's shell `path` could not be started (`error` is the errno):
/// "CANNOT EXECUTE /bin/sh ON pts/3 BY alice FROM 203.0.113.9: No such file
/// or directory".
void record_shell_failure(const char* account_name, const char* path, int error);

/// The session ends: the utmp, wtmp (and wtmpdb) logout records, then "LOGOUT ON
/// pts/3 BY alice FROM 203.0.113.9", naming the terminal the login was
/// recorded on (after a hangup it is no longer there to ask).
void record_session_end(const char* account_name, const LoginRecord& login);
