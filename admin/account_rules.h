// The rules the tool holds a new or changed account to beyond the name's
// (accounts.h): what its fields may hold, that its line fits the login's
// reading, and which names and ids it may have beside the system's users
// and groups.
//
// Each rule comes in two forms: a Refusal that says why (for add --batch,
// which reports every bad line before it gives up) and, for the commands
// that act on one account, a check that says it at once.
#pragma once

#include <stdint.h>

#include <set>
#include <string>
#include <utility>

#include "admin/accounts.h"
#include "admin/tool.h"
#include "platform/userdb.h"

/// The ids `add` gives out when none is asked for: where the system's own
/// tools hand out none, so that a user or group made later on this system
/// never gets a telnet account's id. Below lie the ids of useradd and
/// adduser (login.defs' SYS_UID_MIN to UID_MAX, 100 to 60000 by default),
/// systemd's (homed 60001-60513, dynamic users 61184-65519), nobody
/// (65534), the subordinate ids of /etc/subuid and /etc/subgid (from
/// 100000 on) and the ranges containers are given (up to 1879048191).
/// Above lies systemd's range for foreign file ownership (from 2147352576)
/// and the ids beyond 2147483647 that the file does not hold.
constexpr int64_t kFirstFreeId = 1879048192;
constexpr int64_t kLastFreeId = 2147352575;

/// What the tool refuses, and the exit status that says so; status
/// kExitOk (and no text) when nothing is refused.
struct Refusal {
  int status = kExitOk;
  std::string why;
  explicit operator bool() const { return status != kExitOk; }
};

/// Says `r` on standard error when it refuses. Returns its status.
int say(const Refusal& r);

/// Why `text` cannot be the field `what` ("full name", "home", "shell")
/// of a line, or "" when it can.
std::string field_problem(const std::string& what, const std::string& text);

/// The texts of `a`'s fields: kExitBadArgument when one cannot be stored.
Refusal fields_refusal(const Account& a);
int check_fields(const Account& a);

/// Whether `a`, complete with its password, fits in one line that the
/// login reads whole: kExitBadArgument when not.
Refusal line_length_refusal(const Context& ctx, const Account& a);
int check_line_length(const Context& ctx, const Account& a);

/// Parses the id `text` (of --uid or --gid, or a batch line's field named
/// `what`) into `out`: kExitBadArgument when it is no id. Nothing given
/// (nullptr) leaves `out` as it is.
Refusal id_refusal(const char* what, const char* text, int64_t* out);
int take_id(const char* what, const char* text, int64_t* out);

/// Refuses uid 0 unless the administrator said so in so many words
/// (--allow-root among the option bits `given`); `because` starts the
/// message.
Refusal root_refusal(unsigned given, int64_t uid, const std::string& because);
int check_root(const Options& opt, int64_t uid, const char* because);

/// Refuses a new account's name that a system user has in other letters
/// ("ROOT" beside the system user "root"), unless --badname (a bit of
/// `given`): the login takes either spelling for the account, so typing
/// the system user's name would log in to the telnet account, and the
/// records would name a user of the system that it is not. For a name that
/// is no system user's own (which is no such name). kExitNameInUse with
/// the reason, or nothing.
Refusal namesake_refusal(const std::string& name, unsigned given);

/// The ids an account is to have, for system_id_refusal, and whom this
/// system gives them besides.
struct AccountIds {
  AccountIds() = default;
  AccountIds(std::string n, int64_t u, int64_t g, bool follows = false)
      : name(std::move(n)), uid(u), gid(g), gid_follows_uid(follows) {}

  std::string name;
  int64_t uid = -1;
  int64_t gid = -1;
  bool gid_follows_uid = false;  // no gid was given: it is the uid's number
  // Set by find_id_owners: the system user whose uid `uid` is and the
  // system group whose gid `gid` is, when that is not the account itself
  // (the system user of its name and uid, its group, or the group of its
  // name); empty when none.
  std::string uid_owner;
  std::string gid_owner;
};

/// Looks up who this system gives the ids of `ids` to besides the account
/// (one lookup for the checks and warnings below). `self` is the system
/// user of the account's name, nullptr when there is none; without it, it
/// is looked up.
void find_id_owners(AccountIds* ids, const SystemUser* self);
void find_id_owners(AccountIds* ids);

/// Refuses ids that this system gives another user or group (as
/// find_id_owners found them), unless
/// --non-unique (a bit of `given`): a uid of a system user other than the
/// system user of the account's name, and a gid of a system group that is
/// neither that user's own group nor the group of the account's name. The
/// sessions would run with that user's or group's rights although neither
/// file says so, and check reports such an account. Uid 0 is root's: it
/// needs --allow-root instead (root_refusal), and with it gid 0 is the
/// root account's own. Looks at the uid when `uid_asked`, at the gid when
/// `gid_asked`. kExitUidInUse with the reason, or nothing.
Refusal system_id_refusal(const AccountIds& ids, unsigned given, bool uid_asked, bool gid_asked);

/// Whether system_id_refusal without --non-unique would refuse the uid and
/// (separately) the gid of `ids` (as find_id_owners found them).
void foreign_system_ids(const AccountIds& ids, bool* uid, bool* gid);

/// Warns of ids that system_id_refusal let through by --non-unique or
/// --allow-root: the sessions then have another's rights.
void warn_system_ids(const AccountIds& ids, bool uid_asked, bool gid_asked);

/// Why an account whose uid or gid field the login refuses cannot be
/// rewritten when the command does not give it a new one, or "": the line
/// would be written with the number the field reads as ("abc" as 0),
/// turning an account that cannot log in into one that can, perhaps as
/// root.
std::string rewrite_problem(const Account& a, bool new_uid, bool new_gid);

/// As rewrite_problem, said: 0, or kExitFailed with a message.
int check_rewritable(const Account& a, bool new_uid, bool new_gid);

/// The first account other than `self` (when not nullptr) that has the uid
/// `uid`. A uid field that is not a plain number holds no uid: the login
/// refuses its account.
const Account* uid_holder(const AccountFile& file, int64_t uid, const Account* self);

/// Refuses a uid that another account of the file has, unless
/// --non-unique: kExitUidInUse. An account with a line number below 0 is
/// one that the same command adds, from that batch line (its negative).
Refusal uid_free_refusal(const Context& ctx, const AccountFile& file, int64_t uid,
                         const Account* self);
int check_uid_free(const Context& ctx, const AccountFile& file, int64_t uid, const Account* self);

/// The ids `add` hands out: from kFirstFreeId to kLastFreeId, each one that
/// no account of the file has as uid or gid and that is neither a system
/// user's uid nor a system group's gid (as useradd picks one id for both),
/// so that a new account never silently gets another user's or group's
/// rights; and never one handed out before.
class FreeIds {
 public:
  explicit FreeIds(const AccountFile& file);
  /// Marks `id` as taken (by an account the same command adds).
  void take(int64_t id) { taken_.insert(id); }
  /// The next free id, then taken; -1 when there is none.
  int64_t next();

 private:
  std::set<int64_t> taken_;
  int64_t from_ = kFirstFreeId;
};
