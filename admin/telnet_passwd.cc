// telnet-passwd: the administrators' tool for the telnet login's account
// file. Every change reads, checks and rewrites the file under its one lock
// (PwTransaction), so that no other change comes between a check ("is the
// name taken?", "is the uid free?") and the write it allows, the file is
// never left half-written, and nobody edits hashes by hand.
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
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "admin/accounts.h"
#include "admin/command_line.h"
#include "etcfiles/etc_path.h"
#include "login/password_check.h"
#include "login/prompts.h"
#include "platform/home_dir.h"
#include "platform/keyboard.h"
#include "platform/streams.h"
#include "platform/userdb.h"
#include "pwd/passwd.h"

namespace {

constexpr char kProgram[] = "telnet-passwd";
constexpr int64_t kFirstFreeId = 1000;
constexpr char kDefaultSkel[] = "/etc/skel";

/// What a command works on.
struct Context {
  const Options& opt;
  char path[ETC_PATH_SIZE];  // the account file, for messages
  std::string dir;           // its directory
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

void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) {
  fprintf(stderr, "%s: warning: ", kProgram);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

// ---- terminal and signal safety ---------------------------------------------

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

/// Holds the terminal's signals back while it lives: a Ctrl-C in the middle
/// of a rewrite or of making a home would leave half a copy behind.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

// ---- what goes into a line ----------------------------------------------------

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

/// Why `text` cannot be the field `what` of a line, or "" when it can.
std::string field_problem(const std::string& what, const std::string& text) {
  if (has_control(text)) return "the " + what + " cannot hold control characters";
  if (what == "full name" && text.find(':') != std::string::npos) {
    return "the full name cannot hold ':'";
  }
  if (what == "home" || what == "shell") {
    if (text.empty()) return "an empty " + what + " keeps the account from logging in";
    if (text.find(';') != std::string::npos) {
      return "the " + what + " cannot hold ';' (it reads back as ':')";
    }
  }
  return "";
}

/// Checks the texts of `a`'s fields. 0, or kExitBadArgument with a message.
int check_fields(const Account& a) {
  for (auto [what, text] : {std::pair<const char*, const std::string&>{"full name", a.fullname},
                            {"home", a.home},
                            {"shell", a.shell}}) {
    if (std::string why = field_problem(what, text); !why.empty()) {
      error("%s", why.c_str());
      return kExitBadArgument;
    }
  }
  return kExitOk;
}

/// Checks that `a`, complete with its password, fits in one line that the
/// login reads whole. 0, or kExitBadArgument with a message.
int check_line_length(const Context& ctx, const Account& a) {
  size_t length = a.name.size() + a.password.size() + std::to_string(a.uid).size() +
                  std::to_string(a.gid).size() + a.fullname.size() + a.home.size() +
                  a.shell.size() + 7;  // six ':' and the line feed
  if (length < PW_LINE_SIZE) return kExitOk;
  error("the line for '%s' would have %zu characters; %s takes at most %zu", a.name.c_str(), length,
        ctx.path, PW_LINE_SIZE - 1);
  return kExitBadArgument;
}

/// Parses the id option `text` (--uid or --gid) into `out`. 0, or
/// kExitBadArgument with a message.
int take_id(const char* what, const char* text, int64_t* out) {
  if (text == nullptr) return kExitOk;
  *out = parse_id(text);
  if (*out >= 0) return kExitOk;
  error("%s '%s' is not a number from 0 to 2147483647", what, text);
  return kExitBadArgument;
}

/// Refuses uid 0 unless the administrator said so in so many words.
int check_root(const Options& opt, int64_t uid, const char* because) {
  if (uid != 0 || (opt.given & kOptAllowRoot)) return kExitOk;
  error("%suid 0 runs the account's shell as root; give --allow-root to mean it", because);
  return kExitBadArgument;
}

/// Warns when `uid` is the uid of a system user of another name: the
/// telnet account's sessions then run with that user's rights.
void warn_system_uid(int64_t uid, const std::string& name) {
  SystemUser other;
  if (!find_system_uid(static_cast<uid_t>(uid), &other) || other.name == name) return;
  warning("uid %lld belongs to the system user '%s': '%s' logs in with that user's rights",
          static_cast<long long>(uid), other.name.c_str(), name.c_str());
}

// ---- passwords ----------------------------------------------------------------

/// A password as read, wiped when it goes.
struct Secret {
  static constexpr size_t kKeep = 511;  // most characters kept of a line
  char text[kKeep + 1] = {};
  size_t length = 0;  // of the whole line, also beyond what was kept

  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { explicit_bzero(text, sizeof text); }

  bool cut() const { return length > kKeep; }
};

/// Reads one line of standard input into `s`, without its line feed.
/// Returns 1 for a line, 0 when input had ended, -1 when the read failed.
int read_input_line(Secret* s) {
  char piece[256];
  s->length = 0;
  int n = 0;
  bool any = false;
  while ((n = std_in().read_piece(piece, sizeof piece)) > 0) {
    any = true;
    size_t take = static_cast<size_t>(n);
    bool end = piece[n - 1] == '\n';
    if (end) take--;
    for (size_t i = 0; i < take; i++, s->length++) {
      if (s->length < Secret::kKeep) s->text[s->length] = piece[i];
    }
    if (end) break;
  }
  explicit_bzero(piece, sizeof piece);
  s->text[std::min(s->length, Secret::kKeep)] = '\0';
  if (n < 0) return -1;
  return any ? 1 : 0;
}

/// Why the password `s` is refused, or nullptr when it is fine.
const char* password_problem(const Secret& s) {
  if (s.length == 0) {
    return "an empty password is refused (it would need none at all); use lock to close an "
           "account";
  }
  if (s.length > MAX_PASSWORD_LENGTH) {
    return "the password is longer than 63 characters, the most the login reads";
  }
  // A NUL byte would end the password early; the other control keys do
  // not reach the login as characters.
  if (strlen(s.text) != s.length ||
      has_control(std::string_view(s.text, std::min(s.length, Secret::kKeep)))) {
    return "the password holds control characters, which cannot be typed at the login";
  }
  return nullptr;
}

/// Reads the password of --stdin: the one line of standard input. From a
/// pipe or file, anything after that line is refused rather than ignored.
int read_stdin_password(Secret* s) {
  int r = read_input_line(s);
  if (r <= 0) {
    error("no password on standard input");
    return kExitBadArgument;
  }
  if (!isatty(STDIN_FILENO)) {
    char more[2];
    int n = std_in().read_piece(more, sizeof more);
    explicit_bzero(more, sizeof more);
    if (n != 0) {
      error(
          "standard input holds more than the one line of the password (passwd --batch reads "
          "many); nothing changed");
      return kExitBadArgument;
    }
  }
  return kExitOk;
}

/// Reads the password typed on the terminal, without echo, once or (with
/// `confirm`) twice.
int read_typed_password(bool confirm, const char* prompt, Secret* s) {
  if (!isatty(STDIN_FILENO)) {
    error("standard input is not a terminal; give the password on it with --stdin");
    return kExitUsage;
  }
  // Echo goes off before the first prompt appears and stays off between
  // the two prompts, so that nothing typed ahead is shown.
  KeyReader no_echo(std_in());
  const char* typed = read_password(prompt);
  s->length = strlen(typed);
  memcpy(s->text, typed, s->length + 1);  // PASSWORD_MAX is below Secret::kKeep
  forget_password();
  if (!confirm) return kExitOk;
  bool same = strcmp(s->text, read_password("Retype new password: ")) == 0;
  forget_password();
  if (same) return kExitOk;
  error("the passwords do not match; nothing changed");
  return kExitBadArgument;
}

/// Hashes `s` into `hash` (CRYPT_OUTPUT_SIZE bytes). 0 or kExitFailed.
int hash_password(const Secret& s, bool des, char* hash) {
  if (make_hash(s.text, des, hash, CRYPT_OUTPUT_SIZE) == 0) return kExitOk;
  error("the hash library failed to hash the password");
  return kExitFailed;
}

/// Asks for a new password, checks it and hashes it into `hash`.
int new_password_hash(const Options& opt, char* hash) {
  Secret s;
  int r = opt.given & kOptStdin ? read_stdin_password(&s)
                                : read_typed_password(true, "New password: ", &s);
  if (r != kExitOk) return r;
  if (const char* why = password_problem(s)) {
    error("%s; nothing changed", why);
    return kExitBadArgument;
  }
  if ((opt.given & kOptDes) && s.length > 8) {
    warning("the DES hash keeps only the first 8 characters of the password");
  }
  return hash_password(s, opt.given & kOptDes, hash);
}

// ---- reading and changing the file ----------------------------------------------

/// Says what keeps the account file from being read (or locked and read).
void report_read_error(const Context& ctx, int why, bool locking) {
  const char* what = locking ? "lock and read" : "read";
  if (why == EWOULDBLOCK && locking) {
    error("%s is being changed by another process; try again (nothing changed)", ctx.path);
    return;
  }
  switch (path_kind(ctx.path)) {
    case PathKind::kDirectory:
      error("%s is a directory, not an account file", ctx.path);
      return;
    case PathKind::kOther:
      error("%s is not a regular file", ctx.path);
      return;
    default:
      break;
  }
  const char* dir = ctx.dir.empty() ? "/" : ctx.dir.c_str();
  switch (path_kind(dir)) {
    case PathKind::kMissing:
      error("cannot %s %s: the directory %s does not exist", what, ctx.path, dir);
      return;
    case PathKind::kDirectory:
    case PathKind::kUnreachable:
      break;
    default:
      error("cannot %s %s: %s is not a directory", what, ctx.path, dir);
      return;
  }
  error("cannot %s %s: %s", what, ctx.path, strerror(why));
}

/// Says what became of the file when a rewrite failed.
void report_commit_error(const Context& ctx, int why) {
  std::string fresh = std::string(ctx.path) + ".new";
  if (why == EEXIST) {
    error("cannot replace the old backup %s.bak; %s is unchanged and the new copy is kept as %s",
          ctx.path, ctx.path, fresh.c_str());
  } else if (path_kind(fresh.c_str()) != PathKind::kMissing) {
    error("cannot rewrite %s: %s; the file is unchanged and the new copy is kept as %s", ctx.path,
          strerror(why), fresh.c_str());
  } else {
    error("cannot rewrite %s: %s; the file is unchanged", ctx.path, strerror(why));
  }
}

/// The file read for a command that only reads it: without the lock, as
/// the login reads it (a rewrite swaps in a complete file, so a reader sees
/// the old one or the new one). A missing file in an existing directory
/// reads as empty when `missing_ok`. The text is wiped when it goes.
struct ReadFile {
  std::string text;
  AccountFile file;
  ~ReadFile() { explicit_bzero(text.data(), text.size()); }
};

int read_only(const Context& ctx, ReadFile* in, bool missing_ok) {
  if (read_file_text(ctx.path, &in->text) == 0) {
    parse_accounts(in->text, &in->file);
    return kExitOk;
  }
  int why = errno;
  const char* dir = ctx.dir.empty() ? "/" : ctx.dir.c_str();
  if (why == ENOENT && missing_ok && path_kind(dir) == PathKind::kDirectory) return kExitOk;
  report_read_error(ctx, why, false);
  return kExitFile;
}

/// One change of the file: the lock is held and the file read once, from
/// begin_edit to the end of the object.
struct Edit {
  PwTransaction t;
  AccountFile file;  // parsed from t.text()
};

/// What a command needs parsed of the file beside the account it changes
/// (which find_account reads as the login does): every account, those the
/// login takes for the command's name, or none, so that a change of one
/// account in a large file does not build all the others.
enum class Parse { kAll, kNamesakes, kNone };

/// Locks and reads the file once, and parses what `parse` asks for into
/// edit->file.
int begin_edit(const Context& ctx, Edit* edit, Parse parse) {
  if (edit->t.begin() != 0) {
    report_read_error(ctx, errno, true);
    return kExitFile;
  }
  if (parse != Parse::kNone) {
    parse_accounts(edit->t.text(), &edit->file, parse == Parse::kAll ? nullptr : ctx.opt.name);
  }
  return kExitOk;
}

/// The account the login finds for `name` in the edit. 0, or
/// kExitNoAccount with a message.
int find_account(const Context& ctx, Edit& edit, const char* name, Account* out) {
  const passwd_entry* e = edit.t.find_name(name);
  if (e == nullptr) {
    error("no account '%s' in %s", name, ctx.path);
    return kExitNoAccount;
  }
  *out = account_of(*e);
  return kExitOk;
}

/// Why an account whose uid or gid field the login refuses cannot be
/// rewritten when the command does not give it a new one, or "": the line
/// would be written with the number the field reads as ("abc" as 0),
/// turning an account that cannot log in into one that can, perhaps as
/// root.
std::string rewrite_problem(const Account& a, bool new_uid, bool new_gid) {
  for (auto [text, is_uid, replaced] :
       {std::tuple{&a.uid_text, true, new_uid}, {&a.gid_text, false, new_gid}}) {
    if (replaced || plain_id_field(*text)) continue;
    const std::string what = is_uid ? "uid" : "gid";
    return "'" + a.name + "' has the " + what + " field '" + *text +
           "', which is not a plain decimal number; give it one first with '" + kProgram + " mod " +
           a.name + " --" + what + " N'";
  }
  return "";
}

int check_rewritable(const Account& a, bool new_uid, bool new_gid) {
  std::string why = rewrite_problem(a, new_uid, new_gid);
  if (why.empty()) return kExitOk;
  error("%s", why.c_str());
  return kExitFailed;
}

passwd_entry entry_of(const Account& a) {
  return {a.name.c_str(), a.home.c_str(), a.fullname.c_str(), a.password.c_str(), a.shell.c_str(),
          a.uid,          a.gid};
}

/// Queues `a` for the rewrite. 0, or kExitBadArgument when it cannot be
/// stored (the checks before should have said why).
int put_account(Edit& edit, const Account& a) {
  if (edit.t.put(entry_of(a)) == 0) return kExitOk;
  error("the line for '%s' cannot be stored in the account file", a.name.c_str());
  return kExitBadArgument;
}

/// Writes the queued changes. 0, or kExitFile with a message that says
/// what became of the file.
int commit_edit(const Context& ctx, Edit& edit) {
  SignalsHeld held;
  if (edit.t.commit() == 0) return kExitOk;
  report_commit_error(ctx, errno);
  return kExitFile;
}

/// The first account other than `self` (when not nullptr) that has the uid
/// `uid`. A uid field that is not a plain number holds no uid: the login
/// refuses its account.
const Account* uid_holder(const AccountFile& file, int64_t uid, const Account* self) {
  for (const Account& a : file.accounts) {
    if (a.uid != uid || !plain_id_field(a.uid_text)) continue;
    if (self != nullptr && same_login_name(a.name, self->name)) continue;
    return &a;
  }
  return nullptr;
}

/// Refuses a uid that another account of the file has, unless
/// --non-unique.
int check_uid_free(const Context& ctx, const AccountFile& file, int64_t uid, const Account* self) {
  if (ctx.opt.given & kOptNonUnique) return kExitOk;
  const Account* holder = uid_holder(file, uid, self);
  if (holder == nullptr) return kExitOk;
  error("uid %lld is in use by '%s' (line %d of %s); give --non-unique to share it",
        static_cast<long long>(uid), holder->name.c_str(), holder->line, ctx.path);
  return kExitUidInUse;
}

/// The first id from 1000 on that no account of the file has as uid or gid
/// and that is no system user's uid, so that a new account never silently
/// gets another user's rights. -1 when there is none.
int64_t first_free_id(const AccountFile& file) {
  std::set<int64_t> taken;
  for (const Account& a : file.accounts) {
    taken.insert(a.uid);
    taken.insert(a.gid);
  }
  SystemUser user;
  for (int64_t id = kFirstFreeId; id <= INT32_MAX; id++) {
    if (taken.count(id) == 0 && !find_system_uid(static_cast<uid_t>(id), &user)) return id;
  }
  return -1;
}

// ---- the commands --------------------------------------------------------------

/// What `add` starts from before the file is read.
struct NewAccount {
  Account a;
  int64_t uid = -1;  // -1: the first free id
  int64_t gid = -1;  // -1: the same as the uid
  bool system_user = false;
  std::string from_system;  // the fields taken from the system's user, for people
};

/// Works out the new account's fields from the options and the system's
/// user of the same name. 0, or an exit status with a message.
int plan_new_account(const Options& opt, NewAccount* n) {
  if (std::string why = name_problem(opt.name, opt.given & kOptBadname); !why.empty()) {
    error("%s", why.c_str());
    return kExitBadArgument;
  }
  Account& a = n->a;
  a.name = opt.name;
  if (int r = take_id("uid", opt.uid, &n->uid); r != 0) return r;
  if (int r = take_id("gid", opt.gid, &n->gid); r != 0) return r;
  SystemUser sys;
  n->system_user = find_system_user(opt.name, &sys);
  a.home = "/home/" + a.name;
  a.shell = "/bin/sh";
  std::string because;
  if (n->system_user) {
    // The account stands for the system user: its sessions run as that
    // user, which is what adding an existing user means.
    std::vector<std::string> taken;
    if (n->uid < 0) {
      if (sys.uid > INT32_MAX || sys.gid > INT32_MAX) {
        error("'%s' is a user of this system with ids beyond 2147483647; give --uid and --gid",
              opt.name);
        return kExitBadArgument;
      }
      n->uid = sys.uid;
      taken.push_back("uid");
      if (n->gid < 0) {
        n->gid = sys.gid;
        taken.push_back("gid");
      }
      because = "'" + a.name + "' is a user of this system with uid 0: ";
    }
    if (!sys.home.empty() && opt.home == nullptr) {
      a.home = sys.home;
      taken.push_back("home");
    }
    if (!sys.shell.empty() && opt.shell == nullptr) {
      a.shell = sys.shell;
      taken.push_back("shell");
    }
    for (size_t i = 0; i < taken.size(); i++) {
      n->from_system += (i == 0 ? "" : i + 1 == taken.size() ? " and " : ", ") + taken[i];
    }
  }
  if (opt.fullname != nullptr) a.fullname = opt.fullname;
  if (opt.home != nullptr) a.home = opt.home;
  if (opt.shell != nullptr) a.shell = opt.shell;
  if (int r = check_root(opt, n->uid, because.c_str()); r != 0) return r;
  if (opt.uid != nullptr) warn_system_uid(n->uid, a.name);
  if (int r = check_fields(a); r != 0) return r;
  if (opt.skel != nullptr && path_kind(opt.skel) != PathKind::kDirectory) {
    error("the skeleton directory %s is not a directory", opt.skel);
    return kExitHome;
  }
  if (opt.given & kOptCreateHome) {
    if (geteuid() != 0) {
      error("--create-home needs root: the home directory must belong to the account");
      return kExitHome;
    }
    if (a.home[0] != '/') {
      error("--create-home needs a home that is an absolute path, not '%s'", a.home.c_str());
      return kExitBadArgument;
    }
  }
  return kExitOk;
}

/// Makes the home directory of `a` for --create-home. Returns 0 with the
/// topmost directory made in `created` ("" when the home was there
/// already), or kExitHome with a message.
int make_home(const Options& opt, const Account& a, std::string* created) {
  std::string failed;
  const char* skel = opt.skel != nullptr ? opt.skel : kDefaultSkel;
  if (create_home(a.home.c_str(), static_cast<uid_t>(a.uid), static_cast<gid_t>(a.gid), skel,
                  created, &failed) == 0) {
    return kExitOk;
  }
  if (errno == EEXIST && path_kind(a.home.c_str()) == PathKind::kDirectory) {
    warning("the home directory %s exists already; nothing copied into it", a.home.c_str());
    created->clear();
    return kExitOk;
  }
  error("cannot create the home directory %s: %s: %s", a.home.c_str(), failed.c_str(),
        strerror(errno));
  return kExitHome;
}

int cmd_add(Context& ctx) {
  const Options& opt = ctx.opt;
  NewAccount n;
  if (int r = plan_new_account(opt, &n); r != 0) return r;
  Account& a = n.a;
  char hash[CRYPT_OUTPUT_SIZE] = {};
  int r = new_password_hash(opt, hash);
  a.password = hash;
  explicit_bzero(hash, sizeof hash);
  if (r != kExitOk) return r;

  Edit edit;
  if ((r = begin_edit(ctx, &edit, Parse::kAll)) != 0) return r;
  if (const passwd_entry* e = edit.t.find_name(opt.name)) {
    error("'%s' already exists in %s as '%s' (names differing only in letter case are one user)",
          opt.name, ctx.path, e->name);
    return kExitNameInUse;
  }
  if (n.uid < 0 && (n.uid = first_free_id(edit.file)) < 0) {
    error("no uid from %lld on is free", static_cast<long long>(kFirstFreeId));
    return kExitUidInUse;
  }
  if ((r = check_uid_free(ctx, edit.file, n.uid, nullptr)) != 0) return r;
  a.uid = static_cast<int32_t>(n.uid);
  a.gid = static_cast<int32_t>(n.gid < 0 ? n.uid : n.gid);
  if ((r = check_line_length(ctx, a)) != 0 || (r = put_account(edit, a)) != 0) return r;

  SignalsHeld held;  // the home and the file change together or not at all
  std::string created;
  if ((opt.given & kOptCreateHome) && (r = make_home(opt, a, &created)) != 0) return r;
  if ((r = commit_edit(ctx, edit)) != 0) {
    if (!created.empty()) remove_tree(created.c_str());
    return r;
  }
  printf("added '%s' (uid %d, gid %d) to %s\n", a.name.c_str(), a.uid, a.gid, ctx.path);
  if (n.system_user && !n.from_system.empty()) {
    printf("note: '%s' is a user of this system: the account takes its %s%s\n", a.name.c_str(),
           n.from_system.c_str(), opt.uid == nullptr ? ", and its sessions run as that user" : "");
  }
  if (!created.empty()) printf("created the home directory %s\n", a.home.c_str());
  return kExitOk;
}

int cmd_passwd_one(Context& ctx) {
  char hash[CRYPT_OUTPUT_SIZE] = {};
  int r = new_password_hash(ctx.opt, hash);
  std::string new_hash = hash;
  explicit_bzero(hash, sizeof hash);
  if (r != kExitOk) return r;

  Edit edit;
  Account a;
  if ((r = begin_edit(ctx, &edit, Parse::kNone)) != 0 ||
      (r = find_account(ctx, edit, ctx.opt.name, &a)) != 0 ||
      (r = check_rewritable(a, false, false)) != 0) {
    return r;
  }
  bool locked = a.password[0] == '!';
  a.password = (locked ? "!" : "") + new_hash;
  explicit_bzero(new_hash.data(), new_hash.size());
  if ((r = check_line_length(ctx, a)) != 0 || (r = put_account(edit, a)) != 0 ||
      (r = commit_edit(ctx, edit)) != 0) {
    return r;
  }
  printf("changed the password of '%s' in %s%s\n", a.name.c_str(), ctx.path,
         locked ? " (the account stays locked)" : "");
  return kExitOk;
}

/// One line of passwd --batch: the account's name, its new password until
/// it is hashed, then the hash.
struct BatchLine {
  int line = 0;
  std::string name;
  std::string password;
  std::string hash;
  ~BatchLine() {
    explicit_bzero(password.data(), password.size());
    explicit_bzero(hash.data(), hash.size());
  }
};

/// The bad lines of a batch, reported in line order once all are known.
class BatchErrors {
 public:
  void add(int line, int status, const std::string& why) { errors_.push_back({line, status, why}); }
  bool empty() const { return errors_.empty(); }
  /// Reports every bad line; the exit status of the first.
  int report() {
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const Error& x, const Error& y) { return x.line < y.line; });
    for (const Error& e : errors_) error("line %d: %s", e.line, e.why.c_str());
    error("nothing changed");
    return errors_.front().status;
  }

