#include "login/driver.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "etcfiles/etc_path.h"
#include "etcfiles/event_log.h"
#include "etcfiles/notice.h"
#include "login/pam_login.h"
#include "login/password_check.h"
#include "login/penalties.h"
#include "login/prompts.h"
#include "login/remote_client.h"
#include "login/session.h"
#include "login/system_records.h"
#include "login/timeout.h"
#include "platform/login_records.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "platform/system_log.h"
#include "platform/userdb.h"
#include "platform/waits.h"
#include "pwd/hash_cost.h"
#include "pwd/passwd.h"

namespace {

constexpr size_t kTypedSize = 64;  // 63 characters and the terminator

// One run of the login program.
struct Login {
  PauseFn pause;                          // how the pause after a failure is spent
  int attempts = 0;                       // login attempts so far
  char name[kTypedSize] = {};             // the name as typed, for lookup and log
  bool name_too_long = false;             // the typed name did not fit: no account has it
  char password[kTypedSize] = {};         // the typed password; zero whenever not in use
  bool password_too_long = false;         // typed longer than kept: never the right one
  const passwd_entry* account = nullptr;  // the typed name's account, if any
  bool name_known = false;                // the typed name is an account's (or PAM's user's)
  long long own_check_us = 0;             // how long the account's own hash check took
  bool file_unreadable = false;           // the account file is unreadable: not the client's fault
  bool file_error_logged = false;         // that was told to the system log (once per run)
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
  // HOSTNAME chooses the name shown; daemons that pass none (and bash,
  // which does not export it) leave the host's own name.
  const char* host = getenv("HOSTNAME");
  char own_name[256];
  if (host == nullptr || host[0] == '\0') {
    host_name(own_name, sizeof own_name);
    host = own_name;
  }
  std_out().printf("\nOS/2 %d.%02d (%s)\n", major_x10 / 10, minor, host);
}

/// Shows the notice `issue`, or the banner when there is none.
void greet() {
  if (show_file("issue") != 0) print_banner();
}

void wipe_password(Login& s) { explicit_bzero(s.password, sizeof s.password); }

/// The name, then the password. From the password's Enter on the endings
/// are held: the attempt's outcome is recorded before a hangup or
/// termination request may end the run (the caller releases them).
void read_credentials(Login& s) {
  const char* name = read_line("login: ");
  s.name_too_long = strlen(name) >= sizeof s.name;
  strncpy(s.name, name, sizeof s.name - 1);
  const char* password = read_password("password: ");
  hold_endings();
  s.password_too_long = strlen(password) >= sizeof s.password;
  strncpy(s.password, password, sizeof s.password - 1);
  forget_password();
}

/// Makes every failed attempt against the account file answer after the
/// same time, whatever the file holds. The reference is the dearest hash of
/// the file (by pw_hash_cost's ranking) that the hash library computes: a
/// field it refuses (cut parameters, a method it lacks) answers at once and
/// is passed over for the next. Its time is measured now, on this machine
/// under its present load, rather than estimated from its text:
///   - a uniform file: every attempt costs one reference. The account's own
///     check (`hashed`) is one, and an unknown name, a disabled or
///     malformed field computes the reference instead.
///   - a file of mixed costs: a known account with a cheaper hash must
///     check its own and still compute the reference to know its time, so
///     every attempt answers after two reference times: the own check and
///     the reference's computation, then a wait for what is left. Two are
///     enough since the own check costs at most one (the reference is the
///     dearest).
/// Whether a file is mixed is the file's, not the name's: it tells no name
/// apart.
void answer_as_dearest(const Login& s, const char* hashed) {
  char setting[PW_LINE_SIZE];
  const uint64_t own_cost = hashed[0] != '\0' ? pw_hash_cost(hashed) : 0;
  PwHashRank rank;
  long long reference_us = -1, spent_us = s.own_check_us;
  while (reference_us < 0 && pw_sample_hash(setting, sizeof setting, &rank) == 0) {
    if (own_cost != 0 && rank.cost == own_cost) {
      reference_us = s.own_check_us;  // the account's own check was one
      break;
    }
    long long start = monotonic_us();
    bool computed = spend_hash_work(s.password, setting);
    long long took = monotonic_us() - start;
    spent_us += took;
    if (computed) reference_us = took;
  }
  if (reference_us < 0) return;  // no hash of the file can be computed: none was
  PwHashRank cheaper{rank.cost, SIZE_MAX};
  bool mixed = pw_sample_hash(setting, sizeof setting, &cheaper) == 0;
  explicit_bzero(setting, sizeof setting);
  long long end_us = monotonic_us() + (mixed ? 2 : 1) * reference_us - spent_us;
  wait_within_login_timeout(end_us / 1000);
  sleep_until_us(end_us);
}

/// The name as the system log and btmp record it: as typed when it is an
/// account's, else "UNKNOWN", as the system's login does, so that a
/// password typed at "login: " by mistake is not kept where others read.
const char* recorded_name(const Login& s) { return s.name_known ? s.name : "UNKNOWN"; }

/// Every record of one failed attempt, written while the endings are held:
/// login.bad, then btmp and the system log (the local ones first, so that
/// a stalled system log loses only its own line). The three kinds of
/// failure look the same to the user; only the records tell them apart. An
/// account file that cannot be read is no failure of the client's: it is
/// not recorded as one in the system log or btmp.
void record_failure(const Login& s, const char* reason) {
  log_event(LOG_FAILURE, reason, s.name);
  if (!s.file_unreadable) {
    record_failed_login(s.attempts, recorded_name(s), reason);
    penalise_failed_attempt();
  }
}

/// Tells the system log, once per run, that the account file cannot be
/// read: a configuration error that would otherwise look like brute force.
void note_file_error(Login& s, int error) {
  s.file_unreadable = error != 0;
  if (error == 0 || s.file_error_logged) return;
  char path[PW_LINE_SIZE];
  if (etc_path(path, sizeof path, "passwd") != 0) strcpy(path, "(ETC is not set)");
  record_account_file_error(path, error);
  s.file_error_logged = true;
}

/// After a right password: refused while a nologin file exists, unless
/// the account is root's, with the file's text shown and the pause after a
/// failure. Returns true when refused.
bool refused_by_nologin(Login& s) {
  const char* file = nologin_file();
  if (file == nullptr || s.account->uid == 0) return false;
  {
    EndSignalsHeld held;
    log_event(LOG_FAILURE, "login not permitted", s.name);
    record_login_refused(s.account->name, file);
  }
  show_path(file);
  std_out().puts("\n");
  pause_within_login_timeout(s.pause, RETRY_DELAY_MS);
  return true;
}

/// The remote host PAM is told (PAM_RHOST), whose modules may grant or
/// refuse by it (pam_access): the client's address when it is known, so
/// that a name its owner chose cannot pass for an address; else the host
/// as the daemon named it, as the system's login gives it. nullptr when
/// neither is known.
const char* pam_remote_host() {
  const std::string& host = remote_address().empty() ? remote_host() : remote_address();
  return host.empty() ? nullptr : host.c_str();
}

/// One login attempt through PAM, which asks the password itself (and
/// holds the endings from its answer on). nullptr when the user may log
/// in, else the failure's reason.
const char* check_through_pam(Login& s) {
  const char* name = read_line("login: ");
  s.name_too_long = strlen(name) >= sizeof s.name;
  strncpy(s.name, name, sizeof s.name - 1);
  s.attempts++;
  const char* reason = s.pam->attempt(s.name, s.name_too_long, pam_remote_host());
  // A stack often answers an unknown name as a wrong password (pam_deny):
  // whether the name is a user is the name service's to say.
  SystemUser user;
  s.name_known =
      reason == nullptr || (strcmp(reason, "no such user") != 0 && find_system_user(s.name, &user));
  if (reason == nullptr) s.account = &s.pam->account();
  return reason;
}

/// One login attempt against the account file. nullptr when the user may
/// log in, else the failure's reason; *hashed is then what
/// answer_as_dearest takes, or nullptr when the failure needs no more work.
const char* check_against_file(Login& s, const char** hashed) {
  read_credentials(s);
  int error = 0;
  s.account = s.name_too_long ? nullptr : pw_find_name(s.name, &error);
  note_file_error(s, error);
  s.name_known = s.account != nullptr;
  s.attempts++;
  *hashed = "";
  s.own_check_us = 0;
  if (s.account == nullptr) return "no such user";
  bool computed = false;
  long long start = monotonic_us();
  bool right = password_matches(s.password, s.account->password, &computed);
  s.own_check_us = monotonic_us() - start;
  // Cut to what is kept, a longer password could match a hash made from
  // its first characters. (An empty field takes any password.)
  if (s.password_too_long && s.account->password[0] != '\0') right = false;
  // A disabled account, or one without a usable hash or with a cheaper
  // one, answers no sooner than the dearest: the time must not tell.
  if (!right) {
    *hashed = computed ? s.account->password : "";
    return "wrong password for user";
  }
  // An id field that is not a plain number (empty, "0x0BB9", "4294967296")
  // reads as 0: such an account would get a root shell, so it gets none.
  *hashed = nullptr;
  if (!s.account->ids_valid || s.account->home[0] == '\0' || s.account->shell[0] == '\0') {
    return "login not permitted";
  }
  return nullptr;
}

/// One login attempt. Returns true when the user may log in.
///
/// The failure is recorded before anything else happens: before the work
/// that makes every kind of failure take as long (the dearest hash, PAM's
/// floor), and before "login failed." is shown. From the password's Enter
/// until then the endings are held, so a client that hangs up (or a
/// SIGTERM) as soon as it could guess the outcome from the time, or sees
/// it, cannot take the record with it; the run ends only once the attempt
/// is recorded.
bool attempt(Login& s) {
  const char* hashed = nullptr;
  const char* reason = s.pam != nullptr ? check_through_pam(s) : check_against_file(s, &hashed);
  if (reason == nullptr) {
    // The endings stay held until the session takes them (login_main).
    wipe_password(s);
    return true;
  }
  record_failure(s, reason);
  release_endings();
  if (s.pam != nullptr) {
    wait_within_login_timeout(s.pam->answer_floor_ms());
  } else if (hashed != nullptr) {
    answer_as_dearest(s, hashed);
  }
  wipe_password(s);
  std_out().puts("login failed.\n\n");
  // The last one goes with the ending's bounded wait (give_up).
  if (s.attempts < MAX_ATTEMPTS) flush_std_streams();  // shown before the pause
  return false;
}

/// The run gives up after the last failed attempt: its records, then the
/// last "login failed." let out.
void give_up(const Login& s) {
  {
    EndSignalsHeld held;
    log_event(LOG_FAILURE, "telnet login aborted after maximum number of failed login attempts",
              "");
    if (!s.file_error_logged) {
      record_too_many_tries(s.attempts, recorded_name(s));
      penalise_ended_login();
    }
  }
  let_last_message_out();
}

}  // namespace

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
  // Until the session, hangups, termination requests and keyboard
  // interrupts come in only where the program waits (platform/waits.h).
  DialogueSignals signals(end_by_signal);
  set_interrupt_pause(pause);
  // What the records need of the terminal and the client is taken now:
  // a client that hangs up right after Enter takes the terminal with it,
  // and busybox telnetd's utmp record (where it names the client) with the
  // terminal's name. Under busybox that costs one read of utmp.
  remote_client_start(args.remote_host);
  keep_terminal_line();
  remote_address();
  remote_host();
  start_login_timeout();
  if (take_comspec() != 0) {
    std_out().puts("\nThis program cannot be called directly, only by the telnet daemon.\n");
    return 1;
  }
  // A source that failed too often is sent away before it can make the
  // program do anything.
  if (refuse_penalised_source()) return 1;
  // A source has only so many connections at once, whatever they do.
  if (refuse_source_at_its_limit()) return 1;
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
  while (!attempt(s)) {
    if (s.attempts >= MAX_ATTEMPTS) {
      give_up(s);
      return 1;
    }
    pause_within_login_timeout(s.pause, RETRY_DELAY_MS);
  }
  // Through PAM, the stack's pam_nologin has refused such a login already.
  if (s.pam == nullptr && refused_by_nologin(s)) return 1;
  terminal.end();  // the session gets the terminal as the daemon set it up
  // A hangup or termination request that came since the right password
  // was read goes on to the session, which records the login and the
  // logout and passes it on to the shell: a client that hangs up at once
  // has logged in all the same.
  signals.pass_on();
  release_endings();
  stop_login_timeout();
  log_event(LOG_NORMAL, "user login", s.name);
  int ended = run_session(*s.account, s.pam.get());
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
