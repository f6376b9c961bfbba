// telnet-passwd: the administrators' tool for the telnet login's account
// file. Every change reads, checks and rewrites the file under its one lock
// (PwTransaction), so that no other change comes between a check ("is the
// name taken?", "is the uid free?") and the write it allows, the file is
// never left half-written, and nobody edits hashes by hand.
//
// This file holds the command table and the dispatch; the commands live in
// commands.h's files, the rules an account must meet in account_rules.h,
// password input in password_input.h.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "admin/command_line.h"
#include "admin/commands.h"
#include "admin/password_input.h"
#include "admin/tool.h"
#include "etcfiles/etc_path.h"
#include "platform/streams.h"

namespace {

struct CommandRun {
  const char* name;
  int (*run)(Context&);
};

constexpr CommandRun kRuns[] = {
    {"add", cmd_add},       {"passwd", cmd_passwd},
    {"mod", cmd_mod},       {"lock", cmd_lock},
    {"unlock", cmd_unlock}, {"del", cmd_del},
    {"verify", cmd_verify}, {"list", cmd_list},
    {"check", cmd_check},   {"penalties", cmd_penalties},
};

int run(int argc, char** argv) {
  Options opt;
  std::string why;
  if (parse_command_line(argc, argv, &opt, &why) != 0) {
    error("%s; see '%s --help'", why.c_str(), kProgram);
    return kExitUsage;
  }
  if (opt.version) {
    printf("%s %s\n", kProgram, TELNET_LOGIN_VERSION);
    return kExitOk;
  }
  if (opt.command == nullptr) {
    fputs(usage_text().c_str(), opt.help ? stdout : stderr);
    return opt.help ? kExitOk : kExitUsage;
  }
  const CommandInfo* c = find_command_info(opt.command);
  if (c == nullptr) {
    error("unknown command '%s'", opt.command);
    fputs(usage_text().c_str(), stderr);
    return kExitUsage;
  }
  if (opt.help) {
    fputs(command_help(*c).c_str(), stdout);
    return kExitOk;
  }
  if (check_usage(*c, opt, &why) != 0) {
    error("%s", why.c_str());
    return kExitUsage;
  }
  // As useradd works on /etc/passwd unless told otherwise, the tool works
  // on the configuration directory the package installs.
  if (opt.etc != nullptr) setenv("ETC", opt.etc, 1);
  if (getenv("ETC") == nullptr) setenv("ETC", TELNET_LOGIN_ETC_DIR, 1);
  const char* etc = getenv("ETC");
  Context ctx{opt, {}, etc};
  if (etc_path(ctx.path, sizeof ctx.path, "passwd.lock") != 0 ||
      etc_path(ctx.path, sizeof ctx.path, "passwd") != 0) {
    error("the directory name '%s' is too long", etc);
    return kExitBadArgument;
  }
  for (const CommandRun& r : kRuns) {
    if (strcmp(r.name, c->name) == 0) return r.run(ctx);
  }
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  guard_terminal();
  int status = run(argc, argv);
  flush_std_streams();
  fflush(stdout);
  return status;
}
