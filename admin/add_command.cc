// add: new accounts, with ids no one else has, made in one rewrite with
// their home directories when asked: one from the command line, or many
// from the lines of standard input (--batch).
#include <crypt.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "admin/account_rules.h"
#include "admin/accounts.h"
#include "admin/command_line.h"
#include "admin/commands.h"
#include "admin/password_input.h"
#include "admin/tool.h"
#include "platform/home_dir.h"
#include "platform/userdb.h"

namespace {

constexpr char kDefaultSkel[] = "/etc/skel";

/// One account to add, as the command line or a line of --batch asks for
/// it: the texts given, nullptr for those not given.
struct AddRequest {
  std::string name;
  const char* uid = nullptr;
  const char* gid = nullptr;
  const char* fullname = nullptr;
  const char* home = nullptr;
  const char* shell = nullptr;
};

/// A new account as it is worked out.
struct NewAccount {
  Account a;
  int64_t uid = -1;  // -1: the first free id
  int64_t gid = -1;  // -1: the same as the uid
  bool system_user = false;
  std::string from_system;  // the fields taken from the system's user, for people
  bool uid_given = false;
  AccountIds ids;  // its ids, and whom this system gives them besides
};

/// The fields of `taken` joined for people: "uid, gid and home".
std::string joined(const std::vector<std::string>& taken) {
  std::string s;
  for (size_t i = 0; i < taken.size(); i++) {
    s += (i == 0 ? "" : i + 1 == taken.size() ? " and " : ", ") + taken[i];
  }
  return s;
}

/// Works out the new account's fields from the request and the system's
/// user of the same name, before the file is read.
Refusal plan_new_account(const AddRequest& req, unsigned given, NewAccount* n) {
  if (std::string why = name_problem(req.name, given & kOptBadname); !why.empty()) {
    return {kExitBadArgument, why};
  }
  SystemUser sys;
  n->system_user = find_system_user(req.name.c_str(), &sys);
  if (!n->system_user) {
    if (Refusal r = namesake_refusal(req.name, given)) return r;
  }
  Account& a = n->a;
  a.name = req.name;
  if (Refusal r = id_refusal("uid", req.uid, &n->uid)) return r;
  if (Refusal r = id_refusal("gid", req.gid, &n->gid)) return r;
  n->uid_given = req.uid != nullptr;
  a.home = "/home/" + a.name;
  a.shell = "/bin/sh";
  std::string because;
  if (n->system_user) {
    // The account stands for the system user: its sessions run as that
    // user, which is what adding an existing user means.
    std::vector<std::string> taken;
    if (n->uid < 0) {
      if (sys.uid > INT32_MAX || sys.gid > INT32_MAX) {
        return {kExitBadArgument, "'" + a.name +
                                      "' is a user of this system with ids beyond 2147483647; "
                                      "give --uid and --gid"};
      }
      n->uid = sys.uid;
      taken.push_back("uid");
      if (n->gid < 0) {
        n->gid = sys.gid;
        taken.push_back("gid");
      }
      because = "'" + a.name + "' is a user of this system with uid 0: ";
    }
    if (!sys.home.empty() && req.home == nullptr) {
      a.home = sys.home;
      taken.push_back("home");
    }
    if (!sys.shell.empty() && req.shell == nullptr) {
      a.shell = sys.shell;
      taken.push_back("shell");
    }
    n->from_system = joined(taken);
  }
  if (req.fullname != nullptr) a.fullname = req.fullname;
  if (req.home != nullptr) a.home = req.home;
  if (req.shell != nullptr) a.shell = req.shell;
  if (Refusal r = root_refusal(given, n->uid, because)) return r;
  // Only ids given (or the system user's own) can be another's: the free
  // ids are no system user's or group's. So they are looked at here,
  // before the file is locked.
  n->ids = {a.name, n->uid, n->gid < 0 ? n->uid : n->gid, n->gid < 0 && n->uid_given};
  find_id_owners(&n->ids, n->system_user ? &sys : nullptr);
  if (Refusal r = system_id_refusal(n->ids, given, true, true)) return r;
  if (Refusal r = fields_refusal(a)) return r;
  if ((given & kOptCreateHome) && a.home[0] != '/') {
    return {kExitBadArgument,
            "--create-home needs a home that is an absolute path, not '" + a.home + "'"};
  }
  return {};
}

/// Finds the new account its place among the file's accounts (and those
/// the same command adds before it, in `file` with negative line numbers):
/// its name free, its ids (the first free one when none is given). Sets
/// a.uid and a.gid.
Refusal place_new_account(const Context& ctx, const AccountFile& file, FreeIds& free_ids,
                          NewAccount* n) {
  Account& a = n->a;
  if (const OverlongLine* o = file.overlong_named(a.name.c_str())) {
    return {kExitFailed, "line " + std::to_string(o->line) + " of " + ctx.path + ", the line of '" +
                             o->name +
                             "', is over 255 characters: the login takes no account from it; "
                             "shorten or remove it by hand"};
  }
  if (const Account* e = file.find(a.name.c_str())) {
    std::string where = e->line < 0 ? "on line " + std::to_string(-e->line) + " of standard input"
                                    : std::string("in ") + ctx.path;
    return {kExitNameInUse, "'" + a.name + "' already exists " + where + " as '" + e->name +
                                "' (names differing only in letter case are one user)"};
  }
  if (n->uid < 0 && (n->uid = free_ids.next()) < 0) {
    return {kExitUidInUse, "no id from " + std::to_string(kFirstFreeId) + " to " +
                               std::to_string(kLastFreeId) + " is free"};
  }
  if (Refusal r = uid_free_refusal(ctx, file, n->uid, nullptr)) return r;
  a.uid = static_cast<int32_t>(n->uid);
  a.gid = static_cast<int32_t>(n->gid < 0 ? n->uid : n->gid);
  n->ids.uid = a.uid;
  n->ids.gid = a.gid;
  // A password not hashed yet (a batch with bad lines) has no length to
  // measure.
  if (!a.password.empty()) {
    if (Refusal r = line_length_refusal(ctx, a)) return r;
  }
  free_ids.take(a.uid);
  free_ids.take(a.gid);
  return {};
}

/// The options about the home that hold for every account: 0, or an exit
/// status with a message.
int check_home_options(const Options& opt) {
  if (opt.skel != nullptr && path_kind(opt.skel) != PathKind::kDirectory) {
    error("the skeleton directory %s is not a directory", opt.skel);
    return kExitHome;
  }
  if ((opt.given & kOptCreateHome) && geteuid() != 0) {
    error("--create-home needs root: the home directory must belong to the account");
    return kExitHome;
  }
  return kExitOk;
}

/// Makes the home directory of `a` for --create-home. Returns 0 with the
/// topmost directory made in `created` ("" when the home was there
/// already), or kExitHome with a message.
int make_home(const Options& opt, const Account& a, std::string* created) {
  std::string failed;
  const char* skel = opt.skel != nullptr ? opt.skel : kDefaultSkel;
  if (create_home(a.home.c_str(), static_cast<uid_t>(a.uid), static_cast<gid_t>(a.gid), skel,
                  created, &failed) == 0) {
    return kExitOk;
  }
  if (errno == EEXIST && path_kind(a.home.c_str()) == PathKind::kDirectory) {
    warning("the home directory %s exists already; nothing copied into it", a.home.c_str());
    created->clear();
    return kExitOk;
  }
  error("cannot create the home directory %s: %s: %s", a.home.c_str(), failed.c_str(),
        strerror(errno));
  return kExitHome;
}

/// Makes the homes of `accounts` (with --create-home) and writes the file;
/// when either fails, the homes made are removed again. 0, or an exit
/// status with a message; `created` lists the homes made.
int make_homes_and_commit(const Context& ctx, Edit& edit, const std::vector<NewAccount>& accounts,
                          std::vector<std::string>* created) {
  SignalsHeld held;  // the homes and the file change together or not at all
  std::vector<std::string> made;
  int r = kExitOk;
  for (const NewAccount& n : accounts) {
    if (!(ctx.opt.given & kOptCreateHome)) break;
    std::string top;
    if ((r = make_home(ctx.opt, n.a, &top)) != 0) break;
    made.push_back(top);
    if (!top.empty()) created->push_back(n.a.home);
  }
  if (r == kExitOk) r = commit_edit(ctx, edit);
  if (r == kExitOk) return r;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (!it->empty()) remove_tree(it->c_str());
  }
  created->clear();
  return r;
}

