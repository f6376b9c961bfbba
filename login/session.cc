#include "login/session.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "etcfiles/notice.h"
#include "login/last_login.h"
#include "login/remote_client.h"
#include "login/system_records.h"
#include "platform/login_defs.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "platform/userdb.h"

extern char** environ;

namespace {

/// The shell field, cut into program path and argument text.
constexpr size_t kCommandSize = 512;

constexpr char kUserPath[] = "/usr/local/bin:/usr/bin:/bin";
constexpr char kRootPath[] = "/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";

/// The message of the day, or "login successful." when there is none or
/// the user asked for a quiet login.
void greet_user(bool hushed) {
  if (hushed || show_file("motd") != 0) std_out().puts("login successful.\n");
}

/// The daemon's variables that describe the user's terminal and language.
bool kept_from_daemon(const char* entry) {
  static const char* const kKept[] = {"TERM=", "TZ=", "LANG=", "LANGUAGE="};
  for (const char* k : kKept) {
    if (strncmp(entry, k, strlen(k)) == 0) return true;
  }
  return strncmp(entry, "LC_", 3) == 0 && strchr(entry, '=') != nullptr;
}

/// Copies the shell field into `command` and cuts it at its first space:
/// `command` keeps the program path, *arg_text points at the rest (the empty
/// text when there is no space). Returns -1 when the field does not fit:
/// cut short, it could name another program.
int cut_command(const char* shell, char (&command)[kCommandSize], const char** arg_text) {
  size_t len = strlen(shell);
  if (len >= sizeof command) return -1;
  memcpy(command, shell, len + 1);
  char* space = strchr(command, ' ');
  if (space == nullptr) {
    *arg_text = command + len;
  } else {
    *space = '\0';
    *arg_text = space + 1;
  }
  return 0;
}

/// A relative program path starts from the home field's text, whatever
/// the current directory is and whether the home can be entered.
std::string program_path(const char* command, const char* home) {
  if (command[0] == '/' || command[0] == '\0') return command;
  std::string path = home;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + command;
}

/// "-" and the program's base name: the shell then runs as a login shell
/// (a Bourne shell reads /etc/profile and ~/.profile).
std::string login_argv0(const char* command) {
  const char* slash = strrchr(command, '/');
  return std::string("-") + (slash != nullptr ? slash + 1 : command);
}

/// The system's supplementary groups of the system user of the account's
/// name, but only when that user is the account (the same uid): a telnet
/// account must not borrow the groups of a system user whose name it
/// merely shares. Otherwise the account's gid alone.
std::vector<gid_t> account_groups(const passwd_entry& account) {
  gid_t gid = static_cast<gid_t>(account.gid);
  SystemUser system_user;
  if (account.uid >= 0 && find_system_user(account.name, &system_user) &&
      system_user.uid == static_cast<uid_t>(account.uid)) {
    return system_groups(account.name, gid);
  }
  return {gid};
}

/// `env` with each of `added`'s variables in place of one of the same
/// name, or after them.
void add_variables(std::vector<std::string>& env, const std::vector<std::string>& added) {
  for (const std::string& a : added) {
    size_t eq = a.find('=');
    if (eq == std::string::npos) continue;
    auto same = [&](const std::string& e) { return e.compare(0, eq + 1, a, 0, eq + 1) == 0; };
    auto it = std::find_if(env.begin(), env.end(), same);
    if (it != env.end()) {
      *it = a;
    } else {
      env.push_back(a);
    }
  }
}

/// What a session source adds to the session.
struct SourceAdds {
  std::vector<std::string> env;
  std::vector<gid_t> groups;
};

/// Runs the shell under the account's ids and waits for it. Returns 0, or
/// the errno of a start that failed, with *tried set to the program path.
int run_shell(const passwd_entry& account, const SourceAdds* adds, std::string* tried) {
  char command[kCommandSize];
  const char* arg_text;
  if (cut_command(account.shell, command, &arg_text) != 0) {
    const char* space = strchr(account.shell, ' ');
    tried->assign(account.shell, space != nullptr ? space - account.shell : strlen(account.shell));
    return E2BIG;
  }
  *tried = program_path(command, account.home);
  std::string argv0 = login_argv0(command);
  std::vector<std::string> env = login_environment(account);
  if (adds != nullptr) add_variables(env, adds->env);
  std::string no_home = std::string("No directory ") + account.home + "; starting in /\n";
  ProcessUser user = {account.uid, account.gid,
                      adds != nullptr ? adds->groups : account_groups(account)};

  ProgramStart start;
  start.path = tried->c_str();
  start.argv0 = argv0.c_str();
  start.arg_text = arg_text;
  start.env = &env;
  start.directory = account.home;
  start.no_directory_notice = no_home.c_str();
  start.user = &user;  // and this process's umask (run_session's)
  // What we wrote must reach the user before anything the shell writes.
  flush_std_streams();
  int error = 0;
  run_program_and_wait(start, &error);
  return error;
}

}  // namespace

