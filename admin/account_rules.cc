#include "admin/account_rules.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>

#include "platform/userdb.h"

namespace {

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

}  // namespace

std::string field_problem(const std::string& what, const std::string& text) {
  if (has_control(text)) return "the " + what + " cannot hold control characters";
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

int check_fields(const Account& a) {
  for (auto [what, text] : {std::pair<const char*, const std::string&>{"full name", a.fullname},
                            {"home", a.home},
                            {"shell", a.shell}}) {
    if (std::string why = field_problem(what, text); !why.empty()) {
      error("%s", why.c_str());
      return kExitBadArgument;
    }
  }
  return kExitOk;
}

int check_line_length(const Context& ctx, const Account& a) {
  size_t length = a.name.size() + a.password.size() + std::to_string(a.uid).size() +
                  std::to_string(a.gid).size() + a.fullname.size() + a.home.size() +
                  a.shell.size() + 7;  // six ':' and the line feed
  if (length < PW_LINE_SIZE) return kExitOk;
  error("the line for '%s' would have %zu characters; %s takes at most %zu", a.name.c_str(), length,
        ctx.path, PW_LINE_SIZE - 1);
  return kExitBadArgument;
}

int take_id(const char* what, const char* text, int64_t* out) {
  if (text == nullptr) return kExitOk;
  *out = parse_id(text);
  if (*out >= 0) return kExitOk;
  error("%s '%s' is not a number from 0 to 2147483647", what, text);
  return kExitBadArgument;
}

int check_root(const Options& opt, int64_t uid, const char* because) {
  if (uid != 0 || (opt.given & kOptAllowRoot)) return kExitOk;
  error("%suid 0 runs the account's shell as root; give --allow-root to mean it", because);
  return kExitBadArgument;
}

void warn_system_uid(int64_t uid, const std::string& name) {
  SystemUser other;
  if (!find_system_uid(static_cast<uid_t>(uid), &other) || other.name == name) return;
  warning("uid %lld belongs to the system user '%s': '%s' logs in with that user's rights",
          static_cast<long long>(uid), other.name.c_str(), name.c_str());
}

void warn_system_gid(int64_t gid, const std::string& name, int64_t uid) {
  std::string group;
  if (!find_system_gid(static_cast<gid_t>(gid), &group)) return;
  SystemUser self;
  if (find_system_user(name.c_str(), &self) && self.uid == uid && self.gid == gid) return;
  warning("gid %lld is the system group '%s': '%s' logs in with that group's rights",
          static_cast<long long>(gid), group.c_str(), name.c_str());
}

std::string rewrite_problem(const Account& a, bool new_uid, bool new_gid) {
  for (auto [text, is_uid, replaced] :
       {std::tuple{&a.uid_text, true, new_uid}, {&a.gid_text, false, new_gid}}) {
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
    if (a.uid != uid || !plain_id_field(a.uid_text)) continue;
    if (self != nullptr && same_login_name(a.name, self->name)) continue;
    return &a;
  }
  return nullptr;
}

int check_uid_free(const Context& ctx, const AccountFile& file, int64_t uid, const Account* self) {
  if (ctx.opt.given & kOptNonUnique) return kExitOk;
  const Account* holder = uid_holder(file, uid, self);
  if (holder == nullptr) return kExitOk;
  error("uid %lld is in use by '%s' (line %d of %s); give --non-unique to share it",
        static_cast<long long>(uid), holder->name.c_str(), holder->line, ctx.path);
  return kExitUidInUse;
}

int64_t first_free_id(const AccountFile& file) {
  std::set<int64_t> taken;
  for (const Account& a : file.accounts) {
    taken.insert(a.uid);
    taken.insert(a.gid);
  }
  SystemUser user;
  std::string group;
  for (int64_t id = kFirstFreeId; id <= kLastFreeId; id++) {
    if (taken.count(id) == 0 && !find_system_uid(static_cast<uid_t>(id), &user) &&
        !find_system_gid(static_cast<gid_t>(id), &group)) {
      return id;
    }
  }
  return -1;
}
