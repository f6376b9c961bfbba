/*
 * Turns the argument vector into an Options, judges it against the chosen command, and builds the
 * help texts. Two tables drive all of it, and both end at a row with a null name.
 * parse_command_line reads only the option table and records each option as a bit, so it accepts
 * options that the command may not take. check_usage then compares those bits with the command's
 * mask, and command_help lists options by the same mask. Parsing works through getopt's global
 * variables, so two parses must not run at once.
 */
#include "admin/command_line.h"

#include <getopt.h>
#include <string.h>

#include <vector>

namespace {

constexpr char kProgram[] = "telnet-passwd";

// getopt_long's code of an option without a short form: past every byte.
constexpr int kLongOnly = 256;

// A short letter is its own code; an option without one gets 256 plus its row in the table, so
// "etc" in row 0 gives 256 and "stdin" in row 13 gives 269. The index must be the option's own
// row, or option_of_code cannot find it again.
int option_code(const OptionInfo& o, int index) {
  return o.short_name != 0 ? o.short_name : kLongOnly + index;
}

// The reverse of option_code, found by working out each row's code again, so rows can be moved
// freely. Gives nullptr for a code that no row has, such as an unknown letter.
const OptionInfo* option_of_code(int code) {
  for (int i = 0; kOptionInfos[i].long_name != nullptr; i++) {
    if (option_code(kOptionInfos[i], i) == code) return &kOptionInfos[i];
  }
  return nullptr;
}

/// Where a parsed option's value goes.
const char** value_slot(Options* opt, const OptionInfo& o) {
  // A string_view makes the comparisons below compare characters, not pointers.
  const std::string_view n = o.long_name;
  if (n == "etc") return &opt->etc;
  if (n == "uid") return &opt->uid;
  if (n == "gid") return &opt->gid;
  if (n == "fullname") return &opt->fullname;
  if (n == "home") return &opt->home;
  if (n == "shell") return &opt->shell;
  if (n == "skel") return &opt->skel;
  // No slot: the parser then records just the bit or flag. An option that takes a value needs a
  // line above as well as its row in the table, or its value is dropped without a message.
  return nullptr;
}

/// "--uid (-u)" or "--stdin": how the help and the messages name an option.
std::string option_name(const OptionInfo& o) {
  std::string s = std::string("--") + o.long_name;
  if (o.short_name != 0) s += std::string(" (-") + o.short_name + ")";
  return s;
}

/// `text` broken into lines of at most `width` characters at blanks, every
/// line but the first starting with `indent`, each ending in a line feed.
std::string wrapped(std::string_view text, size_t width, const std::string& indent) {
  // The width does not count the indent. Example with width 6: "aaa bb cc" has its second blank at
  // index 6, so the first line is "aaa bb" and "cc" is left for the next.
  std::string out;
  while (text.size() > width) {
    // The search starts at index `width` itself, so a line may fill the width exactly with its
    // blank just past it.
    size_t cut = text.rfind(' ', width);
    // With no blank in reach, the line runs on to the next one: a word longer than the width is
    // kept whole, not split.
    if (cut == std::string_view::npos || cut == 0) cut = text.find(' ');
    if (cut == std::string_view::npos) break;
    out += std::string(text.substr(0, cut)) + "\n" + indent;
    // The blank goes too, as the line feed takes its place. At least one character is removed in
    // each round, so the loop ends.
    text.remove_prefix(cut + 1);
  }
  return out + std::string(text) + "\n";
}

/// The text of the unknown option getopt_long just stopped at.
std::string unknown_option(char** argv) {
  // For an unknown short option getopt_long leaves the letter in optopt. For an unknown long one
  // optopt is 0, and the argument is the one just before optind.
  if (optopt != 0) return std::string("-") + static_cast<char>(optopt);
  std::string arg = argv[optind - 1];
  // Drops a value written with the option: "--foo=bar" is named as "--foo". Without a '=' the
  // whole argument stays.
  return arg.substr(0, arg.find('='));
}

}  // namespace