 private:
  struct Error {
    int line;
    int status;
    std::string why;
  };
  std::vector<Error> errors_;
};

/// Reads the 'name:password' lines of standard input, checking each
/// password. Empty lines are passed over. 0, or kExitFailed when standard
/// input cannot be read.
int read_batch(const Options& opt, std::vector<BatchLine>* lines, BatchErrors* errors) {
  Secret s;
  int r;
  for (int line = 1; (r = read_input_line(&s)) > 0; line++) {
    if (s.length == 0) continue;
    if (s.cut()) {
      errors->add(line, kExitBadArgument, "the line is too long");
      continue;
    }
    const char* colon = static_cast<const char*>(memchr(s.text, ':', s.length));
    if (colon == nullptr || colon == s.text) {
      errors->add(line, kExitBadArgument, "not 'name:password'");
      continue;
    }
    Secret password;
    password.length = s.length - static_cast<size_t>(colon + 1 - s.text);
    memcpy(password.text, colon + 1, password.length);
    if (const char* why = password_problem(password)) {
      errors->add(line, kExitBadArgument, why);
      continue;
    }
    if ((opt.given & kOptDes) && password.length > 8) {
      warning("line %d: the DES hash keeps only the first 8 characters of the password", line);
    }
    lines->push_back({line, std::string(s.text, static_cast<size_t>(colon - s.text)),
                      std::string(password.text, password.length), ""});
  }
  if (r < 0) {
    error("cannot read standard input: %s", strerror(errno));
    return kExitFailed;
  }
  return kExitOk;
}

