// The system's user database read from /etc/passwd and /etc/group with
// fgetpwent(3) and fgetgrent(3): no name-service modules are loaded, so a
// fully static program may use it.
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/userdb.h"

namespace {

// Each call opens its database afresh and reads it from the top, so no state is kept between
// calls. The single-user lookups pass their test to find_user, which stops at the first match,
// while the listings read to the end. A file that cannot be opened gives the same result as one
// without a match.
constexpr char kPasswdFile[] = "/etc/passwd";
constexpr char kGroupFile[] = "/etc/group";

/// A stdio file closed when it goes; not inherited by started programs.
class File {
 public:
  explicit File(const char* path) : f_(fopen(path, "re")) {}
  ~File() {
    if (f_ != nullptr) fclose(f_);
  }
  // A copy would close the same stream twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  FILE* get() const { return f_; }

 private:
  FILE* f_;
};

// fgetpwent reuses its storage on the next call, so the strings must be copied before reading on.
// Null optional fields become empty, because a std::string cannot be assigned a null pointer.
void copy_user(const passwd& p, SystemUser* out) {
  out->name = p.pw_name;
  out->uid = p.pw_uid;
  out->gid = p.pw_gid;
  out->gecos = p.pw_gecos != nullptr ? p.pw_gecos : "";
  out->home = p.pw_dir != nullptr ? p.pw_dir : "";
  out->shell = p.pw_shell != nullptr ? p.pw_shell : "";
}

/// The first user of /etc/passwd for which `wanted` holds.
template <typename Wanted>
bool find_user(Wanted wanted, SystemUser* out) {
  File f(kPasswdFile);
  if (f.get() == nullptr) return false;
  while (passwd* p = fgetpwent(f.get())) {
    if (wanted(*p)) {
      copy_user(*p, out);
      return true;
    }
  }
  // Without a match, out keeps what the caller had in it.
  return false;
}

}  // namespace

bool find_system_user(const char* name, SystemUser* out) {
  return find_user([name](const passwd& p) { return strcmp(p.pw_name, name) == 0; }, out);
}

bool find_system_uid(uid_t uid, SystemUser* out) {
  return find_user([uid](const passwd& p) { return p.pw_uid == uid; }, out);
}

bool find_system_gid(gid_t gid, std::string* name) {
  File f(kGroupFile);
  if (f.get() == nullptr) return false;
  while (group* g = fgetgrent(f.get())) {
    if (g->gr_gid == gid) {
      *name = g->gr_name;
      return true;
    }
  }
  return false;
}

std::vector<SystemUser> all_system_users() {
  std::vector<SystemUser> users;
  File f(kPasswdFile);
  if (f.get() == nullptr) return users;
  while (passwd* p = fgetpwent(f.get())) {
    users.emplace_back();
    copy_user(*p, &users.back());
  }
  return users;
}

std::vector<SystemGroup> all_system_groups() {
  std::vector<SystemGroup> groups;
  File f(kGroupFile);
  if (f.get() == nullptr) return groups;
  while (group* g = fgetgrent(f.get())) groups.push_back({g->gr_name, g->gr_gid});
  return groups;
}

std::vector<gid_t> system_groups(const char* name, gid_t gid) {
  // Seeding the list with gid puts it first and lets the duplicate test below cover it too.
  std::vector<gid_t> groups = {gid};
  File f(kGroupFile);
  if (f.get() == nullptr) return groups;
  while (group* g = fgetgrent(f.get())) {
    // With gid 100 and the user listed in groups 27, 100 and 27 again, the result is {100, 27}.
    if (std::find(groups.begin(), groups.end(), g->gr_gid) != groups.end()) continue;
    for (char** member = g->gr_mem; member != nullptr && *member != nullptr; member++) {
      if (strcmp(*member, name) == 0) {
        groups.push_back(g->gr_gid);
        // A name repeated within one member list must not add the group twice.
        break;
      }
    }
  }
  return groups;
}
