// telnet-passwd: the administrators' tool for the telnet login's account
// file. Every change goes through pw_update, so the file is never left
// half-written and nobody edits hashes by hand.
#include <crypt.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "admin/accounts.h"
#include "etcfiles/etc_path.h"
#include "login/prompts.h"
#include "platform/keyboard.h"
#include "platform/streams.h"
#include "pwd/passwd.h"

namespace {

constexpr char kProgram[] = "telnet-passwd";
constexpr int kFirstUid = 1000;

// The options a command may take, as bits.
enum : unsigned {
  kOptUid = 1,
  kOptGid = 2,
  kOptFullname = 4,
  kOptHome = 8,
  kOptShell = 16,
  kOptStdin = 32,
  kOptDes = 64,
  kOptFields = kOptUid | kOptGid | kOptFullname | kOptHome | kOptShell,
  kOptPassword = kOptStdin | kOptDes,
};

/// The command line, parsed.
struct Options {
  const char* etc = nullptr;      // --etc DIR: the directory instead of $ETC
  const char* command = nullptr;  // add, passwd, mod, lock, unlock, del, list, check
  const char* name = nullptr;     // the account's name
  const char* uid = nullptr;      // field options as given, nullptr when not
  const char* gid = nullptr;
  const char* fullname = nullptr;
  const char* home = nullptr;
  const char* shell = nullptr;
  unsigned given = 0;  // kOpt* bits of the options given
  bool help = false;
};

/// What a command works on.
struct Context {
  const Options& opt;
  char path[ETC_PATH_SIZE];  // the account file, for messages
};

struct Command {
  const char* name;
  bool takes_name;
  unsigned options;  // kOpt* bits it accepts
  int (*run)(Context&);
  const char* synopsis;     // the command and its arguments
  const char* description;  // what it does
};

void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error(const char* format, ...) {
  fprintf(stderr, "%s: ", kProgram);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

// ---- terminal safety -------------------------------------------------------

// The terminal's mode at start: the password prompt turns echo off, and a
// Ctrl-C there must not leave the terminal without echo.
termios g_saved_mode;
bool g_have_mode = false;

void restore_and_exit(int sig) {
  if (g_have_mode) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  static const char kNewline[] = "\n";
  ssize_t ignored = write(STDERR_FILENO, kNewline, 1);
  (void)ignored;
  _exit(128 + sig);
}

void guard_terminal() {
  g_have_mode = tcgetattr(STDIN_FILENO, &g_saved_mode) == 0;
  struct sigaction sa = {};
  sa.sa_handler = restore_and_exit;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// ---- checks of what goes into a line ----------------------------------------

bool has_control(const char* s) {
  for (; *s != '\0'; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

/// Why `name` cannot be an account name, or nullptr when it can.
const char* name_problem(const char* name) {
  size_t n = strlen(name);
  if (n == 0) return "the name is empty";
  if (strchr(name, ':') != nullptr) return "a name cannot hold ':'";
  if (has_control(name)) return "a name cannot hold control characters";
  if (name[0] == '#') return "a name cannot start with '#' (the line would be a comment)";
  if (name[0] == ' ' || name[n - 1] == ' ') return "a name cannot start or end with a blank";
  return nullptr;
}

/// Why `text` cannot be the field `what`, or nullptr when it can.
const char* field_problem(const char* what, const char* text) {
  static char message[128];
  if (has_control(text)) {
    snprintf(message, sizeof message, "the %s cannot hold control characters", what);
    return message;
  }
  if (strcmp(what, "full name") == 0 && strchr(text, ':') != nullptr) {
    return "the full name cannot hold ':'";
  }
  if ((strcmp(what, "home") == 0 || strcmp(what, "shell") == 0) && strchr(text, ';') != nullptr) {
    snprintf(message, sizeof message, "the %s cannot hold ';' (it reads back as ':')", what);
    return message;
  }
  return nullptr;
}

/// A user or group id: decimal, 0 to 2147483647. -1 when it is not one.
int64_t parse_id(const char* text) {
  if (text[0] < '0' || text[0] > '9') return -1;
  char* end;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > INT32_MAX) return -1;
  return v;
}

/// Checks every field of `a` and that its line fits. 0, or -1 with a message.
int check_fields(const Context& ctx, const Account& a) {
  const char* why = name_problem(a.name.c_str());
  if (why == nullptr) why = field_problem("full name", a.fullname.c_str());
  if (why == nullptr) why = field_problem("home", a.home.c_str());
  if (why == nullptr) why = field_problem("shell", a.shell.c_str());
  if (why != nullptr) {
    error("%s", why);
    return -1;
  }
  size_t length = a.name.size() + a.password.size() + std::to_string(a.uid).size() +
                  std::to_string(a.gid).size() + a.fullname.size() + a.home.size() +
                  a.shell.size() + 7;  // six ':' and the line feed
  if (length >= PW_LINE_SIZE) {
    error("the line for '%s' would have %zu characters; %s takes at most %zu", a.name.c_str(),
          length, ctx.path, PW_LINE_SIZE - 1);
    return -1;
  }
  return 0;
}

/// Applies the field options given to `a`. 0, or -1 with a message.
int apply_field_options(const Options& opt, Account* a) {
  for (auto [text, field, what] :
       {std::tuple{opt.uid, &a->uid, "uid"}, {opt.gid, &a->gid, "gid"}}) {
    if (text == nullptr) continue;
    int64_t v = parse_id(text);
    if (v < 0) {
      error("%s '%s' is not a number from 0 to 2147483647", what, text);
      return -1;
    }
    *field = static_cast<int32_t>(v);
  }
  if (opt.fullname != nullptr) a->fullname = opt.fullname;
  if (opt.home != nullptr) a->home = opt.home;
  if (opt.shell != nullptr) a->shell = opt.shell;
  return 0;
}

// ---- the password ----------------------------------------------------------

/// Reads the new password into `out` (PASSWORD_MAX + 1 bytes): one line of
/// standard input, or typed twice without echo on the terminal. 0, or -1
/// with a message.
int read_new_password(bool from_stdin, char* out) {
  if (from_stdin) {
    char line[PASSWORD_MAX + 2];
    int n = std_in().read_piece(line, sizeof line);
    int r = 0;
    if (n <= 0) {
      error("no password on standard input");
      r = -1;
    } else if (line[n - 1] == '\n') {
      line[n - 1] = '\0';
    } else if (n == PASSWORD_MAX + 1) {
      error("the password is longer than %d characters", PASSWORD_MAX);
      r = -1;
    }
    if (r == 0) strcpy(out, line);
    explicit_bzero(line, sizeof line);
    return r;
  }
  if (!isatty(STDIN_FILENO)) {
    error("standard input is not a terminal; give the password on it with --stdin");
    return -1;
  }
  // Echo goes off before the first prompt appears and stays off between
  // the two prompts, so that nothing typed ahead is shown.
  KeyReader no_echo(std_in());
  strcpy(out, read_password("New password: "));
  forget_password();
  bool same = strcmp(out, read_password("Retype new password: ")) == 0;
  forget_password();
  if (!same) {
    explicit_bzero(out, PASSWORD_MAX + 1);
    error("the passwords do not match; nothing changed");
    return -1;
  }
  return 0;
}

/// Asks for a new password and stores its hash in `a->password`. 0 or -1.
int set_new_password(const Options& opt, Account* a) {
  char typed[PASSWORD_MAX + 1] = {};
  if (read_new_password(opt.given & kOptStdin, typed) != 0) return -1;
  int r = -1;
  char hash[CRYPT_OUTPUT_SIZE];
  if (typed[0] == '\0') {
    error("an empty password is refused (it would need none at all); use lock to close an account");
  } else if (make_hash(typed, opt.given & kOptDes, hash, sizeof hash) != 0) {
    error("the hash library failed to hash the password");
  } else {
    a->password = hash;
    r = 0;
  }
  explicit_bzero(typed, sizeof typed);
  explicit_bzero(hash, sizeof hash);
  return r;
}

// ---- reading and writing the file -------------------------------------------

/// The account that the login finds for `name` (letter case of A-Z not
/// counting), in `out`. 0, or -1 with a message.
int find_account(const Context& ctx, const char* name, Account* out) {
  const passwd_entry* e = pw_find_name(name);
  if (e == nullptr) {
    if (access(ctx.path, R_OK) != 0) {
      error("cannot read %s: %s", ctx.path, strerror(errno));
    } else {
      error("no account '%s' in %s", name, ctx.path);
    }
    return -1;
  }
  *out = Account{0, e->name, e->password, e->uid, e->gid, e->fullname, e->home, e->shell};
  return 0;
}

/// Writes `a` (or deletes its lines, with `remove`) through pw_update. 0,
/// or -1 with a message that says what became of the file.
int write_account(const Context& ctx, const Account& a, bool remove = false) {
  passwd_entry e = {
      a.name.c_str(),      a.home.c_str(), a.fullname.c_str(), a.password.c_str(), a.shell.c_str(),
      remove ? -1 : a.uid, a.gid};
  if (!remove && a.uid == -1) {
    error("'%s' has uid -1, which would delete it; give another with --uid", a.name.c_str());
    return -1;
  }
  // A Ctrl-C now would leave a half-written copy beside the file: let the
  // rewrite finish first.
  sigset_t block, saved;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &saved);
  int r = pw_update(e);
  int why = errno;
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (r == 0) return 0;
  std::string fresh = std::string(ctx.path) + ".new";
  if (why == EWOULDBLOCK) {
    error("%s is being changed by another process; try again (nothing changed)", ctx.path);
  } else if (why == EEXIST) {
    error("cannot replace the old backup %s.bak; %s is unchanged and the new copy is kept as %s",
          ctx.path, ctx.path, fresh.c_str());
  } else if (access(fresh.c_str(), F_OK) == 0) {
    error("cannot rewrite %s: %s; the file is unchanged and the new copy is kept as %s", ctx.path,
          strerror(why), fresh.c_str());
  } else {
    error("cannot rewrite %s: %s; the file is unchanged", ctx.path, strerror(why));
  }
  return -1;
}

/// Every account of the file. 0, or -1 with a message; a missing file has
/// no accounts.
int read_all(const Context& ctx, AccountFile* file, bool missing_ok) {
  if (read_account_file(ctx.path, file) == 0) return 0;
  if (missing_ok && errno == ENOENT) return 0;
  error("cannot read %s: %s", ctx.path, strerror(errno));
  return -1;
}

// ---- the commands ----------------------------------------------------------

int cmd_add(Context& ctx) {
  const Options& opt = ctx.opt;
  if (const char* why = name_problem(opt.name)) {
    error("%s", why);
    return 1;
  }
  AccountFile file;
  if (read_all(ctx, &file, true) != 0) return 1;
  if (const passwd_entry* e = pw_find_name(opt.name)) {
    error("'%s' already exists in %s as '%s' (names differing only in letter case are one user)",
          opt.name, ctx.path, e->name);
    return 1;
  }
  Account a;
  a.name = opt.name;
  a.uid = kFirstUid;
  for (const Account& other : file.accounts) {
    if (other.uid >= a.uid && other.uid < INT32_MAX) a.uid = other.uid + 1;
  }
  a.gid = a.uid;
  a.home = "/home/" + a.name;
  a.shell = "/bin/sh";
  if (apply_field_options(opt, &a) != 0 || check_fields(ctx, a) != 0) return 1;
  if (set_new_password(opt, &a) != 0 || check_fields(ctx, a) != 0) return 1;
  if (write_account(ctx, a) != 0) return 1;
  printf("added '%s' (uid %d, gid %d) to %s\n", a.name.c_str(), a.uid, a.gid, ctx.path);
  return 0;
}

int cmd_passwd(Context& ctx) {
  Account a;
  if (find_account(ctx, ctx.opt.name, &a) != 0) return 1;
  bool locked = a.password[0] == '!';
  if (set_new_password(ctx.opt, &a) != 0) return 1;
  if (locked) a.password = "!" + a.password;
  if (check_fields(ctx, a) != 0 || write_account(ctx, a) != 0) return 1;
  printf("changed the password of '%s' in %s%s\n", a.name.c_str(), ctx.path,
         locked ? " (the account stays locked)" : "");
  return 0;
}

int cmd_mod(Context& ctx) {
  if ((ctx.opt.given & kOptFields) == 0) {
    error("nothing to change: give --uid, --gid, --fullname, --home or --shell");
    return 1;
  }
  Account a;
  if (find_account(ctx, ctx.opt.name, &a) != 0) return 1;
  if (apply_field_options(ctx.opt, &a) != 0 || check_fields(ctx, a) != 0) return 1;
  if (write_account(ctx, a) != 0) return 1;
  printf("changed '%s' in %s\n", a.name.c_str(), ctx.path);
  return 0;
}

int cmd_lock(Context& ctx) {
  Account a;
  if (find_account(ctx, ctx.opt.name, &a) != 0) return 1;
  if (a.password[0] == '!') {
    error("'%s' is locked already", a.name.c_str());
    return 1;
  }
  a.password = "!" + a.password;
  if (check_fields(ctx, a) != 0 || write_account(ctx, a) != 0) return 1;
  printf("locked '%s' in %s\n", a.name.c_str(), ctx.path);
  return 0;
}

int cmd_unlock(Context& ctx) {
  Account a;
  if (find_account(ctx, ctx.opt.name, &a) != 0) return 1;
  if (a.password[0] != '!') {
    error("'%s' is not locked", a.name.c_str());
    return 1;
  }
  if (a.password.size() == 1) {
    error("'%s' had no password: unlocked, anyone could log in; set one with '%s passwd %s'",
          a.name.c_str(), kProgram, a.name.c_str());
    return 1;
  }
  a.password.erase(0, 1);
  if (write_account(ctx, a) != 0) return 1;
  printf("unlocked '%s' in %s\n", a.name.c_str(), ctx.path);
  return 0;
}

int cmd_del(Context& ctx) {
  Account a;
  if (find_account(ctx, ctx.opt.name, &a) != 0) return 1;
  if (write_account(ctx, a, true) != 0) return 1;
  printf("removed '%s' from %s\n", a.name.c_str(), ctx.path);
  if (const passwd_entry* e = pw_find_name(ctx.opt.name)) {
    printf("note: the account '%s' (uid %d) now answers to the name '%s'\n", e->name, e->uid,
           ctx.opt.name);
  }
  return 0;
}

/// The widest text of one column.
size_t widest(const std::vector<std::vector<std::string>>& rows, size_t column) {
  size_t w = 0;
  for (const auto& row : rows) w = std::max(w, row[column].size());
  return w;
}

int cmd_list(Context& ctx) {
  AccountFile file;
  if (read_all(ctx, &file, false) != 0) return 1;
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "UID", "GID", "FULL NAME", "HOME", "SHELL", "HASH"}};
  for (const Account& a : file.accounts) {
    rows.push_back({a.name, std::to_string(a.uid), std::to_string(a.gid), a.fullname, a.home,
                    a.shell, hash_method(a.password.c_str())});
  }
  std::vector<size_t> width;
  for (size_t c = 0; c < rows[0].size(); c++) width.push_back(widest(rows, c));
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); c++) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    printf("%s\n", line.c_str());
  }
  return 0;
}

