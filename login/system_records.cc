#include "login/system_records.h"

#include <string.h>

#include <string>

#include "login/remote_client.h"
#include "platform/records_helper.h"
#include "platform/system_log.h"
#include "platform/userdb.h"

namespace {

/// The failure's reason as the system's login words it, by login.bad's
/// message; any other failure reads as an authentication failure.
const char* syslog_reason(const char* reason) {
  static const struct {
    const char* bad_log;
    const char* syslog;
  } kReasons[] = {
      {"no such user", "User not known to the underlying authentication module"},
      {"wrong password for user", "Authentication failure"},
      {"login not permitted", "Permission denied"},
  };
  for (const auto& r : kReasons) {
    if (strcmp(reason, r.bad_log) == 0) return r.syslog;
  }
  return "Authentication failure";
}

/// " FROM address", the client's numeric address from the connection, or
/// nothing when it is unknown: a host name, or a daemon's -h HOST that
/// merely looks like an address, is never written where a log watcher
/// would take it for the client's address.
std::string from() {
  const std::string& address = remote_address();
  return address.empty() ? "" : " FROM " + address;
}

/// The terminal for messages: `line`, or standard input's line; "?"
/// without one.
std::string on_terminal(const std::string& line = terminal_line()) {
  return " ON " + (line.empty() ? std::string("?") : line);
}

}  // namespace

void record_failed_login(int attempt, const char* typed_name, const char* reason) {
  record_btmp_failure(typed_name, remote_host(), remote_address());
  system_log(LogLevel::kNotice, "FAILED LOGIN " + std::to_string(attempt) + from() + " FOR " +
                                    typed_name + ", " + syslog_reason(reason));
}

void record_account_file_error(const char* path, int error) {
  system_log(LogLevel::kError,
             std::string("cannot read account file ") + path + ": " + strerror(error));
}

void record_login_refused(const char* account_name, const char* file) {
  system_log(LogLevel::kNotice,
             "LOGIN REFUSED" + on_terminal() + " BY " + account_name + from() + " (" + file + ")");
}

void record_too_many_tries(int attempts, const char* typed_name) {
  system_log(LogLevel::kNotice, "TOO MANY LOGIN TRIES (" + std::to_string(attempts) + ")" + from() +
                                    " FOR " + typed_name);
}

void record_source_refused(const std::string& detail) {
  system_log(LogLevel::kNotice, "LOGIN REFUSED" + on_terminal() + from() + " (" + detail + ")");
}

void record_login_timeout() {
  system_log(LogLevel::kNotice, "LOGIN TIMED OUT" + on_terminal() + from());
}

LoginRecord record_session_start(const passwd_entry& account, bool release_databases) {
  // A session as root stands out, as the system's login makes it.
  LogLevel level = account.uid == 0 ? LogLevel::kNotice : LogLevel::kInfo;
  system_log(level, "LOGIN" + on_terminal() + " BY " + account.name + from());
  LoginRecord login =
      record_utmp_login(account.name, account.uid, remote_host(), remote_address());
  if (login.written && release_databases) {
    login.wtmpdb_id =
        record_wtmpdb_login(escaped_to_fit(account.name, 256), login.line, login.host);
  }
  return login;
}

LogindSession open_account_session(const passwd_entry& account, const LoginRecord& login) {
  SystemUser user;
  if (g_records_program == nullptr || !login.written || account.uid < 0 || !find_system_user(account.name, &user) ||
      user.uid != static_cast<uid_t>(account.uid)) {
    return LogindSession();
  }
  return open_logind_session(account.name, account.uid, login.line, login.host);
}

void record_shell_failure(const char* account_name, const char* path, int error) {
  system_log(LogLevel::kError, std::string("CANNOT EXECUTE ") + path + on_terminal() + " BY " +
                                   account_name + from() + ": " + strerror(error));
}

void record_session_end(const char* account_name, const LoginRecord& login) {
  record_utmp_logout(login);
  record_wtmpdb_logout(login.wtmpdb_id);
  // After a hangup the terminal is gone (vhangup): it is the one the login
  // was recorded on.
  std::string line = login.line.empty() ? terminal_line() : login.line;
  system_log(LogLevel::kInfo, "LOGOUT" + on_terminal(line) + " BY " + account_name + from());
}
