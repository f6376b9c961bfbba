// The commands that change password fields: passwd (one account, or
// many with --batch), lock and unlock.
#include <crypt.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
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

namespace {

// Reads and hashes the new password before begin_edit, so a person slow at the prompt does not
// hold up other changes to the file. After that, each step hands back its own exit status and the
// first nonzero one ends the command before commit_edit.
int cmd_passwd_one(Context& ctx) {
  char hash[CRYPT_OUTPUT_SIZE] = {};
  int r = new_password_hash(ctx.opt, hash);
  std::string new_hash = hash;
  // Wiped before `r` is looked at, so that the failure path clears the array too.
  explicit_bzero(hash, sizeof hash);
  if (r != kExitOk) return r;

  Edit edit;
  Account a;
  if ((r = begin_edit(ctx, &edit, Parse::kNone)) != 0 ||
      (r = find_account(ctx, edit, ctx.opt.name, &a)) != 0 ||
      (r = check_rewritable(a, false, false)) != 0) {
    return r;
  }
  // A leading '!' means locked, and a new password must not unlock the account: a field "!old"
  // becomes "!new", while "old" becomes "new". An empty field is fine here, since index 0 of an
  // empty std::string reads as a NUL.
  bool locked = a.password[0] == '!';
  a.password = (locked ? "!" : "") + new_hash;
  explicit_bzero(new_hash.data(), new_hash.size());
  // Measured only now because the new hash may be longer than the old one and lengthen the whole
  // line.
  if ((r = check_line_length(ctx, a)) != 0 || (r = put_account(edit, a)) != 0 ||
      (r = commit_edit(ctx, edit)) != 0) {
    return r;
  }
  printf("changed the password of '%s' in %s%s\n", a.name.c_str(), ctx.path,
         locked ? " (the account stays locked)" : "");
  return kExitOk;
}

/// passwd --batch: every password of standard input set in one rewrite, or
/// none. The passwords are hashed before the lock is taken: hashing many
/// takes longer than another change would wait for it.
int cmd_passwd_batch(Context& ctx) {
  std::vector<BatchLine> lines;
  BatchErrors errors;
  int r = read_batch(ctx.opt, &lines, &errors);
  if (r != kExitOk) return r;
  for (BatchLine& b : lines) {
    // Bad lines from read_batch already rule out a write, so the slow hashing is skipped. The
    // accounts are still looked up below, so one run reports those problems as well.
    if (!errors.empty()) break;  // nothing will be written
    char hash[CRYPT_OUTPUT_SIZE] = {};
    Secret password;
    password.length = b.password.size();
    memcpy(password.text, b.password.data(), password.length);
    explicit_bzero(b.password.data(), b.password.size());
    // A failed hash ends the batch at once; the edit has not begun, so nothing needs undoing.
    if ((r = hash_password(password, ctx.opt.given & kOptDes, hash)) != 0) return r;
    b.hash = hash;
    explicit_bzero(hash, sizeof hash);
  }
  Edit edit;
  if ((r = begin_edit(ctx, &edit, Parse::kAll)) != 0) return r;
  for (const BatchLine& b : lines) {
    if (const OverlongLine* o = edit.file.overlong_named(b.name.c_str())) {
      errors.add(b.line, kExitFailed,
                 "line " + std::to_string(o->line) + " of " + ctx.path + ", the line of '" +
                     o->name +
                     "', is over 255 characters: the login takes no account "
                     "from it");
      continue;
    }
    const Account* found = edit.file.find(b.name.c_str());
    if (found == nullptr) {
      const OverlongLine* o = edit.file.overlong_holding(b.name.c_str());
      errors.add(
          b.line, kExitNoAccount,
          "no account '" + b.name + "' in " + ctx.path +
              (o == nullptr ? " (add --batch adds accounts)"
                            : ": the name stands only inside line " + std::to_string(o->line) +
                                  ", which is over 255 characters and "
                                  "no account for the login"));
      continue;
    }
    Account a = *found;
    if (std::string why = rewrite_problem(a, false, false); !why.empty()) {
      errors.add(b.line, kExitFailed, why);
      continue;
    }
    // After the first bad line the rest are only checked, not changed. This also keeps an empty
    // `b.hash` out of the file, because hashing is skipped when reading found errors.
    if (!errors.empty()) continue;
    a.password = (a.password[0] == '!' ? "!" : "") + b.hash;
    r = check_line_length(ctx, a);
    if (r == 0) r = put_account(edit, a);
    explicit_bzero(a.password.data(), a.password.size());
    if (r != 0) errors.add(b.line, r, "'" + b.name + "' is not changed");
  }
  // Comes before commit_edit, which makes the batch all or nothing: one unknown name among fifty
  // lines leaves all fifty passwords as they were.
  if (!errors.empty()) return errors.report();
  if (lines.empty()) {
    printf("no passwords on standard input; %s is unchanged\n", ctx.path);
    return kExitOk;
  }
  if ((r = commit_edit(ctx, edit)) != 0) return r;
  printf("changed %zu password%s in %s\n", lines.size(), lines.size() == 1 ? "" : "s", ctx.path);
  return kExitOk;
}

/// lock and unlock: puts the '!' before the password field or takes it away.
int set_lock(Context& ctx, bool lock) {
  Edit edit;
  Account a;
  int r;
  if ((r = begin_edit(ctx, &edit, Parse::kNone)) != 0 ||
      (r = find_account(ctx, edit, ctx.opt.name, &a)) != 0) {
    return r;
  }
  bool locked = !a.password.empty() && a.password[0] == '!';
  if (locked == lock) {
    printf("'%s' is %s already; nothing changed\n", a.name.c_str(), lock ? "locked" : "not locked");
    return kExitOk;
  }
  // The field is a lone '!', as locking an account with an empty field leaves it. Taking the '!'
  // away would give back an empty password, so unlocking is refused.
  if (!lock && a.password.size() == 1) {
    error("'%s' had no password: unlocked, anyone could log in; set one with '%s passwd %s'",
          a.name.c_str(), kProgram, a.name.c_str());
    return kExitFailed;
  }
  if ((r = check_rewritable(a, false, false)) != 0) return r;
  a.password = lock ? "!" + a.password : a.password.substr(1);
  // Locking adds one character, enough to push a line at the limit over it.
  if ((r = check_line_length(ctx, a)) != 0 || (r = put_account(edit, a)) != 0 ||
      (r = commit_edit(ctx, edit)) != 0) {
    return r;
  }
  printf("%s '%s' in %s\n", lock ? "locked" : "unlocked", a.name.c_str(), ctx.path);
  return kExitOk;
}

}  // namespace

int cmd_passwd(Context& ctx) {
  return ctx.opt.given & kOptBatch ? cmd_passwd_batch(ctx) : cmd_passwd_one(ctx);
}

int cmd_lock(Context& ctx) { return set_lock(ctx, true); }
int cmd_unlock(Context& ctx) { return set_lock(ctx, false); }
