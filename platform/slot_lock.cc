#include "platform/slot_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

void Slot::release() {
  if (fd_ >= 0) {
    // Removed while still locked: a process that opened the file before
    // sees that it is no longer the one of that name (take_slot) and
    // looks again.
    unlinkat(dir_, file_.c_str(), 0);
    close(fd_);
  }
  if (dir_ >= 0) close(dir_);
  fd_ = dir_ = -1;
}

int take_slot(const std::string& dir, const std::string& name, int slots, Slot* out) {
  out->release();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) return -1;
  struct stat st;
  if (fstat(d, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    close(d);
    errno = EPERM;
    return -1;
  }
  for (int i = 0; i < slots; i++) {
    std::string file = name + "." + std::to_string(i);
    // A file removed between its open and its lock is not the slot any
    // more: open it again (a few times; more means a storm of holders).
    for (int tries = 0; tries < 4; tries++) {
      int fd = openat(d, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
      if (fd < 0) {
        int error = errno;
        close(d);
        errno = error;
        return -1;
      }
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        break;  // held: the next slot
      }
      struct stat held, named;
      if (fstat(fd, &held) == 0 && fstatat(d, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
        out->dir_ = d;
        out->fd_ = fd;
        out->file_ = file;
        return 1;
      }
      close(fd);
    }
  }
  close(d);
  return 0;
}