/// passwd --batch: every password of standard input set in one rewrite, or
/// none. The passwords are hashed before the lock is taken: hashing many
/// takes longer than another change would wait for it.
int cmd_passwd_batch(Context& ctx) {
  std::vector<BatchLine> lines;
  BatchErrors errors;
  int r = read_batch(ctx.opt, &lines, &errors);
  if (r != kExitOk) return r;
  for (BatchLine& b : lines) {
    if (!errors.empty()) break;  // nothing will be written
    char hash[CRYPT_OUTPUT_SIZE] = {};
    Secret password;
    password.length = b.password.size();
    memcpy(password.text, b.password.data(), password.length);
    explicit_bzero(b.password.data(), b.password.size());
    if ((r = hash_password(password, ctx.opt.given & kOptDes, hash)) != 0) return r;
    b.hash = hash;
    explicit_bzero(hash, sizeof hash);
  }
  Edit edit;
  if ((r = begin_edit(ctx, &edit, Parse::kNone)) != 0) return r;
  for (const BatchLine& b : lines) {
    const passwd_entry* e = edit.t.find_name(b.name.c_str());
    if (e == nullptr) {
      errors.add(b.line, kExitNoAccount, "no account '" + b.name + "' in " + ctx.path);
      continue;
    }
    Account a = account_of(*e);
    if (std::string why = rewrite_problem(a, false, false); !why.empty()) {
      errors.add(b.line, kExitFailed, why);
      continue;
    }
    if (!errors.empty()) continue;
    a.password = (a.password[0] == '!' ? "!" : "") + b.hash;
    r = check_line_length(ctx, a);
    if (r == 0) r = put_account(edit, a);
    explicit_bzero(a.password.data(), a.password.size());
    if (r != 0) errors.add(b.line, r, "'" + b.name + "' is not changed");
  }
  if (!errors.empty()) return errors.report();
  if (lines.empty()) {
    printf("no passwords on standard input; %s is unchanged\n", ctx.path);
    return kExitOk;
  }
  if ((r = commit_edit(ctx, edit)) != 0) return r;
  printf("changed %zu password%s in %s\n", lines.size(), lines.size() == 1 ? "" : "s", ctx.path);
  return kExitOk;
}

