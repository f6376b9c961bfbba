// The system calls of the account file rewrite, behind one seam.
//
// Each wrapper is the POSIX call of the same name. Tests install a fault
// hook that can make any single call fail, to check that every failure
// leaves a sound account file behind.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

/// Called before each wrapped call with the call's name ("open", "write",
/// ...) and, for calls on a path, the path (else nullptr). A nonzero result
/// makes the call fail with that errno instead of running; a failed close
/// still closes, as on Linux. nullptr (the default) runs every call.
using SysFaultHook = int (*)(const char* call, const char* path);
void set_sys_fault_hook(SysFaultHook hook);

int sys_open(const char* path, int flags, mode_t mode);
/// read(), resumed after EINTR.
ssize_t sys_read(int fd, void* buf, size_t n);
/// Writes all n bytes, resuming after EINTR and short writes. 0 or -1.
int sys_write_all(int fd, const void* buf, size_t n);
int sys_fsync(int fd);
int sys_close(int fd);
int sys_fstat(int fd, struct stat* st);
int sys_fchown(int fd, uid_t uid, gid_t gid);
int sys_fchmod(int fd, mode_t mode);
/// flock(), resumed after EINTR.
int sys_flock(int fd, int operation);
int sys_link(const char* from, const char* to);
int sys_rename(const char* from, const char* to);
int sys_unlink(const char* path);
