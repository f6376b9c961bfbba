// The rules the tool holds a new or changed account to beyond the name's
// (accounts.h): what its fields may hold, that its line fits the login's
// reading, and which ids it may have.
#pragma once

#include <stdint.h>

#include <string>

#include "admin/accounts.h"
#include "admin/tool.h"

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

/// Why `text` cannot be the field `what` ("full name", "home", "shell")
/// of a line, or "" when it can.
std::string field_problem(const std::string& what, const std::string& text);

/// Checks the texts of `a`'s fields. 0, or kExitBadArgument with a message.
int check_fields(const Account& a);

/// Checks that `a`, complete with its password, fits in one line that the
/// login reads whole. 0, or kExitBadArgument with a message.
int check_line_length(const Context& ctx, const Account& a);

/// Parses the id option `text` (--uid or --gid) into `out`. 0, or
/// kExitBadArgument with a message.
int take_id(const char* what, const char* text, int64_t* out);

/// Refuses uid 0 unless the administrator said so in so many words.
int check_root(const Options& opt, int64_t uid, const char* because);

/// Warns when `uid` is the uid of a system user of another name: the
/// telnet account's sessions then run with that user's rights.
void warn_system_uid(int64_t uid, const std::string& name);

/// Warns when `gid` is the gid of a system group that is not the
/// account's own (the group of the system user `name` with the uid `uid`):
/// the account's sessions then get that group's rights.
void warn_system_gid(int64_t gid, const std::string& name, int64_t uid);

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
/// --non-unique.
int check_uid_free(const Context& ctx, const AccountFile& file, int64_t uid, const Account* self);

/// The first id from kFirstFreeId to kLastFreeId that no account of the
/// file has as uid or gid and that is neither a system user's uid nor a
/// system group's gid (as useradd picks one id for both), so that a new
/// account never silently gets another user's or group's rights. -1 when
/// there is none.
int64_t first_free_id(const AccountFile& file);
