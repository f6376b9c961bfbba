#include "platform/as_user.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/// In the child: takes the user's groups and ids, then looks. The exit
/// status says what it found: 0 there, 1 not, 2 the ids did not take.
[[noreturn]] void look_as_user(const char* path, const ProcessUser& user) {
  const std::vector<gid_t>& groups = user.groups;
  gid_t gid = static_cast<gid_t>(user.gid);
  if (setgroups(groups.empty() ? 1 : groups.size(), groups.empty() ? &gid : groups.data()) != 0 ||
      setgid(gid) != 0 || setuid(static_cast<uid_t>(user.uid)) != 0 ||
      geteuid() != static_cast<uid_t>(user.uid)) {
    _exit(2);
  }
  struct stat st;
  _exit(stat(path, &st) == 0 ? 0 : 1);
}

}  // namespace

bool exists_as_user(const char* path, const ProcessUser& user) {
  struct stat st;
  if (geteuid() != 0) return stat(path, &st) == 0;
  if (user.uid < 0 || user.gid < 0) return false;
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) look_as_user(path, user);
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
