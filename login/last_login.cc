#include "login/last_login.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "etcfiles/login_store.h"
#include "platform/as_user.h"
#include "platform/login_defs.h"
#include "platform/process.h"
#include "platform/records_helper.h"
#include "platform/streams.h"
#include "platform/system_log.h"
#include "platform/userdb.h"

namespace {

/// Whether the account stands for the system user of its name and uid:
/// that user's last logins are the system's to keep.
bool is_system_user(const passwd_entry& account, SystemUser* user) {
  return account.uid >= 0 && find_system_user(account.name, user) &&
         user->uid == static_cast<uid_t>(account.uid);
}

/// Whether the system's last logins are the place for the account's:
/// root writes them, and the account is the system user of its uid.
bool in_system_records(const passwd_entry& account) {
  SystemUser user;
  return geteuid() == 0 && is_system_user(account, &user);
}

/// Whether the uid's record lies where the system's last-login file is
/// meant to reach.
bool in_lastlog_file(const passwd_entry& account) {
  return static_cast<uint64_t>(account.uid) <= lastlog_uid_max(kLastlogUidMaxDefault);
}

/// The last login of a system user, from where the release keeps it:
/// lastlog2, keyed by name, where the release has it, else the last-login
/// file by uid. 0, or -1 when neither can be used.
int swap_system_login(const passwd_entry& account, const LastLogin& now, LastLogin* before) {
  if (swap_lastlog2(account.name, now, before) == 0) return 0;
  if (!in_lastlog_file(account)) return -1;
  return swap_system_lastlog(static_cast<uid_t>(account.uid), now, before);
}

}  // namespace

std::string last_login_line(const LastLogin& before) {
  if (before.time == 0) return "";
  std::string line = "Last login:";
  time_t when = static_cast<time_t>(before.time);
  tm local;
  char stamp[64];
  if (localtime_r(&when, &local) != nullptr &&
      strftime(stamp, sizeof stamp, " %a %b %e %H:%M:%S %Z %Y", &local) != 0) {
    line += stamp;
  }
  // What another program wrote into the system's file is shown escaped too.
  if (!before.host.empty()) line += " from " + escape_controls(before.host.c_str());
  if (!before.line.empty()) line += " on " + escape_controls(before.line.c_str());
  return line;
}

void show_and_record_last_login(const passwd_entry& account, const char* host, bool quiet) {
  const LastLogin now = this_login(host);
  // A login is kept, as every record of the system's, for a terminal: one
  // that is no terminal's (a test's pipes) has no line to show or keep.
  if (now.line.empty()) return;
  LastLogin before;
  int kept = in_system_records(account) ? swap_system_login(account, now, &before) : -1;
  if (kept != 0) kept = swap_stored_login(account.name, account.uid, now, &before);
  if (kept != 0 || quiet) return;
  std::string line = last_login_line(before);
  if (!line.empty()) std_out().printf("%s\n", line.c_str());
}

bool login_is_hushed(const passwd_entry& account) {
  if (account.home[0] != '/') return false;
  std::string path = account.home;
  if (path.back() != '/') path += '/';
  path += ".hushlogin";
  // The groups the session gives the account: the system's groups of the
  // system user it is, else its gid alone.
  SystemUser user;
  gid_t gid = static_cast<gid_t>(account.gid);
  ProcessUser as = {
      account.uid, account.gid,
      is_system_user(account, &user) ? system_groups(account.name, gid) : std::vector<gid_t>{gid}};
  return exists_as_user(path.c_str(), as);
}