// The mask in each row decides both what check_usage lets through and what command_help lists. The
// descriptions carry their own line breaks, since they are printed as they stand, unlike the
// option texts, which wrapped() folds.
const CommandInfo kCommandInfos[] = {
    {"add", true,
     kOptFields | kOptStdin | kOptDes | kOptNonUnique | kOptAllowRoot | kOptBadname |
         kOptCreateHome | kOptSkel | kOptBatch,
     "add {NAME [options] | --batch [options]}",
     "Adds an account and asks for its password. Refused when the login already\n"
     "knows the name (the letters A-Z count in either case), and unless --badname\n"
     "when a user of this system has the name in other letters. When NAME is a user\n"
     "of this system, the account takes that user's uid, gid, home and shell unless\n"
     "options say otherwise, and its sessions run as that user. Otherwise the uid\n"
     "is the first id from 1879048192 on (where the system's tools hand out none)\n"
     "that neither this file nor the system's users and groups use, the gid the\n"
     "same as the uid, home /home/NAME, shell /bin/sh. A uid or gid that this\n"
     "system gives another user or group needs --non-unique. Warns when the home\n"
     "or the shell does not exist.\n"
     "With --batch, reads one account per line of standard input, as newusers(8)\n"
     "does: 'name:password:uid:gid:full name:home:shell', where an empty field (or\n"
     "one left out at the end) takes the default, and adds all of them in one\n"
     "change of the file: a bad line is reported with its number and nothing\n"
     "changes. The password cannot hold ':' there.\n"},
    {"passwd", true, kOptStdin | kOptDes | kOptBatch, "passwd {NAME [--stdin] | --batch} [--des]",
     "Sets a new password. A locked account stays locked. With --batch, reads\n"
     "lines 'name:password' from standard input and sets every one of them in one\n"
     "change of the file: a bad line is reported with its number and nothing\n"
     "changes.\n"},
    {"mod", true, kOptFields | kOptNonUnique | kOptAllowRoot, "mod NAME [options]",
     "Changes other fields of an account.\n"},
    {"lock", true, 0, "lock NAME",
     "Puts '!' before the password field: no password is accepted until the\n"
     "account is unlocked. An account that is locked already stays as it is.\n"},
    {"unlock", true, 0, "unlock NAME",
     "Takes the '!' of lock away again. An account that is not locked stays as it\n"
     "is.\n"},
    {"del", true, 0, "del NAME", "Removes every line of the account.\n"},
    {"verify", true, kOptStdin, "verify NAME [--stdin]",
     "Asks for a password and tells whether the login would let NAME in with it:\n"
     "exit status 0 when it would, 1 when not. Changes nothing.\n"},
    {"list", false, 0, "list",
     "Shows every account: name, uid, gid, full name, home, shell and the method\n"
     "of its password hash (never the hash itself). A missing file has none.\n"},
    {"check", false, 0, "check",
     "Reports, with line numbers, lines the login cannot use, names that differ\n"
     "only in letter case (only the first can log in), uid and gid fields that\n"
     "are not plain decimal numbers (the login refuses such an account), accounts\n"
     "without home or shell, empty password fields (anyone may log in), uids and\n"
     "gids the system gives another name, and an account file that others may\n"
     "read or write: exit status 1 when any is found. Warns, without failing, of\n"
     "names the tool would refuse, uids held twice, accounts with uid 0, fields\n"
     "that look like hashes the library cannot verify, and homes and shells that\n"
     "are missing, not directories or not executable on this system.\n"},
    {"penalties", true, kOptClear, "penalties [SOURCE] [--clear]",
     "Shows the login's penalties of sources that failed too often (see\n"
     "telnet-login(8)): the settings in force, then each source with a penalty,\n"
     "whether it is refused, the time its penalty has left, its failed attempts\n"
     "and refused connections, and when it was last seen. SOURCE (an address, or\n"
     "a network such as 2001:db8::/64) shows only its own. With --clear, lifts\n"
     "the penalty of SOURCE, or of every source. Root only.\n"},
    {nullptr, false, 0, nullptr, nullptr},
};