int cmd_check(Context& ctx) {
  AccountFile file;
  if (read_all(ctx, &file, false) != 0) return 1;
  std::vector<Problem> problems = check_accounts(file);
  for (const Problem& p : problems) printf("%s:%d: %s\n", ctx.path, p.line, p.text.c_str());
  if (problems.empty()) {
    size_t n = file.accounts.size();
    printf("%s: %zu account%s, no problems found\n", ctx.path, n, n == 1 ? "" : "s");
    return 0;
  }
  printf("%s: %zu problem%s found\n", ctx.path, problems.size(), problems.size() == 1 ? "" : "s");
  return 1;
}

// ---- the command line ------------------------------------------------------

constexpr char kPasswordHelp[] =
    "  --stdin        read the password as one line of standard input instead of\n"
    "                 asking for it twice on the terminal (without echo)\n"
    "  --des          the traditional 13-character DES hash, for older readers of\n"
    "                 the file; the default is the hash library's preferred method\n";

constexpr char kFieldHelp[] =
    "  --uid N        user id, 0 to 2147483647\n"
    "  --gid N        group id, 0 to 2147483647\n"
    "  --fullname T   full name (no ':')\n"
    "  --home DIR     home directory\n"
    "  --shell CMD    shell, optionally followed by a blank and its arguments\n";