int cmd_passwd(Context& ctx) {
  return ctx.opt.given & kOptBatch ? cmd_passwd_batch(ctx) : cmd_passwd_one(ctx);
}

int cmd_mod(Context& ctx) {
  const Options& opt = ctx.opt;
  int64_t uid = -1, gid = -1;
  int r;
  if ((r = take_id("uid", opt.uid, &uid)) != 0 || (r = take_id("gid", opt.gid, &gid)) != 0 ||
      (r = check_root(opt, uid, "")) != 0) {
    return r;
  }
  Edit edit;
  Account a;
  // Another uid is checked against every account; otherwise only this one
  // is needed.
  if ((r = begin_edit(ctx, &edit, uid >= 0 ? Parse::kAll : Parse::kNone)) != 0 ||
      (r = find_account(ctx, edit, opt.name, &a)) != 0 ||
      (r = check_rewritable(a, uid >= 0, gid >= 0)) != 0) {
    return r;
  }
  if (uid >= 0) {
    if ((r = check_uid_free(ctx, edit.file, uid, &a)) != 0) return r;
    warn_system_uid(uid, a.name);
    a.uid = static_cast<int32_t>(uid);
  }
  if (gid >= 0) a.gid = static_cast<int32_t>(gid);
  if (opt.fullname != nullptr) a.fullname = opt.fullname;
  if (opt.home != nullptr) a.home = opt.home;
  if (opt.shell != nullptr) a.shell = opt.shell;
  if ((r = check_fields(a)) != 0 || (r = check_line_length(ctx, a)) != 0 ||
      (r = put_account(edit, a)) != 0 || (r = commit_edit(ctx, edit)) != 0) {
    return r;
  }
  printf("changed '%s' in %s\n", a.name.c_str(), ctx.path);
  return kExitOk;
}