/// What an administrator should know of an added account: that it is a
/// system user's, and that its home was made.
void report_added(const Context& ctx, const NewAccount& n, bool home_made) {
  const Account& a = n.a;
  printf("added '%s' (uid %d, gid %d) to %s\n", a.name.c_str(), a.uid, a.gid, ctx.path);
  if (n.system_user && !n.from_system.empty()) {
    printf("note: '%s' is a user of this system: the account takes its %s%s\n", a.name.c_str(),
           n.from_system.c_str(), n.uid_given ? "" : ", and its sessions run as that user");
  }
  if (home_made) printf("created the home directory %s\n", a.home.c_str());
}

/// Hashes the password of batch line `l` into a.password, wiping the
/// line's copy. 0, or kExitFailed with a message.
int hash_line_password(const Options& opt, NewAccountLine& l, Account* a) {
  Secret password;
  password.length = l.password.size();
  memcpy(password.text, l.password.data(), password.length);
  explicit_bzero(l.password.data(), l.password.size());
  char hash[CRYPT_OUTPUT_SIZE] = {};
  int r = hash_password(password, opt.given & kOptDes, hash);
  a->password = hash;
  explicit_bzero(hash, sizeof hash);
  return r;
}

/// add --batch: every account of standard input added in one rewrite, or
/// none. The passwords are hashed before the lock is taken (hashing many
/// takes longer than another change would wait for it), and only when
/// every line is good so far; the lines are placed in the file even when
/// some are not, so that one run names every bad line.
int add_batch(Context& ctx) {
  const Options& opt = ctx.opt;
  std::deque<NewAccountLine> lines;
  BatchErrors errors;
  int r = read_new_accounts(opt, &lines, &errors);
  if (r != kExitOk) return r;
  std::vector<NewAccount> accounts;
  for (NewAccountLine& l : lines) {
    auto given = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    AddRequest req = {l.name,        given(l.uid),  given(l.gid), given(l.fullname),
                      given(l.home), given(l.shell)};
    NewAccount n;
    if (Refusal refused = plan_new_account(req, opt.given, &n)) {
      errors.add(l.line, refused.status, refused.why);
      continue;
    }
    n.a.line = l.line;
    if (errors.empty() && (r = hash_line_password(opt, l, &n.a)) != kExitOk) return r;
    accounts.push_back(std::move(n));
  }
  if (lines.empty() && errors.empty()) {
    printf("no accounts on standard input; %s is unchanged\n", ctx.path);
    return kExitOk;
  }

  Edit edit;
  if ((r = begin_edit(ctx, &edit, Parse::kAll)) != 0) return r;
  FreeIds free_ids(edit.file);
  for (NewAccount& n : accounts) {
    const int line = n.a.line;
    if (Refusal refused = place_new_account(ctx, edit.file, free_ids, &n)) {
      errors.add(line, refused.status, refused.why);
      continue;
    }
    // Later lines find it as they find the file's accounts.
    Account added = n.a;
    added.line = -line;
    added.uid_text = std::to_string(added.uid);
    added.gid_text = std::to_string(added.gid);
    edit.file.accounts.push_back(added);
    if (errors.empty() && (r = put_account(edit, n.a)) != 0) {
      errors.add(line, r, "'" + n.a.name + "' is not added");
    }
  }
  if (!errors.empty()) return errors.report();
  std::vector<std::string> created;
  if ((r = make_homes_and_commit(ctx, edit, accounts, &created)) != 0) return r;
  for (const NewAccount& n : accounts) {
    forget_last_logins(ctx, n.a.name);
    bool made = std::find(created.begin(), created.end(), n.a.home) != created.end();
    report_added(ctx, n, made);
    warn_system_ids(n.ids, true, true);
    warn_missing_paths(n.a, !(opt.given & kOptCreateHome), true,
                       "line " + std::to_string(n.a.line) + ": ");
  }
  return kExitOk;
}

}  // namespace

