#include "platform/as_user.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

/// For the life of the object, this process looks at files as `user`
/// does: with the user's supplementary groups and, for files only, the
/// user's gid and uid (the file system ids: its other rights stay root's,
/// and no other process is needed). ok() tells whether all of them took.
class LookingAsUser {
 public:
  explicit LookingAsUser(const ProcessUser& user) {
    int n = getgroups(0, nullptr);
    if (n < 0) return;
    saved_groups_.resize(static_cast<size_t>(n));
    if (getgroups(n, saved_groups_.data()) != n) return;
    gid_t gid = static_cast<gid_t>(user.gid);
    uid_t uid = static_cast<uid_t>(user.uid);
    const std::vector<gid_t>& groups = user.groups;
    if (setgroups(groups.empty() ? 1 : groups.size(), groups.empty() ? &gid : groups.data()) != 0) {
      return;
    }
    groups_taken_ = true;
    // setfsgid and setfsuid answer with the former id whatever happens;
    // asking again with an id that is none tells which one holds.
    setfsgid(gid);
    setfsuid(uid);
    ok_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid &&
          static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
  }
  ~LookingAsUser() {
    setfsuid(geteuid());
    setfsgid(getegid());
    if (groups_taken_) setgroups(saved_groups_.size(), saved_groups_.data());
  }
  LookingAsUser(const LookingAsUser&) = delete;
  LookingAsUser& operator=(const LookingAsUser&) = delete;

  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> saved_groups_;
  bool groups_taken_ = false;
  bool ok_ = false;
};

}  // namespace

bool exists_as_user(const char* path, const ProcessUser& user) {
  struct stat st;
  if (geteuid() != 0) return stat(path, &st) == 0;
  if (user.uid < 0 || user.gid < 0) return false;
  LookingAsUser as(user);
  return as.ok() && stat(path, &st) == 0;
}