const Command kCommands[] = {
    {"add", true, kOptFields | kOptPassword, cmd_add, "add NAME [options]",
     "Adds an account and asks for its password. Refused when the login already\n"
     "knows the name (the letters A-Z count in either case). Defaults: the next\n"
     "uid from 1000 on, gid the same, home /home/NAME, shell /bin/sh.\n"},
    {"passwd", true, kOptPassword, cmd_passwd, "passwd NAME [--stdin] [--des]",
     "Sets a new password. A locked account stays locked.\n"},
    {"mod", true, kOptFields, cmd_mod, "mod NAME [options]",
     "Changes other fields of an account.\n"},
    {"lock", true, 0, cmd_lock, "lock NAME",
     "Puts '!' before the password field: no password is accepted until the\n"
     "account is unlocked.\n"},
    {"unlock", true, 0, cmd_unlock, "unlock NAME", "Takes the '!' of lock away again.\n"},
    {"del", true, 0, cmd_del, "del NAME", "Removes every line of the account.\n"},
    {"list", false, 0, cmd_list, "list",
     "Shows every account: name, uid, gid, full name, home, shell and the method\n"
     "of its password hash (never the hash itself).\n"},
    {"check", false, 0, cmd_check, "check",
     "Reports, with line numbers, lines the login cannot use, names that differ\n"
     "only in letter case (only the first can log in), accounts without home or\n"
     "shell, empty password fields (anyone may log in) and password hashes the\n"
     "hash library cannot verify. Exit status 1 when any is found.\n"},
};