int cmd_add(Context& ctx) {
  const Options& opt = ctx.opt;
  int r = check_home_options(opt);
  if (r != kExitOk) return r;
  if (opt.given & kOptBatch) return add_batch(ctx);
  NewAccount n;
  AddRequest req = {opt.name, opt.uid, opt.gid, opt.fullname, opt.home, opt.shell};
  if ((r = say(plan_new_account(req, opt.given, &n))) != 0) return r;
  // Said before the password is asked, so that the administrator can stop.
  warn_missing_paths(n.a, !(opt.given & kOptCreateHome), true, "");
  char hash[CRYPT_OUTPUT_SIZE] = {};
  r = new_password_hash(opt, hash);
  n.a.password = hash;
  explicit_bzero(hash, sizeof hash);
  if (r != kExitOk) return r;

  Edit edit;
  if ((r = begin_edit(ctx, &edit, Parse::kAll)) != 0) return r;
  FreeIds free_ids(edit.file);
  if ((r = say(place_new_account(ctx, edit.file, free_ids, &n))) != 0 ||
      (r = put_account(edit, n.a)) != 0) {
    return r;
  }
  warn_system_ids(n.ids, true, true);
  std::vector<std::string> created;
  if ((r = make_homes_and_commit(ctx, edit, {n}, &created)) != 0) return r;
  // The last logins kept for a former account of the name go: the new
  // one's first login shows none, as useradd clears lastlog's record.
  forget_last_logins(ctx, n.a.name);
  report_added(ctx, n, !created.empty());
  return kExitOk;
}