// A non-null third field means that the option needs a value, and is also the placeholder the help
// shows for it. Options with bit 0 (etc, help, version) belong to no command: check_usage cannot
// refuse them, and command_help leaves them out of its list.
const OptionInfo kOptionInfos[] = {
    {"etc", 0, "DIR", 0,
     "the directory of the account file, instead of $ETC or, without it, " TELNET_LOGIN_ETC_DIR},
    {"help", 'h', nullptr, 0, "show the help (of the command, when one is given)"},
    {"version", 0, nullptr, 0, "show the program's version"},
    {"uid", 'u', "N", kOptUid,
     "user id, 0 to 2147483647; refused when another account or a user of this system has it, "
     "unless --non-unique; 0 only with --allow-root"},
    {"gid", 'g', "N", kOptGid,
     "group id, 0 to 2147483647; a gid of a group of this system only when it is the account's "
     "own (its system user's group, or the group of its name), or with --non-unique"},
    {"fullname", 'c', "TEXT", kOptFullname, "full name (no ':')"},
    {"home", 'd', "DIR", kOptHome, "home directory (no ';')"},
    {"shell", 's', "CMD", kOptShell,
     "shell, optionally followed by a blank and its arguments (no ';')"},
    {"non-unique", 'o', nullptr, kOptNonUnique,
     "allow a uid that another account or a user of this system has, and a gid of a group of "
     "this system that is not the account's own: its sessions then have their rights"},
    {"allow-root", 0, nullptr, kOptAllowRoot, "allow uid 0: the account's shell then runs as root"},
    {"badname", 0, nullptr, kOptBadname,
     "allow a name that the system's useradd refuses by default (other characters than letters, "
     "digits, '_', '.', '-', digits only, or more than 32 characters), and one that a user of "
     "this system has in other letters"},
    {"create-home", 'm', nullptr, kOptCreateHome,
     "create the home directory, owned by the account with mode 0700, and copy the skeleton "
     "directory into it (root only)"},
    {"skel", 'k', "DIR", kOptSkel,
     "the skeleton directory for --create-home, instead of /etc/skel"},
    {"stdin", 0, nullptr, kOptStdin,
     "read the password as the one line of standard input instead of asking for it on the terminal "
     "(without echo)"},
    {"des", 0, nullptr, kOptDes,
     "the traditional 13-character DES hash, for older readers of the file (it keeps only the "
     "first 8 characters of a password); the default is the hash library's preferred method"},
    {"batch", 0, nullptr, kOptBatch,
     "read the accounts from standard input, one line each (see above), and change the file "
     "once for all of them, or not at all"},
    {"clear", 0, nullptr, kOptClear, "lift the penalty of SOURCE, or of every source"},
    {nullptr, 0, nullptr, 0, nullptr},
};

// Takes the whole name only, no abbreviations. `name` must not be null, so a caller has to deal
// with a missing command first.
const CommandInfo* find_command_info(const char* name) {
  for (const CommandInfo* c = kCommandInfos; c->name != nullptr; c++) {
    if (strcmp(c->name, name) == 0) return c;
  }
  return nullptr;
}