void print_usage(FILE* to) {
  fprintf(to,
          "usage: %s [--etc DIR] COMMAND [NAME] [options]\n"
          "Manages the accounts in the telnet login's account file, DIR/passwd; DIR is\n"
          "$ETC unless --etc gives it. Every change is written as a complete new file\n"
          "that replaces the old one, which is kept as passwd.bak.\n\n"
          "commands:\n",
          kProgram);
  for (const Command& c : kCommands) fprintf(to, "  %s\n", c.synopsis);
  fprintf(to, "\n'%s COMMAND --help' describes a command. Exit status 0, or 1 on failure.\n",
          kProgram);
}

void print_command_help(const Command& c) {
  printf("usage: %s [--etc DIR] %s\n%s", kProgram, c.synopsis, c.description);
  if (c.options != 0) printf("\noptions:\n");
  if (c.options & kOptFields) printf("%s", kFieldHelp);
  if (c.options & kOptPassword) printf("%s", kPasswordHelp);
}

struct OptionDef {
  const char* name;
  unsigned bit;                 // kOpt* bit, 0 for --etc
  const char* Options::*value;  // nullptr for a flag
};

const OptionDef kOptionDefs[] = {
    {"--etc", 0, &Options::etc},          {"--uid", kOptUid, &Options::uid},
    {"--gid", kOptGid, &Options::gid},    {"--fullname", kOptFullname, &Options::fullname},
    {"--home", kOptHome, &Options::home}, {"--shell", kOptShell, &Options::shell},
    {"--stdin", kOptStdin, nullptr},      {"--des", kOptDes, nullptr},
};

