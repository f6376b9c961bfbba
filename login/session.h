// The verified user's session: greeting, account variables, home directory
// and the account's shell.
#pragma once

#include "pwd/passwd.h"

/// Greets the user (the notice `motd`, or "login successful."), puts the
/// seven account variables USER, LOGNAME, FULLNAME, UNIX.UID, UNIX.GID, HOME
/// and SHELL into the environment, moves to the home directory, runs the
/// account's shell and waits for it, then removes the seven variables again.
/// A shell that cannot be started ends the session at once. The current
/// directory is not restored.
void run_session(const passwd_entry& account);
