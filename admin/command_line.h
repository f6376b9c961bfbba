// The command line of telnet-passwd: its commands, their options, the exit
// statuses and the help texts. Parsed with getopt_long(3), so options may
// come before or after the command and the name, "--" ends the options, and
// long options may be shortened while they stay unambiguous.
#pragma once

#include <string>

/// Exit statuses, one per kind of failure, in the manner of useradd(8).
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,       // check found problems, verify did not match, other failures
  kExitUsage = 2,        // unknown command or option, missing or extra argument
  kExitBadArgument = 3,  // a name, id, field or password the tool refuses
  kExitUidInUse = 4,     // the uid is another account's (see --non-unique)
  kExitNoAccount = 6,    // no such account
  kExitNameInUse = 9,    // the name is taken
  kExitFile = 10,        // the account file cannot be read or changed
  kExitHome = 12,        // the home directory cannot be created
};

/// The options a command may take, as bits.
enum : unsigned {
  kOptUid = 1u << 0,
  kOptGid = 1u << 1,
  kOptFullname = 1u << 2,
  kOptHome = 1u << 3,
  kOptShell = 1u << 4,
  kOptStdin = 1u << 5,
  kOptDes = 1u << 6,
  kOptNonUnique = 1u << 7,
  kOptAllowRoot = 1u << 8,
  kOptBadname = 1u << 9,
  kOptCreateHome = 1u << 10,
  kOptSkel = 1u << 11,
  kOptBatch = 1u << 12,
  kOptClear = 1u << 13,
  kOptFields = kOptUid | kOptGid | kOptFullname | kOptHome | kOptShell,
};

/// The command line, parsed.
struct Options {
  const char* etc = nullptr;      // --etc DIR: the directory instead of $ETC
  const char* command = nullptr;  // add, passwd, mod, lock, unlock, del, list, check, verify, ...
  const char* name = nullptr;     // the account's name (penalties: the source)
  const char* uid = nullptr;      // valued options as given, nullptr when not
  const char* gid = nullptr;
  const char* fullname = nullptr;
  const char* home = nullptr;
  const char* shell = nullptr;
  const char* skel = nullptr;
  unsigned given = 0;  // kOpt* bits of the options given
  bool help = false;
  bool version = false;
};

/// What a command takes.
struct CommandInfo {
  const char* name;
  bool takes_name;
  unsigned options;         // kOpt* bits it accepts
  const char* synopsis;     // the command and its arguments
  const char* description;  // what it does, lines ending in '\n'
};

/// One option of the command line.
struct OptionInfo {
  const char* long_name;  // without the leading "--"
  char short_name;        // 0 when it has none
  const char* value;      // the value's placeholder, nullptr for a flag
  unsigned bit;           // its kOpt* bit; 0 for the options of every command
  const char* help;       // what it does, one paragraph
};

/// Every command, in the order the help lists them; ends with a null name.
extern const CommandInfo kCommandInfos[];
/// Every option; ends with a null long_name.
extern const OptionInfo kOptionInfos[];

const CommandInfo* find_command_info(const char* name);

/// Parses argv into `opt`. Returns 0, or kExitUsage with the message in
/// `error`. Only the form is checked here: see check_usage.
int parse_command_line(int argc, char** argv, Options* opt, std::string* error);

/// Checks the arguments against what the command takes. Returns 0, or
/// kExitUsage with the message in `error`.
int check_usage(const CommandInfo& c, const Options& opt, std::string* error);

/// The overview: synopsis, commands, exit statuses.
std::string usage_text();

/// The help of one command, its options and what they mean.
std::string command_help(const CommandInfo& c);
