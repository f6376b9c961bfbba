// The system's user database through the C library's name service
// (getpwnam_r(3), getpwuid_r(3), getgrouplist(3)), for sites whose users and
// groups live in a directory service. Not for a fully static program.
#include <errno.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>

#include "platform/userdb.h"

namespace {

/// Runs a reentrant lookup `get(&pw, buf, size, &result)` with a buffer that
/// grows while the entry does not fit.
template <typename Get>
bool lookup(Get get, SystemUser* out) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw;
    passwd* result = nullptr;
    int e = get(&pw, buf.data(), buf.size(), &result);
    if (e == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (e != 0 || result == nullptr) return false;
    out->name = pw.pw_name;
    out->uid = pw.pw_uid;
    out->gid = pw.pw_gid;
    out->gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
    out->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    out->shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
    return true;
  }
}

}  // namespace

bool find_system_user(const char* name, SystemUser* out) {
  return lookup([name](passwd* pw, char* buf, size_t size,
                       passwd** result) { return getpwnam_r(name, pw, buf, size, result); },
                out);
}

bool find_system_uid(uid_t uid, SystemUser* out) {
  return lookup([uid](passwd* pw, char* buf, size_t size,
                      passwd** result) { return getpwuid_r(uid, pw, buf, size, result); },
                out);
}

bool find_system_gid(gid_t gid, std::string* name) {
  std::vector<char> buf(1024);
  for (;;) {
    group gr;
    group* result = nullptr;
    int e = getgrgid_r(gid, &gr, buf.data(), buf.size(), &result);
    if (e == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (e != 0 || result == nullptr) return false;
    *name = gr.gr_name;
    return true;
  }
}

std::vector<SystemUser> all_system_users() {
  std::vector<SystemUser> users;
  setpwent();
  while (passwd* p = getpwent()) {
    users.push_back({p->pw_name, p->pw_uid, p->pw_gid, p->pw_dir != nullptr ? p->pw_dir : "",
                     p->pw_shell != nullptr ? p->pw_shell : "",
                     p->pw_gecos != nullptr ? p->pw_gecos : ""});
  }
  endpwent();
  return users;
}

std::vector<SystemGroup> all_system_groups() {
  std::vector<SystemGroup> groups;
  setgrent();
  while (group* g = getgrent()) groups.push_back({g->gr_name, g->gr_gid});
  endgrent();
  return groups;
}

std::vector<gid_t> system_groups(const char* name, gid_t gid) {
  std::vector<gid_t> groups(32);
  for (int tries = 0; tries < 3; tries++) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(name, gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      // The list holds gid somewhere; put it first, as the file reader does.
      auto it = std::find(groups.begin(), groups.end(), gid);
      if (it != groups.end()) std::rotate(groups.begin(), it, it + 1);
      return groups;
    }
    if (count <= static_cast<int>(groups.size())) break;
    groups.resize(static_cast<size_t>(count));
  }
  return {gid};
}
