// The commands that only read the file: verify, list and check.
#include <crypt.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/account_rules.h"
#include "admin/accounts.h"
#include "admin/command_line.h"
#include "admin/commands.h"
#include "admin/password_input.h"
#include "admin/tool.h"
#include "login/password_check.h"

namespace {

/// What is wrong with who may read or change the account file itself:
/// others than its owner must not (it holds the hashes, and whoever can
/// write it chooses every account's rights), and run as root, the owner
/// must be root.
std::vector<std::string> file_access_problems(const char* path) {
  std::vector<std::string> found;
  struct stat st;
  if (stat(path, &st) != 0) return found;
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    found.push_back("readable by others than its owner: the password hashes are exposed");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    found.push_back("writable by others than its owner: they can change any account");
  }
  if (geteuid() == 0 && st.st_uid != 0) {
    found.push_back("owned by uid " + std::to_string(st.st_uid) +
                    ", not root: that user can change any account");
  }
  return found;
}

}  // namespace

// The order of the tests decides the message: an over-long line is refused and a missing account
// reported before any prompt, then come the lock, the password and the fields the login needs.
// Only an account that passes them all gives kExitOk.
int cmd_verify(Context& ctx) {
  const char* name = ctx.opt.name;
  ReadFile in;
  int r = read_only(ctx, &in, true);
  if (r != kExitOk) return r;
  passwd_entry e;
  char line[PW_LINE_SIZE];
  // The login reads at most MAX_NAME_LENGTH characters of a name: a longer
  // one never finds an account.
  const passwd_entry* found =
      strlen(name) > MAX_NAME_LENGTH ? nullptr : pw_lookup_text(in.text, name, -1, &e, line);
  // The looked-up line carries the account's password field, so it is wiped as soon as the lookup
  // is done. From here on `found` may only be compared with nullptr, since its texts may lie in
  // the wiped buffer.
  explicit_bzero(line, sizeof line);
  if ((r = refuse_overlong(ctx, in.file, name)) != 0) return r;
  const Account* as_written = in.file.find(name);
  // Both readings must have the account: the lookup stands for what the login finds, and the
  // parsed copy supplies the fields as texts for the checks below.
  if (found == nullptr || as_written == nullptr) return say_no_account(ctx, in.file, name);
  Account a = *as_written;

  Secret s;
  if ((r = ctx.opt.given & kOptStdin ? read_stdin_password(&s)
                                     : read_typed_password(false, "Password: ", &s)) != 0) {
    return r;
  }
  // The login keeps the first MAX_PASSWORD_LENGTH characters typed.
  s.text[std::min(s.length, MAX_PASSWORD_LENGTH)] = '\0';
  const char* who = a.name.c_str();
  // Comes before the comparison, so a locked account is reported as locked whatever was typed. An
  // empty field is no danger here: index 0 of an empty string reads as the terminator.
  if (a.password[0] == '!') {
    printf("'%s' is locked: the login takes no password for it\n", who);
    return kExitFailed;
  }
  if (!password_matches(s.text, a.password.c_str())) {
    printf("the password is wrong for '%s'\n", who);
    return kExitFailed;
  }
  // Looked at only once the password has matched, and the first reason wins: an account with a bad
  // uid field and no shell is reported for the uid alone.
  const char* refusal = nullptr;
  if (!plain_id_field(a.uid_text) || !plain_id_field(a.gid_text)) {
    refusal = "its uid or gid field is not a plain decimal number";
  } else if (a.home.empty()) {
    refusal = "it has no home directory";
  } else if (a.shell.empty()) {
    refusal = "it has no shell";
  }
  if (refusal != nullptr) {
    printf("the password is right, but the login refuses '%s': %s\n", who, refusal);
    return kExitFailed;
  }
  printf("the password is right for '%s'%s\n", who,
         a.password.empty() ? " (it has none: the login takes any)" : "");
  return kExitOk;
}

int cmd_list(Context& ctx) {
  ReadFile in;
  int r = read_only(ctx, &in, true);
  // A missing file in an existing directory arrives here as kExitOk without accounts: nothing is
  // printed, not even the heading.
  if (r != kExitOk || in.file.accounts.empty()) return r;
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "UID", "GID", "FULL NAME", "HOME", "SHELL", "HASH"}};
  for (const Account& a : in.file.accounts) {
    rows.push_back({a.name, a.uid_text, a.gid_text, a.fullname, a.home, a.shell,
                    hash_method(a.password.c_str())});
  }
  print_columns(rows);
  return kExitOk;
}

int cmd_check(Context& ctx) {
  ReadFile in;
  // Here a missing file is an error: read as empty, it would pass as 0 accounts with no problems.
  int r = read_only(ctx, &in, false);
  if (r != kExitOk) return r;
  // Only problems decide the exit status; warnings are counted apart for the closing line. Three
  // accounts with two warnings and no problem print "3 accounts, no problems found (2 warnings)"
  // and return kExitOk.
  size_t problems = 0, warnings = 0;
  for (const std::string& p : file_access_problems(ctx.path)) {
    printf("%s: %s\n", ctx.path, p.c_str());
    problems++;
  }
  for (const Problem& p : check_accounts(in.file)) {
    printf("%s:%d: %s%s\n", ctx.path, p.line, p.warning ? "warning: " : "", p.text.c_str());
    (p.warning ? warnings : problems)++;
  }
  std::string noted;
  if (warnings > 0)
    noted = " (" + std::to_string(warnings) + (warnings == 1 ? " warning)" : " warnings)");
  if (problems == 0) {
    size_t n = in.file.accounts.size();
    printf("%s: %zu account%s, no problems found%s\n", ctx.path, n, n == 1 ? "" : "s",
           noted.c_str());
    return kExitOk;
  }
  printf("%s: %zu problem%s found%s\n", ctx.path, problems, problems == 1 ? "" : "s",
         noted.c_str());
  return kExitFailed;
}
