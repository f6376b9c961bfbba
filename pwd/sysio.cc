/*
 * Asks one process-wide hook before each system call whether it should fail, then makes the call.
 * A refused call returns -1 with the hook's errno, and close alone still runs. The hook is asked
 * once per wrapper call, not again for each EINTR retry.
 */
#include "pwd/sysio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

SysFaultHook g_hook = nullptr;

/// True when the hook wants this call to fail; errno is then set.
bool injected(const char* call, const char* path = nullptr) {
  if (g_hook == nullptr) return false;
  int e = g_hook(call, path);
  if (e == 0) return false;
  errno = e;
  return true;
}

}  // namespace

void set_sys_fault_hook(SysFaultHook hook) { g_hook = hook; }

int sys_open(const char* path, int flags, mode_t mode) {
  if (injected("open", path)) return -1;
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t sys_read(int fd, void* buf, size_t n) {
  if (injected("read")) return -1;
  ssize_t r;
  do {
    r = read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

int sys_write_all(int fd, const void* buf, size_t n) {
  if (injected("write")) return -1;
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A short write of 100 out of 300 bytes leaves 200 to write from p + 100; if that fails, the
    // first 100 stay written.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int sys_fsync(int fd) {
  if (injected("fsync")) return -1;
  return fsync(fd);
}

int sys_close(int fd) {
  if (injected("close")) {
    // The real close may overwrite errno, so the hook's value is restored after it.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // Not retried on EINTR: Linux has already freed the descriptor, whose number another open may
  // have taken.
  return close(fd);
}

int sys_fstat(int fd, struct stat* st) {
  if (injected("fstat")) return -1;
  return fstat(fd, st);
}

int sys_fchown(int fd, uid_t uid, gid_t gid) {
  if (injected("fchown")) return -1;
  return fchown(fd, uid, gid);
}

int sys_fchmod(int fd, mode_t mode) {
  if (injected("fchmod")) return -1;
  return fchmod(fd, mode);
}

int sys_flock(int fd, int operation) {
  if (injected("flock")) return -1;
  int r;
  do {
    r = flock(fd, operation);
  } while (r < 0 && errno == EINTR);
  // EWOULDBLOCK goes straight back, so take_lock can poll until its deadline.
  return r;
}

int sys_link(const char* from, const char* to) {
  if (injected("link", to)) return -1;
  return link(from, to);
}

int sys_rename(const char* from, const char* to) {
  // The hook sees the destination, not the source.
  if (injected("rename", to)) return -1;
  return rename(from, to);
}

int sys_unlink(const char* path) {
  if (injected("unlink", path)) return -1;
  return unlink(path);
}