/// lock and unlock: puts the '!' before the password field or takes it away.
int set_lock(Context& ctx, bool lock) {
  Edit edit;
  Account a;
  int r;
  if ((r = begin_edit(ctx, &edit, Parse::kNone)) != 0 ||
      (r = find_account(ctx, edit, ctx.opt.name, &a)) != 0) {
    return r;
  }
  bool locked = !a.password.empty() && a.password[0] == '!';
  if (locked == lock) {
    printf("'%s' is %s already; nothing changed\n", a.name.c_str(), lock ? "locked" : "not locked");
    return kExitOk;
  }
  if (!lock && a.password.size() == 1) {
    error("'%s' had no password: unlocked, anyone could log in; set one with '%s passwd %s'",
          a.name.c_str(), kProgram, a.name.c_str());
    return kExitFailed;
  }
  if ((r = check_rewritable(a, false, false)) != 0) return r;
  a.password = lock ? "!" + a.password : a.password.substr(1);
  if ((r = check_line_length(ctx, a)) != 0 || (r = put_account(edit, a)) != 0 ||
      (r = commit_edit(ctx, edit)) != 0) {
    return r;
  }
  printf("%s '%s' in %s\n", lock ? "locked" : "unlocked", a.name.c_str(), ctx.path);
  return kExitOk;
}

