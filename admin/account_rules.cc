/*
 * Decides whether an account's fields, line length and ids may be stored, and picks free ids. The
 * refusal functions return their reason as a value and print nothing; thin check functions hand it
 * to say, so that a command like cmd_mod can stop at the first nonzero status. For ids the system
 * uses too, find_id_owners must fill in the owner names first, since foreign_system_ids,
 * system_id_refusal and warn_system_ids only read them. Tests against other accounts see just what
 * the AccountFile holds, so it has to be parsed in full beforehand.
 */
#include "admin/account_rules.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>

#include "platform/userdb.h"

namespace {

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, hence below 32, and count
    // as a control character without this cast.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

}  // namespace

std::string field_problem(const std::string& what, const std::string& text) {
  if (has_control(text)) return "the " + what + " cannot hold control characters";
  // `what` is both message text and selector: these exact spellings choose the extra rules, and
  // any other label gets the control character test alone.
  if (what == "full name" && text.find(':') != std::string::npos) {
    return "the full name cannot hold ':'";
  }
  if (what == "home" || what == "shell") {
    if (text.empty()) return "an empty " + what + " keeps the account from logging in";
    if (text.find(';') != std::string::npos) {
      return "the " + what + " cannot hold ';' (it reads back as ':')";
    }
  }
  return "";
}

int say(const Refusal& r) {
  if (r) error("%s", r.why.c_str());
  return r.status;
}

Refusal fields_refusal(const Account& a) {
  for (auto [what, text] : {std::pair<const char*, const std::string&>{"full name", a.fullname},
                            {"home", a.home},
                            {"shell", a.shell}}) {
    if (std::string why = field_problem(what, text); !why.empty()) {
      return {kExitBadArgument, why};
    }
  }
  return {};
}

int check_fields(const Account& a) { return say(fields_refusal(a)); }

Refusal line_length_refusal(const Context& ctx, const Account& a) {
  // The ids count with the digits of their numbers, not with uid_text and gid_text. A name of 3, a
  // password of 13, two ids of 4, no full name, a home of 9 and a shell of 7 make 40, and 47 with
  // the separators and line feed.
  size_t length = a.name.size() + a.password.size() + std::to_string(a.uid).size() +
                  std::to_string(a.gid).size() + a.fullname.size() + a.home.size() +
                  a.shell.size() + 7;  // six ':' and the line feed
  if (length < PW_LINE_SIZE) return {};
  return {kExitBadArgument, "the line for '" + a.name + "' would have " + std::to_string(length) +
                                " characters; " + ctx.path + " takes at most " +
                                std::to_string(PW_LINE_SIZE - 1)};
}

int check_line_length(const Context& ctx, const Account& a) {
  return say(line_length_refusal(ctx, a));
}

Refusal id_refusal(const char* what, const char* text, int64_t* out) {
  // An id not given keeps the caller's start value, so cmd_mod starts with -1 and later reads "uid
  // >= 0" as "a uid was given". A bad text, the empty one included, leaves -1 in `out` as well;
  // there only the status tells the two apart.
  if (text == nullptr) return {};
  *out = parse_id(text);
  if (*out >= 0) return {};
  return {kExitBadArgument,
          std::string(what) + " '" + text + "' is not a number from 0 to 2147483647"};
}

int take_id(const char* what, const char* text, int64_t* out) {
  return say(id_refusal(what, text, out));
}

Refusal root_refusal(unsigned given, int64_t uid, const std::string& because) {
  // A uid of -1, none given, passes here, so callers need not test for it first.
  if (uid != 0 || (given & kOptAllowRoot)) return {};
  return {kExitBadArgument,
          because + "uid 0 runs the account's shell as root; give --allow-root to mean it"};
}

int check_root(const Options& opt, int64_t uid, const char* because) {
  return say(root_refusal(opt.given, uid, because));
}

Refusal namesake_refusal(const std::string& name, unsigned given) {
  if (given & kOptBadname) return {};
  for (const SystemUser& u : all_system_users()) {
    if (!same_login_name(u.name, name)) continue;
    return {kExitNameInUse, "'" + name + "' is the system user '" + u.name +
                                "' in other letters: typing '" + u.name +
                                "' at the login would log in to this account, which is not "
                                "that user; give --badname to mean it"};
  }
  return {};
}

namespace {

std::string gid_text(const AccountIds& ids) {
  std::string s = "gid " + std::to_string(ids.gid);
  return ids.gid_follows_uid ? s + " (the uid's number, as no --gid is given)" : s;
}

}  // namespace

void find_id_owners(AccountIds* ids) {
  SystemUser self;
  find_id_owners(ids, find_system_user(ids->name.c_str(), &self) ? &self : nullptr);
}

void find_id_owners(AccountIds* ids, const SystemUser* self) {
  SystemUser other;
  // Name and uid must both match: an account that merely shares a system user's name has no claim
  // to that user's group.
  bool is_system_user = self != nullptr && static_cast<int64_t>(self->uid) == ids->uid;
  ids->uid_owner.clear();
  ids->gid_owner.clear();
  // The test for a negative id comes before the cast, which would turn -1 into the largest uid_t
  // and look that up.
  if (ids->uid >= 0 && !is_system_user && find_system_uid(static_cast<uid_t>(ids->uid), &other) &&
      other.name != ids->name) {
    ids->uid_owner = other.name;
  }
  std::string group;
  // Suppose the system user 'ann' has uid 1000 and gid 100, the group 'users'. The account 'ann'
  // with 1000 and 100 gets no gid_owner. Give it another uid and is_system_user is false, so the
  // unchanged gid 100 now yields 'users'; this is why cmd_mod asks about the gid again when only
  // the uid changes.
  if (ids->gid >= 0 && find_system_gid(static_cast<gid_t>(ids->gid), &group) &&
      group != ids->name && !(is_system_user && static_cast<int64_t>(self->gid) == ids->gid)) {
    ids->gid_owner = group;
  }
}

