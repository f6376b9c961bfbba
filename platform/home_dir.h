// Home directories of accounts: what a path of an account names, and a new
// home directory filled from a skeleton directory.
#pragma once

#include <sys/types.h>

#include <string>

/// What a path names, symbolic links followed.
enum class PathKind {
  kMissing,      // nothing is there
  kUnreachable,  // it cannot be looked at (a directory on the way denies it)
  kDirectory,    // a directory
  kExecutable,   // a regular file with an execute permission bit
  kFile,         // a regular file without one
  kOther,        // a device, a socket, a pipe
};

PathKind path_kind(const char* path);

/// Makes `path` (absolute) the new home directory of an account: creates
/// the missing directories above it (mode 0755), then `path` itself, copies
/// into it what `skel` holds when `skel` is not nullptr and is a directory
/// (regular files, directories and symbolic links, with their permission
/// bits but never a set-id bit; other kinds are left out), and gives all of
/// it to uid:gid, `path` itself with mode 0700. The copy is made while
/// `path` is still root's own with mode 0700, and no symbolic link is
/// followed inside it, so nobody can redirect a write elsewhere.
///
/// Returns 0 and in `created` the topmost directory it made (remove_tree
/// on it undoes all of it). Returns -1 with errno and, in `failed`, the path
/// whose call failed, having removed what it made; errno EEXIST when `path`
/// is there already (nothing was done).
int create_home(const char* path, uid_t uid, gid_t gid, const char* skel, std::string* created,
                std::string* failed);

/// Removes `path` and everything under it, never following a symbolic
/// link. Returns 0, or -1 with errno.
int remove_tree(const char* path);