std::vector<std::string> login_environment(const passwd_entry& account) {
  std::vector<std::string> env;
  std::vector<std::string> kept_names;
  for (char** e = environ; *e != nullptr; e++) {
    if (!kept_from_daemon(*e)) continue;
    std::string name(*e, strchr(*e, '=') - *e);
    bool seen = false;
    for (const std::string& n : kept_names) seen = seen || n == name;
    if (seen) continue;  // the first of a name is the one getenv gives
    kept_names.push_back(name);
    env.push_back(*e);
  }
  // USER and LOGNAME carry the name as the account file spells it.
  const char* names[] = {"USER", "LOGNAME", "FULLNAME", "UNIX.UID", "UNIX.GID", "HOME", "SHELL"};
  std::string values[] = {account.name,
                          account.name,
                          account.fullname,
                          std::to_string(account.uid),
                          std::to_string(account.gid),
                          account.home,
                          account.shell};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
    env.push_back(std::string(names[i]) + "=" + values[i]);
  }
  if (const char* comspec = getenv("COMSPEC")) env.push_back(std::string("COMSPEC=") + comspec);
  env.push_back("TELNET_COMSPEC=");
  env.push_back(std::string("PATH=") + (account.uid == 0 ? kRootPath : kUserPath));
  env.push_back(std::string("MAIL=/var/mail/") + account.name);
  return env;
}

int run_session(const passwd_entry& account, SessionSource* source) {
  // A quiet login (~/.hushlogin) shows neither the last login nor motd.
  const bool hushed = login_is_hushed(account);
  if (source == nullptr) {
    show_and_record_last_login(account, remote_host().c_str(), hushed);
    greet_user(hushed);
  }
  // From the first record to the last, a hangup or termination request
  // ends the shell, not this process: the logout is always recorded.
  ProgramSignalGuard signals;
  // The session starts from the system login's umask, whatever the
  // daemon's was (000 under a careless one); PAM's session modules
  // (pam_umask) may set another, which the shell keeps.
  take_login_defs_umask();
  SourceAdds adds;
  if (source != nullptr) {
    // The source's modules show the last login (pam_lastlog), unless quiet.
    // A session that cannot be opened is not greeted.
    source->set_quiet(hushed);
    if (source->open(&adds.env, &adds.groups) != 0) return kSessionRefused;
    greet_user(hushed);
  }
  std::string name = account.name;  // the account's texts are the lookup's
  // A PAM session's modules keep the release's databases (pam_wtmpdb).
  LoginRecord login = record_session_start(account, source == nullptr);
  // A PAM session's pam_systemd gives it to logind; a system user's
  // account-file login gets one here, which the shell started next is in.
  LogindSession logind = source == nullptr ? open_account_session(account, login) : LogindSession();
  std::string tried;
  int error = run_shell(account, source != nullptr ? &adds : nullptr, &tried);
  if (error != 0) {
    std_out().printf("Cannot execute %s: %s\n", tried.c_str(), strerror(error));
    flush_std_streams();
    record_shell_failure(name.c_str(), tried.c_str(), error);
  }
  logind = LogindSession();  // the session ends with the shell
  record_session_end(name.c_str(), login);
  if (source != nullptr) source->close();
  return error == 0 ? 0 : -1;
}