int cmd_lock(Context& ctx) { return set_lock(ctx, true); }
int cmd_unlock(Context& ctx) { return set_lock(ctx, false); }

int cmd_del(Context& ctx) {
  Edit edit;
  Account a;
  int r;
  if ((r = begin_edit(ctx, &edit, Parse::kNamesakes)) != 0 ||
      (r = find_account(ctx, edit, ctx.opt.name, &a)) != 0) {
    return r;
  }
  if (edit.t.remove(a.name.c_str()) != 0) {
    error("the line of '%s' cannot be removed", a.name.c_str());
    return kExitFailed;
  }
  if ((r = commit_edit(ctx, edit)) != 0) return r;
  printf("removed '%s' from %s\n", a.name.c_str(), ctx.path);
  // Another spelling of the name may now come first for the login.
  for (const Account& other : edit.file.accounts) {
    if (other.name != a.name && same_login_name(other.name, a.name)) {
      printf("note: the account '%s' (uid %s) now answers to the name '%s'\n", other.name.c_str(),
             other.uid_text.c_str(), ctx.opt.name);
      break;
    }
  }
  return kExitOk;
}

int cmd_verify(Context& ctx) {
  const char* name = ctx.opt.name;
  ReadFile in;
  int r = read_only(ctx, &in, true);
  if (r != kExitOk) return r;
  passwd_entry e;
  char line[PW_LINE_SIZE];
  // The login reads at most MAX_NAME_LENGTH characters of a name: a longer
  // one never finds an account.
  const passwd_entry* found =
      strlen(name) > MAX_NAME_LENGTH ? nullptr : pw_lookup_text(in.text, name, -1, &e, line);
  const Account* as_written = in.file.find(name);
  if (found == nullptr || as_written == nullptr) {
    explicit_bzero(line, sizeof line);
    error("no account '%s' in %s", name, ctx.path);
    return kExitNoAccount;
  }
  Account a = *as_written;
  explicit_bzero(line, sizeof line);

  Secret s;
  if ((r = ctx.opt.given & kOptStdin ? read_stdin_password(&s)
                                     : read_typed_password(false, "Password: ", &s)) != 0) {
    return r;
  }
  // The login keeps the first MAX_PASSWORD_LENGTH characters typed.
  s.text[std::min(s.length, MAX_PASSWORD_LENGTH)] = '\0';
  const char* who = a.name.c_str();
  if (a.password[0] == '!') {
    printf("'%s' is locked: the login takes no password for it\n", who);
    return kExitFailed;
  }
  if (!password_matches(s.text, a.password.c_str())) {
    printf("the password is wrong for '%s'\n", who);
    return kExitFailed;
  }
  const char* refusal = nullptr;
  if (!plain_id_field(a.uid_text) || !plain_id_field(a.gid_text)) {
    refusal = "its uid or gid field is not a plain decimal number";
  } else if (a.home.empty()) {
    refusal = "it has no home directory";
  } else if (a.shell.empty()) {
    refusal = "it has no shell";
  }
  if (refusal != nullptr) {
    printf("the password is right, but the login refuses '%s': %s\n", who, refusal);
    return kExitFailed;
  }
  printf("the password is right for '%s'%s\n", who,
         a.password.empty() ? " (it has none: the login takes any)" : "");
  return kExitOk;
}

