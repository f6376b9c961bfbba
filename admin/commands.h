// The commands of telnet-passwd, one function each, grouped in files by
// what they change: add_command.cc adds an account, password_commands.cc
// changes password fields (passwd, lock, unlock), account_commands.cc
// changes or removes an account (mod, del), and read_commands.cc only
// reads (verify, list, check); penalty_command.cc shows and lifts the
// login's per-source penalties. Each returns the program's exit status and
// has said why when it is not 0.
#pragma once

#include "admin/tool.h"

int cmd_add(Context& ctx);
int cmd_passwd(Context& ctx);
int cmd_lock(Context& ctx);
int cmd_unlock(Context& ctx);
int cmd_mod(Context& ctx);
int cmd_del(Context& ctx);
int cmd_verify(Context& ctx);
int cmd_list(Context& ctx);
int cmd_check(Context& ctx);
int cmd_penalties(Context& ctx);
