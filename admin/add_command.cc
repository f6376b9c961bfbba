// add: a new account, with ids no one else has, made in one rewrite with
// its home directory when asked.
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
#include "platform/home_dir.h"
#include "platform/userdb.h"

namespace {

constexpr char kDefaultSkel[] = "/etc/skel";

/// What `add` starts from before the file is read.
struct NewAccount {
  Account a;
  int64_t uid = -1;  // -1: the first free id
  int64_t gid = -1;  // -1: the same as the uid
  bool system_user = false;
  std::string from_system;  // the fields taken from the system's user, for people
};

/// Works out the new account's fields from the options and the system's
/// user of the same name. 0, or an exit status with a message.
int plan_new_account(const Options& opt, NewAccount* n) {
  if (std::string why = name_problem(opt.name, opt.given & kOptBadname); !why.empty()) {
    error("%s", why.c_str());
    return kExitBadArgument;
  }
  Account& a = n->a;
  a.name = opt.name;
  if (int r = take_id("uid", opt.uid, &n->uid); r != 0) return r;
  if (int r = take_id("gid", opt.gid, &n->gid); r != 0) return r;
  SystemUser sys;
  n->system_user = find_system_user(opt.name, &sys);
  a.home = "/home/" + a.name;
  a.shell = "/bin/sh";
  std::string because;
  if (n->system_user) {
    // The account stands for the system user: its sessions run as that
    // user, which is what adding an existing user means.
    std::vector<std::string> taken;
    if (n->uid < 0) {
      if (sys.uid > INT32_MAX || sys.gid > INT32_MAX) {
        error("'%s' is a user of this system with ids beyond 2147483647; give --uid and --gid",
              opt.name);
        return kExitBadArgument;
      }
      n->uid = sys.uid;
      taken.push_back("uid");
      if (n->gid < 0) {
        n->gid = sys.gid;
        taken.push_back("gid");
      }
      because = "'" + a.name + "' is a user of this system with uid 0: ";
    }
    if (!sys.home.empty() && opt.home == nullptr) {
      a.home = sys.home;
      taken.push_back("home");
    }
    if (!sys.shell.empty() && opt.shell == nullptr) {
      a.shell = sys.shell;
      taken.push_back("shell");
    }
    for (size_t i = 0; i < taken.size(); i++) {
      n->from_system += (i == 0 ? "" : i + 1 == taken.size() ? " and " : ", ") + taken[i];
    }
  }
  if (opt.fullname != nullptr) a.fullname = opt.fullname;
  if (opt.home != nullptr) a.home = opt.home;
  if (opt.shell != nullptr) a.shell = opt.shell;
  if (int r = check_root(opt, n->uid, because.c_str()); r != 0) return r;
  if (opt.uid != nullptr) warn_system_uid(n->uid, a.name);
  if (int r = check_fields(a); r != 0) return r;
  if (opt.skel != nullptr && path_kind(opt.skel) != PathKind::kDirectory) {
    error("the skeleton directory %s is not a directory", opt.skel);
    return kExitHome;
  }
  if (opt.given & kOptCreateHome) {
    if (geteuid() != 0) {
      error("--create-home needs root: the home directory must belong to the account");
      return kExitHome;
    }
    if (a.home[0] != '/') {
      error("--create-home needs a home that is an absolute path, not '%s'", a.home.c_str());
      return kExitBadArgument;
    }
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

}  // namespace

int cmd_add(Context& ctx) {
  const Options& opt = ctx.opt;
  NewAccount n;
  if (int r = plan_new_account(opt, &n); r != 0) return r;
  Account& a = n.a;
  char hash[CRYPT_OUTPUT_SIZE] = {};
  int r = new_password_hash(opt, hash);
  a.password = hash;
  explicit_bzero(hash, sizeof hash);
  if (r != kExitOk) return r;

  Edit edit;
  if ((r = begin_edit(ctx, &edit, Parse::kAll)) != 0) return r;
  if ((r = refuse_overlong(ctx, edit.file, opt.name)) != 0) return r;
  if (const Account* e = edit.file.find(opt.name)) {
    error("'%s' already exists in %s as '%s' (names differing only in letter case are one user)",
          opt.name, ctx.path, e->name.c_str());
    return kExitNameInUse;
  }
  if (n.uid < 0 && (n.uid = first_free_id(edit.file)) < 0) {
    error("no id from %lld to %lld is free", static_cast<long long>(kFirstFreeId),
          static_cast<long long>(kLastFreeId));
    return kExitUidInUse;
  }
  if ((r = check_uid_free(ctx, edit.file, n.uid, nullptr)) != 0) return r;
  a.uid = static_cast<int32_t>(n.uid);
  a.gid = static_cast<int32_t>(n.gid < 0 ? n.uid : n.gid);
  // A gid that follows a given uid may be a group's as well as one given.
  if (opt.uid != nullptr || opt.gid != nullptr) warn_system_gid(a.gid, a.name, a.uid);
  if ((r = check_line_length(ctx, a)) != 0 || (r = put_account(edit, a)) != 0) return r;

  SignalsHeld held;  // the home and the file change together or not at all
  std::string created;
  if ((opt.given & kOptCreateHome) && (r = make_home(opt, a, &created)) != 0) return r;
  if ((r = commit_edit(ctx, edit)) != 0) {
    if (!created.empty()) remove_tree(created.c_str());
    return r;
  }
  printf("added '%s' (uid %d, gid %d) to %s\n", a.name.c_str(), a.uid, a.gid, ctx.path);
  if (n.system_user && !n.from_system.empty()) {
    printf("note: '%s' is a user of this system: the account takes its %s%s\n", a.name.c_str(),
           n.from_system.c_str(), opt.uid == nullptr ? ", and its sessions run as that user" : "");
  }
  if (!created.empty()) printf("created the home directory %s\n", a.home.c_str());
  return kExitOk;
}