void foreign_system_ids(const AccountIds& ids, bool* uid, bool* gid) {
  // Uid 0 is root's by --allow-root, and gid 0 with it.
  *uid = !ids.uid_owner.empty() && ids.uid != 0;
  *gid = !ids.gid_owner.empty() && !(ids.uid == 0 && ids.gid == 0);
}

Refusal system_id_refusal(const AccountIds& ids, unsigned given, bool uid_asked, bool gid_asked) {
  if (given & kOptNonUnique) return {};
  bool uid_foreign, gid_foreign;
  foreign_system_ids(ids, &uid_foreign, &gid_foreign);
  if (uid_asked && uid_foreign) {
    return {kExitUidInUse, "uid " + std::to_string(ids.uid) + " belongs to the system user '" +
                               ids.uid_owner + "': '" + ids.name +
                               "' would log in with that user's rights; give --non-unique to "
                               "mean it"};
  }
  if (gid_asked && gid_foreign) {
    return {kExitUidInUse, gid_text(ids) + " is the system group '" + ids.gid_owner + "': '" +
                               ids.name + "' would log in with that group's rights; give " +
                               (ids.gid_follows_uid ? "--gid, or " : "") +
                               "--non-unique to mean it"};
  }
  return {};
}

void warn_system_ids(const AccountIds& ids, bool uid_asked, bool gid_asked) {
  // Tests the owner's name itself rather than foreign_system_ids, which leaves out uid 0; a uid 0
  // let through by --allow-root is thus still warned about.
  if (uid_asked && !ids.uid_owner.empty()) {
    warning("uid %lld belongs to the system user '%s': '%s' logs in with that user's rights",
            static_cast<long long>(ids.uid), ids.uid_owner.c_str(), ids.name.c_str());
  }
  if (gid_asked && !ids.gid_owner.empty()) {
    warning("%s is the system group '%s': '%s' logs in with that group's rights",
            gid_text(ids).c_str(), ids.gid_owner.c_str(), ids.name.c_str());
  }
}

std::string rewrite_problem(const Account& a, bool new_uid, bool new_gid) {
  for (auto [text, is_uid, replaced] :
       {std::tuple{&a.uid_text, true, new_uid}, {&a.gid_text, false, new_gid}}) {
    // A field about to be replaced may hold anything, since its old text is not written back. This
    // lets "mod --uid N" repair a bad uid field.
    if (replaced || plain_id_field(*text)) continue;
    const std::string what = is_uid ? "uid" : "gid";
    return "'" + a.name + "' has the " + what + " field '" + *text +
           "', which is not a plain decimal number; give it one first with '" + kProgram + " mod " +
           a.name + " --" + what + " N'";
  }
  return "";
}

int check_rewritable(const Account& a, bool new_uid, bool new_gid) {
  std::string why = rewrite_problem(a, new_uid, new_gid);
  if (why.empty()) return kExitOk;
  error("%s", why.c_str());
  return kExitFailed;
}

const Account* uid_holder(const AccountFile& file, int64_t uid, const Account* self) {
  for (const Account& a : file.accounts) {
    // A field such as "abc" reads as 0, so without the second test its account would seem to hold
    // uid 0.
    if (a.uid != uid || !plain_id_field(a.uid_text)) continue;
    // Compares names, not addresses, because cmd_mod passes its own copy of the account. Further
    // lines with the same name in any letter case are passed over too.
    if (self != nullptr && same_login_name(a.name, self->name)) continue;
    return &a;
  }
  return nullptr;
}

Refusal uid_free_refusal(const Context& ctx, const AccountFile& file, int64_t uid,
                         const Account* self) {
  if (ctx.opt.given & kOptNonUnique) return {};
  const Account* holder = uid_holder(file, uid, self);
  if (holder == nullptr) return {};
  std::string where = holder->line < 0
                          ? "line " + std::to_string(-holder->line) + " of standard input"
                          : "line " + std::to_string(holder->line) + " of " + ctx.path;
  return {kExitUidInUse, "uid " + std::to_string(uid) + " is in use by '" + holder->name + "' (" +
                             where + "); give --non-unique to share it"};
}

int check_uid_free(const Context& ctx, const AccountFile& file, int64_t uid, const Account* self) {
  return say(uid_free_refusal(ctx, file, uid, self));
}

FreeIds::FreeIds(const AccountFile& file) {
  for (const Account& a : file.accounts) {
    // One set serves uids and gids alike, since an id handed out may be used as both.
    taken_.insert(a.uid);
    taken_.insert(a.gid);
  }
}

int64_t FreeIds::next() {
  SystemUser user;
  std::string group;
  // The search resumes at from_, as ids below it were taken or handed out and none is ever
  // released. If the file has 1879048192 as a gid and the system uses none of the range, the first
  // call returns 1879048193 and the second 1879048194.
  for (int64_t id = from_; id <= kLastFreeId; id++) {
    // The set is asked first, so an id already known as taken costs no system lookup.
    if (taken_.count(id) == 0 && !find_system_uid(static_cast<uid_t>(id), &user) &&
        !find_system_gid(static_cast<gid_t>(id), &group)) {
      taken_.insert(id);
      from_ = id + 1;
      return id;
    }
  }
  return -1;
}
