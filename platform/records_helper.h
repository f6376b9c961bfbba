// The release's databases of logins (wtmpdb, lastlog2: see
// platform/login_databases.h), written for this program by the helper
// telnet-login-records: their libraries are shared ones, which a static
// program cannot load, and which the prompt must not wait for. The helper
// is started only when a login happens, and only by root for a terminal.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "platform/login_records.h"

/// The helper program set_records_program named; nullptr: none.
extern const char* g_records_program;

/// Names the helper program (an absolute path fixed at build time, named
/// also by a build without the databases' libraries, which installs none).
/// When it is not there, the databases are not kept: where the release
/// keeps one (its file exists) that is told as a record that cannot be
/// written; elsewhere (Debian 12) nothing is. Inline: main calls it before
/// the prompt, where no other code's page is to be touched.
inline void set_records_program(const char* path) { g_records_program = path; }

/// Records `user` logged in on the terminal `line` from `host` (texts as
/// the records write them: escaped) in wtmpdb. Returns the record's id for
/// record_wtmpdb_logout, or 0 when nothing was recorded; a failure is told
/// to the system log (report_write_failure).
int64_t record_wtmpdb_login(const std::string& user, const std::string& line,
                            const std::string& host);

/// Records the end of the session whose login got `id` (0: none recorded).
void record_wtmpdb_logout(int64_t id);

/// Reads the last login of `user` from lastlog2 into `before` (time 0 when
/// none is recorded) and writes `now` in its place. Returns 0, or -1 when
/// this process is not root, the helper is not there, or the database
/// cannot be written (told to the system log).
int swap_lastlog2(const std::string& user, const LastLogin& now, LastLogin* before);

/// The user's session in systemd-logind (what `who` and `w` list where
/// systemd keeps no utmp), held by the records helper for as long as the
/// object lives: logind ends the session when the helper lets it go, at the
/// object's end or when this process ends. Empty when none was opened.
class LogindSession {
 public:
  LogindSession() = default;
  ~LogindSession();
  LogindSession(LogindSession&& other) noexcept;
  LogindSession& operator=(LogindSession&& other) noexcept;
  LogindSession(const LogindSession&) = delete;
  LogindSession& operator=(const LogindSession&) = delete;
  bool open() const { return helper_ > 0; }

 private:
  friend LogindSession open_logind_session(const std::string&, int32_t, const std::string&,
                                           const std::string&);
  pid_t helper_ = -1;  // the helper that holds the session
  int hold_ = -1;      // its standard input: closed, it lets the session go
};

/// A logind session for the system user `user` (uid `uid`) on the
/// terminal `line` from `host`, led by this process, so that the shell
/// started next is in it (as pam_systemd gives a PAM login one). Empty
/// when this process is not root, there is no terminal, no helper, or no
/// logind to ask (a system without systemd: nothing is told); a refusal of
/// logind's is told to the system log.
LogindSession open_logind_session(const std::string& user, int32_t uid, const std::string& line,
                                  const std::string& host);
