// What every command of telnet-passwd shares: the context it works in, its
// messages, and the one way it reads the account file or changes it (the
// file's lock held from the read to the rewrite).
#pragma once

#include <signal.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "admin/accounts.h"
#include "admin/command_line.h"
#include "etcfiles/etc_path.h"
#include "pwd/passwd.h"

constexpr char kProgram[] = "telnet-passwd";

/// What a command works on.
struct Context {
  const Options& opt;
  char path[ETC_PATH_SIZE];  // the account file, for messages
  std::string dir;           // its directory
};

/// Says on standard error what went wrong, after the program's name.
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Says on standard error what an administrator should know.
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Prints `rows` (the first one the heading) on standard output in
/// columns two spaces apart, each as wide as its widest text.
void print_columns(const std::vector<std::vector<std::string>>& rows);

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

/// Says what keeps the account file from being read (or locked and read).
void report_read_error(const Context& ctx, int why, bool locking);

/// The file read for a command that only reads it: without the lock, as
/// the login reads it (a rewrite swaps in a complete file, so a reader sees
/// the old one or the new one). A missing file in an existing directory
/// reads as empty when `missing_ok`. The text is wiped when it goes.
struct ReadFile {
  std::string text;
  AccountFile file;
  ~ReadFile() { explicit_bzero(text.data(), text.size()); }
};

/// Reads the file for a command that only reads it. 0, or kExitFile with
/// a message.
int read_only(const Context& ctx, ReadFile* in, bool missing_ok);

/// One change of the file: the lock is held and the file read once, from
/// begin_edit to the end of the object.
struct Edit {
  PwTransaction t;
  AccountFile file;  // parsed from t.bytes()
};

/// What a command needs parsed of the file beside the account it changes
/// (which find_account reads as the login does): every account, those the
/// login takes for the command's name, or none, so that a change of one
/// account in a large file does not build all the others.
enum class Parse { kAll, kNamesakes, kNone };

/// Locks and reads the file once, and parses what `parse` asks for into
/// edit->file.
int begin_edit(const Context& ctx, Edit* edit, Parse parse);

/// The account the login finds for `name` in the edit. 0, or an exit
/// status with a message: kExitNoAccount when there is none, kExitFailed
/// when an over-long line starts with the name.
int find_account(const Context& ctx, Edit& edit, const char* name, Account* out);

/// Refuses a command on `name` when a line of `file` that is too long for
/// the login to read whole starts with it: the login takes no account from
/// that line, and a rewrite of the name's lines would change it. 0, or
/// kExitFailed with a message.
int refuse_overlong(const Context& ctx, const AccountFile& file, const char* name);

/// Says that `file` has no account `name`, and why when the name stands
/// inside an over-long line. Returns kExitNoAccount.
int say_no_account(const Context& ctx, const AccountFile& file, const char* name);

/// The record the transaction writes for `a`.
passwd_entry entry_of(const Account& a);

/// Queues `a` for the rewrite. 0, or kExitBadArgument when it cannot be
/// stored (the checks before should have said why).
int put_account(Edit& edit, const Account& a);

/// Writes the queued changes. 0, or kExitFile with a message that says
/// what became of the file.
int commit_edit(const Context& ctx, Edit& edit);

/// Forgets the last logins the configuration directory keeps for the
/// account name `name` (a new or a removed account); warns when it cannot.
void forget_last_logins(const Context& ctx, const std::string& name);

/// Warns of what this system lacks of `a`'s home (when `home`) and shell
/// (when `shell`): the login cannot enter or start them. Each warning
/// starts with `where`.
void warn_missing_paths(const Account& a, bool home, bool shell, const std::string& where);