// Returns 0, or kExitUsage with `error` set and `opt` perhaps partly filled. `opt` must come in
// fresh, since bits are added to it and the arguments go into whichever of command and name is
// still null. The texts stored point into argv, which must outlive `opt`. Whether the command
// exists is not looked at here.
int parse_command_line(int argc, char** argv, Options* opt, std::string* error) {
  std::vector<option> longs;
  std::string shorts = ":";  // a missing value is reported as ':'
  for (int i = 0; kOptionInfos[i].long_name != nullptr; i++) {
    const OptionInfo& o = kOptionInfos[i];
    // The null flag pointer makes getopt_long return the code in the last field, so long and short
    // spellings arrive as the same code.
    longs.push_back(
        {o.long_name, o.value ? required_argument : no_argument, nullptr, option_code(o, i)});
    // A ':' after a letter tells getopt that a value must follow. The table as it stands gives
    // ":hu:g:c:d:s:omk:".
    if (o.short_name != 0) {
      shorts += o.short_name;
      if (o.value != nullptr) shorts += ':';
    }
  }
  // getopt_long finds the end of the array by an entry of zeros.
  longs.push_back({});
  opterr = 0;  // the messages are ours, one for every unknown option
  optind = 0;  // start afresh, also when parsed before
  int code;
  // glibc moves the other arguments behind the options as it goes, so "add bob --uid 5" and "add
  // --uid 5 bob" parse alike, and argv may be reordered afterwards.
  while ((code = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
    if (code == '?') {
      // glibc names a known long option given a value it does not take by
      // that option's code.
      const OptionInfo* o = optopt != 0 ? option_of_code(optopt) : nullptr;
      // "--stdin=x" comes here with optopt 269, whose row has no value. For an unknown "-x" no row
      // is found, and the other message is used.
      if (o != nullptr && o->value == nullptr) {
        *error = "option --" + std::string(o->long_name) + " takes no value";
      } else {
        *error = "unknown option '" + unknown_option(argv) + "'";
      }
      return kExitUsage;
    }
    // For a missing value the code is just ':', and optopt holds the option's own: "--uid" at the
    // end of the line gives 'u', and so "option --uid (-u) needs a value".
    const OptionInfo* o = option_of_code(code == ':' ? optopt : code);
    if (code == ':' || o == nullptr) {
      *error = "option " + (o ? option_name(*o) : std::string("?")) + " needs a value";
      return kExitUsage;
    }
    // help and version have no bit, so these two flags are their only trace.
    if (strcmp(o->long_name, "help") == 0) opt->help = true;
    if (strcmp(o->long_name, "version") == 0) opt->version = true;
    // An option given twice keeps its last value.
    if (const char** slot = value_slot(opt, *o)) *slot = optarg;
    // The bit tells that an option was given even when its value is empty, as with --fullname "".
    opt->given |= o->bit;
  }
  // What is left from optind on are the command, then the name; a third argument is refused.
  for (int i = optind; i < argc; i++) {
    if (opt->command == nullptr) {
      opt->command = argv[i];
    } else if (opt->name == nullptr) {
      opt->name = argv[i];
    } else {
      *error = std::string("unexpected argument '") + argv[i] + "'";
      return kExitUsage;
    }
  }
  return 0;
}

// Expects the options as parse_command_line left them. The first rule broken gives the message, so
// the order of the checks decides what the user reads.
int check_usage(const CommandInfo& c, const Options& opt, std::string* error) {
  // With --batch the names come from standard input, so a name on the command line is refused
  // below instead of required.
  const bool wants_name = c.takes_name && !(opt.given & kOptBatch);
  // A source is all penalties takes, and it may be left out.
  const bool name_optional = strcmp(c.name, "penalties") == 0;
  if (wants_name && !name_optional && opt.name == nullptr) {
    *error = std::string(c.name) + " needs the account's name (see '" + kProgram + " " + c.name +
             " --help')";
    return kExitUsage;
  }
  if (!wants_name && opt.name != nullptr) {
    *error = std::string("unexpected argument '") + opt.name + "'";
    return kExitUsage;
  }
  for (const OptionInfo* o = kOptionInfos; o->long_name != nullptr; o++) {
    // What remains is a bit that was given but is not in the command's mask. "lock bob --uid 5"
    // stops here, as lock's mask is 0.
    if ((opt.given & o->bit & ~c.options) != 0) {
      *error = "option --" + std::string(o->long_name) + " does not apply to " + c.name;
      return kExitUsage;
    }
  }
  // Both sides are in add's mask, which cannot say that they exclude each other. --des,
  // --create-home and --skel still go with --batch, and hold for all its lines.
  if (strcmp(c.name, "add") == 0 && (opt.given & kOptBatch) &&
      (opt.given & (kOptFields | kOptStdin))) {
    *error =
        "add --batch takes the fields and passwords from its lines, not from --uid, --gid, "
        "--fullname, --home, --shell or --stdin";
    return kExitUsage;
  }
  if ((opt.given & kOptSkel) && !(opt.given & kOptCreateHome)) {
    *error = "option --skel goes with --create-home";
    return kExitUsage;
  }
  // --non-unique and --allow-root only permit a change, so either of them alone is not enough.
  if (strcmp(c.name, "mod") == 0 && (opt.given & kOptFields) == 0) {
    *error = "nothing to change: give --uid, --gid, --fullname, --home or --shell";
    return kExitUsage;
  }
  return 0;
}

std::string usage_text() {
  std::string s = std::string("usage: ") + kProgram +
                  " [--etc DIR] COMMAND [NAME] [options]\n"
                  "       " +
                  kProgram +
                  " --version\n"
                  "Manages the accounts in the telnet login's account file, DIR/passwd; DIR is\n"
                  "the one --etc gives, else $ETC, else " TELNET_LOGIN_ETC_DIR
                  ". Every change is\n"
                  "written as a complete new file that replaces the old one, which is kept as\n"
                  "passwd.bak; a change reads, checks and writes the file under one lock\n"
                  "(passwd.lock).\n\n"
                  "commands:\n";
  // A new row in the command table shows up here by itself.
  for (const CommandInfo* c = kCommandInfos; c->name != nullptr; c++) {
    s += std::string("  ") + c->synopsis + "\n";
  }
  // The numbers below are plain text: a change to the exit status constants must be repeated here
  // by hand.
  s += std::string("\n'") + kProgram +
       " COMMAND --help' describes a command and its options.\n\n"
       "exit status:\n"
       "   0  success (also when lock, unlock find nothing to change)\n"
       "   1  check found problems; verify: the login would refuse; other failures\n"
       "   2  bad usage: unknown command or option, missing or extra argument\n"
       "   3  bad argument: a name, id, field or password the tool refuses\n"
       "   4  the uid or gid is another account's, or a user's or group's of this\n"
       "      system (see --non-unique)\n"
       "   6  no such account\n"
       "   9  the name is taken (also: a user of this system has it in other letters)\n"
       "  10  the account file cannot be read or changed (it is then unchanged)\n"
       "  12  the home directory cannot be created (the account is not added)\n";
  return s;
}

std::string command_help(const CommandInfo& c) {
  std::string s =
      std::string("usage: ") + kProgram + " [--etc DIR] " + c.synopsis + "\n" + c.description;
  // A command with mask 0 gets no heading, and the loop below then skips every row.
  if (c.options != 0) s += "\noptions:\n";
  for (const OptionInfo* o = kOptionInfos; o->long_name != nullptr; o++) {
    if ((o->bit & c.options) == 0) continue;
    std::string head = "  ";
    // Four blanks stand where "-u, " would, so that the long names line up.
    head += o->short_name != 0 ? std::string("-") + o->short_name + ", " : "    ";
    head += std::string("--") + o->long_name;
    if (o->value != nullptr) head += std::string(" ") + o->value;
    // The help's lines start in one column; a long head gets a line of its own.
    constexpr size_t kColumn = 24;
    // "  -u, --uid N" is 13 characters long and gets 11 blanks. A head of 23 still gets one, so
    // name and text never touch.
    head += head.size() < kColumn ? std::string(kColumn - head.size(), ' ')
                                  : "\n" + std::string(kColumn, ' ');
    // 54 characters of text after a 24-column indent keep the lines within 78 columns. The first
    // line needs no indent, because the head has already filled the column.
    std::string text = wrapped(o->help, 78 - kColumn, std::string(kColumn, ' '));
    s += head + text;
  }
  return s;
}