/// The widest text of one column.
size_t widest(const std::vector<std::vector<std::string>>& rows, size_t column) {
  size_t w = 0;
  for (const auto& row : rows) w = std::max(w, row[column].size());
  return w;
}

int cmd_list(Context& ctx) {
  ReadFile in;
  int r = read_only(ctx, &in, true);
  if (r != kExitOk || in.file.accounts.empty()) return r;
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "UID", "GID", "FULL NAME", "HOME", "SHELL", "HASH"}};
  for (const Account& a : in.file.accounts) {
    rows.push_back({a.name, a.uid_text, a.gid_text, a.fullname, a.home, a.shell,
                    hash_method(a.password.c_str())});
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
  return kExitOk;
}

int cmd_check(Context& ctx) {
  ReadFile in;
  int r = read_only(ctx, &in, false);
  if (r != kExitOk) return r;
  size_t problems = 0, warnings = 0;
  for (const Problem& p : check_accounts(in.file)) {
    printf("%s:%d: %s%s\n", ctx.path, p.line, p.warning ? "warning: " : "", p.text.c_str());
    (p.warning ? warnings : problems)++;
  }
  std::string noted;
  if (warnings > 0)
    noted = " (" + std::to_string(warnings) + (warnings == 1 ? " warning)" : " warnings)");
  if (problems == 0) {
    size_t n = in.file.accounts.size();
    printf("%s: %zu account%s, no problems found%s\n", ctx.path, n, n == 1 ? "" : "s",
           noted.c_str());
    return kExitOk;
  }
  printf("%s: %zu problem%s found%s\n", ctx.path, problems, problems == 1 ? "" : "s",
         noted.c_str());
  return kExitFailed;
}

// ---- the command line -----------------------------------------------------------

struct CommandRun {
  const char* name;
  int (*run)(Context&);
};

constexpr CommandRun kRuns[] = {
    {"add", cmd_add},       {"passwd", cmd_passwd}, {"mod", cmd_mod},
    {"lock", cmd_lock},     {"unlock", cmd_unlock}, {"del", cmd_del},
    {"verify", cmd_verify}, {"list", cmd_list},     {"check", cmd_check},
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
  if (opt.etc != nullptr) setenv("ETC", opt.etc, 1);
  const char* etc = getenv("ETC");
  if (etc == nullptr) {
    error("no account directory: set ETC or give --etc DIR");
    return kExitUsage;
  }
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