/// Parses argv into `opt`. 0, or -1 with a message.
int parse_args(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      opt->help = true;
      continue;
    }
    if (strncmp(arg, "--", 2) != 0 || arg[2] == '\0') {
      if (opt->command == nullptr) {
        opt->command = arg;
      } else if (opt->name == nullptr) {
        opt->name = arg;
      } else {
        error("unexpected argument '%s'", arg);
        return -1;
      }
      continue;
    }
    const OptionDef* def = nullptr;
    const char* value = nullptr;
    for (const OptionDef& s : kOptionDefs) {
      size_t n = strlen(s.name);
      if (strncmp(arg, s.name, n) == 0 && (arg[n] == '\0' || (arg[n] == '=' && s.value))) {
        def = &s;
        if (arg[n] == '=') value = arg + n + 1;
      }
    }
    if (def == nullptr) {
      error("unknown option '%s'", arg);
      return -1;
    }
    if (def->value != nullptr) {
      if (value == nullptr) {
        if (i + 1 >= argc) {
          error("option %s needs a value", def->name);
          return -1;
        }
        value = argv[++i];
      }
      opt->*(def->value) = value;
    }
    opt->given |= def->bit;
  }
  return 0;
}

const Command* find_command(const char* name) {
  for (const Command& c : kCommands) {
    if (strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

/// Checks the arguments against the command. 0, or -1 with a message.
int check_usage(const Command& c, const Options& opt) {
  if (c.takes_name && opt.name == nullptr) {
    error("%s needs the account's name (see '%s %s --help')", c.name, kProgram, c.name);
    return -1;
  }
  if (!c.takes_name && opt.name != nullptr) {
    error("unexpected argument '%s'", opt.name);
    return -1;
  }
  for (const OptionDef& s : kOptionDefs) {
    if ((opt.given & s.bit & ~c.options) != 0) {
      error("option %s does not apply to %s", s.name, c.name);
      return -1;
    }
  }
  return 0;
}

int run(int argc, char** argv) {
  Options opt;
  if (parse_args(argc, argv, &opt) != 0) return 1;
  if (opt.command == nullptr) {
    print_usage(opt.help ? stdout : stderr);
    return opt.help ? 0 : 1;
  }
  const Command* c = find_command(opt.command);
  if (c == nullptr) {
    error("unknown command '%s'", opt.command);
    print_usage(stderr);
    return 1;
  }
  if (opt.help) {
    print_command_help(*c);
    return 0;
  }
  if (check_usage(*c, opt) != 0) return 1;
  if (opt.etc != nullptr) setenv("ETC", opt.etc, 1);
  Context ctx{opt, {}};
  if (getenv("ETC") == nullptr) {
    error("no account directory: set ETC or give --etc DIR");
    return 1;
  }
  if (etc_path(ctx.path, sizeof ctx.path, "passwd.lock") != 0 ||
      etc_path(ctx.path, sizeof ctx.path, "passwd") != 0) {
    error("the directory name '%s' is too long", getenv("ETC"));
    return 1;
  }
  return c->run(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  guard_terminal();
  int status = run(argc, argv);
  flush_std_streams();
  fflush(stdout);
  return status;
}
