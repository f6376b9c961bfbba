// The commands that change or remove an account as a whole: mod and del.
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

int cmd_mod(Context& ctx) {
  const Options& opt = ctx.opt;
  int64_t uid = -1, gid = -1;
  int r;
  if ((r = take_id("uid", opt.uid, &uid)) != 0 || (r = take_id("gid", opt.gid, &gid)) != 0 ||
      (r = check_root(opt, uid, "")) != 0) {
    return r;
  }
  Edit edit;
  Account a;
  // Another uid is checked against every account; otherwise only this one
  // is needed.
  if ((r = begin_edit(ctx, &edit, uid >= 0 ? Parse::kAll : Parse::kNone)) != 0 ||
      (r = find_account(ctx, edit, opt.name, &a)) != 0 ||
      (r = check_rewritable(a, uid >= 0, gid >= 0)) != 0) {
    return r;
  }
  if (uid >= 0 && (r = check_uid_free(ctx, edit.file, uid, &a)) != 0) return r;
  // The ids as add would take them. A gid that was the system user's own
  // group may become another's when the uid changes: then it is asked
  // about too.
  bool gid_was_foreign = false;
  if (uid >= 0) {
    AccountIds before = {a.name, a.uid, a.gid};
    find_id_owners(&before);
    bool uid_was_foreign;
    foreign_system_ids(before, &uid_was_foreign, &gid_was_foreign);
  }
  if (uid >= 0) a.uid = static_cast<int32_t>(uid);
  if (gid >= 0) a.gid = static_cast<int32_t>(gid);
  const bool gid_asked = gid >= 0 || (uid >= 0 && !gid_was_foreign);
  if (uid >= 0 || gid_asked) {
    AccountIds ids = {a.name, a.uid, a.gid};
    find_id_owners(&ids);
    if ((r = say(system_id_refusal(ids, opt.given, uid >= 0, gid_asked))) != 0) return r;
    warn_system_ids(ids, uid >= 0, gid_asked);
  }
  if (opt.fullname != nullptr) a.fullname = opt.fullname;
  if (opt.home != nullptr) a.home = opt.home;
  if (opt.shell != nullptr) a.shell = opt.shell;
  if ((r = check_fields(a)) != 0 || (r = check_line_length(ctx, a)) != 0 ||
      (r = put_account(edit, a)) != 0 || (r = commit_edit(ctx, edit)) != 0) {
    return r;
  }
  printf("changed '%s' in %s\n", a.name.c_str(), ctx.path);
  warn_missing_paths(a, opt.home != nullptr, opt.shell != nullptr, "");
  return kExitOk;
}

int cmd_del(Context& ctx) {
  Edit edit;
  Account a;
  int r;
  if ((r = begin_edit(ctx, &edit, Parse::kNamesakes)) != 0 ||
      (r = find_account(ctx, edit, ctx.opt.name, &a)) != 0) {
    return r;
  }
  if (edit.t.remove(a.name.c_str()) != 0) {
    error("the line of '%s' cannot be removed", a.name.c_str());
    return kExitFailed;
  }
  if ((r = commit_edit(ctx, edit)) != 0) return r;
  printf("removed '%s' from %s\n", a.name.c_str(), ctx.path);
  forget_last_logins(ctx, a.name);
  // Another spelling of the name may now come first for the login.
  for (const Account& other : edit.file.accounts) {
    if (other.name != a.name && same_login_name(other.name, a.name)) {
      printf("note: the account '%s' (uid %s) now answers to the name '%s'\n", other.name.c_str(),
             other.uid_text.c_str(), ctx.opt.name);
      break;
    }
  }
  return kExitOk;
}
