#include "login/driver.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include "etcfiles/event_log.h"
#include "etcfiles/notice.h"
#include "login/pam_login.h"
#include "login/password_check.h"
#include "login/prompts.h"
#include "login/session.h"
#include "login/system_records.h"
#include "login/timeout.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "platform/system_log.h"
#include "pwd/passwd.h"

namespace {

constexpr size_t kTypedSize = 64;  // 63 characters and the terminator

// One run of the login program.
struct Login {
  PauseFn pause;                          // how the pause after a failure is spent
  const char* remote_host = nullptr;      // the daemon's -h HOST; nullptr when unknown
  int attempts = 0;                       // login attempts so far
  char name[kTypedSize] = {};             // the name as typed, for lookup and log
  bool name_too_long = false;             // the typed name did not fit: no account has it
  char password[kTypedSize] = {};         // the typed password; zero whenever not in use
  const passwd_entry* account = nullptr;  // the typed name's account, if any
  std::unique_ptr<PamLogin> pam;          // set when LOGIN_AUTH chose PAM over the account file
};

/// Passes the daemon's TELNET_COMSPEC on as COMSPEC and leaves
/// TELNET_COMSPEC defined but empty. Returns -1 when it is not set.
int take_comspec() {
  const char* value = getenv("TELNET_COMSPEC");
  if (value == nullptr) return -1;
  // setenv copies the value, so even a long one is passed on whole.
  setenv("COMSPEC", value, 1);
  setenv("TELNET_COMSPEC", "", 1);
  return 0;
}

void print_banner() {
  int major_x10, minor;
  os_version(&major_x10, &minor);
  const char* host = getenv("HOSTNAME");
  std_out().printf("\nOS/2 %d.%02d (%s)\n", major_x10 / 10, minor, host ? host : "(null)");
}

/// Shows the notice `issue`, or the banner when there is none.
void greet() {
  if (show_file("issue") != 0) print_banner();
}

void wipe_password(Login& s) { explicit_bzero(s.password, sizeof s.password); }

void read_credentials(Login& s) {
  const char* name = read_line("login: ");
  s.name_too_long = strlen(name) >= sizeof s.name;
  strncpy(s.name, name, sizeof s.name - 1);
  const char* password = read_password("password: ");
  strncpy(s.password, password, sizeof s.password - 1);
  forget_password();
}

/// Spends on an unknown name (or an account without a hash) the hash work
/// a known one would cost, so the time of the answer does not tell whether
/// the name exists.
void hash_as_if_known(const Login& s) {
  char setting[PW_LINE_SIZE];
  if (pw_sample_hash(setting, sizeof setting) == 0) spend_hash_work(s.password, setting);
}

/// The three kinds of failure look the same to the user; only the log
/// tells them apart.
void fail(const Login& s, const char* reason) {
  std_out().puts("login failed.\n\n");
  flush_std_streams();  // shown before the log (which may wait for its lock) and the pause
  log_event(LOG_FAILURE, reason, s.name);
  record_failed_login(s.remote_host, s.attempts, s.name, reason);
}

/// One login attempt through PAM, which asks the password itself.
bool attempt_through_pam(Login& s) {
  const char* name = read_line("login: ");
  s.name_too_long = strlen(name) >= sizeof s.name;
  strncpy(s.name, name, sizeof s.name - 1);
  s.attempts++;
  const char* reason = s.pam->attempt(s.name, s.name_too_long, s.remote_host);
  if (reason != nullptr) {
    fail(s, reason);
    return false;
  }
  s.account = &s.pam->account();
  return true;
}

/// One login attempt. Returns true when the user may log in.
bool attempt(Login& s) {
  if (s.pam != nullptr) return attempt_through_pam(s);
  read_credentials(s);
  s.account = s.name_too_long ? nullptr : pw_find_name(s.name);
  s.attempts++;
  if (s.account == nullptr) {
    hash_as_if_known(s);
    wipe_password(s);
    fail(s, "no such user");
    return false;
  }
  bool hashed = false;
  bool right = password_matches(s.password, s.account->password, &hashed);
  // A disabled account, or one without a usable hash, answers no sooner
  // than a live one: the time must not tell that it exists.
  if (!right && !hashed) hash_as_if_known(s);
  wipe_password(s);
  if (!right) {
    fail(s, "wrong password for user");
    return false;
  }
  // An id field that is not a plain number (empty, "0x0BB9", "4294967296")
  // reads as 0: such an account would get a root shell, so it gets none.
  if (!s.account->ids_valid || s.account->home[0] == '\0' || s.account->shell[0] == '\0') {
    fail(s, "login not permitted");
    return false;
  }
  return true;
}

}  // namespace

void on_interrupt(int) {
  // The handler stays installed (it is not reset on delivery), so there is
  // nothing to install again; keep errno for the code we interrupted.
  int saved_errno = errno;
  sleep_ms(RETRY_DELAY_MS);
  errno = saved_errno;
}

LoginArgs parse_login_args(int argc, char** argv) {
  LoginArgs args;
  static const option kLong[] = {{"version", no_argument, nullptr, 'V'}, {}};
  opterr = 0;  // arguments we do not know are ignored, not complained about
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, ":h:p", kLong, nullptr)) != -1) {
    if (c == 'h') args.remote_host = optarg;
    if (c == 'V') args.version = true;
  }
  return args;
}

int login_main(int argc, char** argv, PauseFn pause) {
  LoginArgs args = parse_login_args(argc, argv);
  if (args.version) {
    write_plain_stdout("telnet-login " TELNET_LOGIN_VERSION "\n");
    return 0;
  }
  catch_interrupts(on_interrupt);
  start_login_timeout(args.remote_host);
  if (take_comspec() != 0) {
    std_out().puts("\nThis program cannot be called directly, only by the telnet daemon.\n");
    return 1;
  }
  Login s;
  if (const char* refusal = choose_account_source(getenv("LOGIN_AUTH"), &s.pam)) {
    // A mistyped choice must not fall back to another source of accounts.
    std_out().printf("\n%s\n", refusal);
    system_log(LogLevel::kError, refusal);
    return 1;
  }
  log_event(LOG_NORMAL, "telnet login started", "");
  hold_std_streams(true);   // shown when the program waits: one write per prompt
  PromptTerminal terminal;  // keys typed ahead wait, unechoed, for their prompt
  greet();

  s.pause = pause;
  s.remote_host = args.remote_host;
  while (!attempt(s)) {
    if (s.attempts >= MAX_ATTEMPTS) {
      log_event(LOG_FAILURE, "telnet login aborted after maximum number of failed login attempts",
                "");
      record_too_many_tries(s.remote_host, s.attempts, s.name);
      return 1;
    }
    pause_within_login_timeout(s.pause, RETRY_DELAY_MS);
  }
  terminal.end();  // the session gets the terminal as the daemon set it up
  log_event(LOG_NORMAL, "user login", s.name);
  int ended = run_session(*s.account, s.remote_host, s.pam.get());
  if (ended == kSessionRefused) {
    log_event(LOG_FAILURE, "login not permitted", s.name);
    return 1;
  }
  if (ended != 0) {
    log_event(LOG_FAILURE, "cannot start shell", s.name);
  }
  log_event(LOG_NORMAL, "user logout", s.name);
  return 0;
}
