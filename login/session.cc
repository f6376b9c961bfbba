#include "login/session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "etcfiles/notice.h"
#include "platform/process.h"
#include "platform/streams.h"

namespace {

/// The shell field, cut into program path and argument text.
constexpr size_t kCommandSize = 512;

/// The variables that describe the account to the shell, in the order they
/// are set and removed.
constexpr const char* kAccountVariables[] = {"USER",     "LOGNAME", "FULLNAME", "UNIX.UID",
                                             "UNIX.GID", "HOME",    "SHELL"};

void greet_user() {
  if (show_file("motd") != 0) std_out().puts("login successful.\n");
}

/// USER and LOGNAME carry the name as the account file spells it. setenv
/// copies, so no value is ever cut short.
void describe_account(const passwd_entry& account) {
  char uid[16], gid[16];
  snprintf(uid, sizeof uid, "%d", static_cast<int>(account.uid));
  snprintf(gid, sizeof gid, "%d", static_cast<int>(account.gid));
  const char* values[] = {account.name, account.name, account.fullname, uid,
                          gid,          account.home, account.shell};
  for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
    setenv(kAccountVariables[i], values[i], 1);
  }
}

void forget_account() {
  for (const char* name : kAccountVariables) unsetenv(name);
}

/// A home that cannot be entered leaves the current directory as it is.
void enter_home(const char* home) {
  int ignored = chdir(home);
  (void)ignored;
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

/// Runs the shell under the account's ids; the result is not used: the
/// session ends either way.
void run_shell(const passwd_entry& account) {
  char command[kCommandSize];
  const char* arg_text;
  if (cut_command(account.shell, command, &arg_text) != 0) return;
  ProcessUser user = {account.name, account.uid, account.gid};
  // What we wrote must reach the user before anything the shell writes.
  flush_std_streams();
  run_program_and_wait(command, arg_text, &user);
}

}  // namespace

void run_session(const passwd_entry& account) {
  greet_user();
  describe_account(account);
  enter_home(account.home);
  run_shell(account);
  forget_account();
}
