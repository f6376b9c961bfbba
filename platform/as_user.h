// Looking at a file with a user's rights rather than root's: what the
// login does in a user's home for the user (~/.hushlogin) must not tell
// the user anything that only root may see, nor follow a link the user
// made to where only root may look.
#pragma once

#include "platform/process.h"

/// Whether `path` exists as `user` sees it: looked at (stat(2), links
/// followed) with the user's supplementary groups, gid and uid when this
/// process is root (for that look only: its groups and file system ids
/// are root's again afterwards), as this process otherwise. False when it
/// cannot be looked at (a directory on the way denies it), or the ids
/// cannot be taken.
bool exists_as_user(const char* path, const ProcessUser& user);
