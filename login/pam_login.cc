// Logging in through PAM (see pam_login.h). The order of the calls is the
// one the system's login programs use: authenticate, check the account
// (changing an expired password), read the user PAM settled on back, take
// the account from the name service; at the session, the groups, the
// credentials and the session itself, undone in reverse when it ends.
#include "login/pam_login.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "login/prompts.h"
#include "login/remote_client.h"
#include "login/timeout.h"
#include "platform/login_records.h"
#include "platform/pam.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "platform/system_log.h"
#include "platform/userdb.h"
#include "platform/waits.h"

namespace {

constexpr char kNoSuchUser[] = "no such user";
constexpr char kWrongPassword[] = "wrong password for user";
constexpr char kNotPermitted[] = "login not permitted";

/// A failed attempt is answered no sooner than this after the user's last
/// answer. The modules' own work differs by the kind of failure (pam_unix
/// hashes a known user's password, and answers sooner for an unknown
/// name; a directory answers an unknown name from its index): waiting
/// until a time well beyond that work lets neither tell them apart.
constexpr long long kFailureAnswerMs = 500;

/// A module's prompt or message as the terminal shows it: its lines as
/// lines, each escaped by the program's one rule for text from outside, so
/// that no module (nor whatever a module repeats, such as a directory's
/// text) can drive the user's terminal. A line end at the very end is the
/// module's own ending, not an empty line.
std::string shown_text(const char* message) {
  std::string shown;
  const char* line = message;
  for (;;) {
    const char* end = strchr(line, '\n');
    if (end == nullptr) {
      shown += escape_controls(line);
      break;
    }
    shown += escape_controls(std::string(line, end).c_str());
    line = end + 1;
    if (*line == '\0') break;
    shown += '\n';
  }
  return shown;
}

/// The conversation on the user's terminal, with the program's own
/// prompts and key readers.
class TerminalTalk : public PamTalk {
 public:
  /// Whether this attempt's password has been asked.
  bool password_asked = false;
  /// When the user last answered (monotonic_ms).
  long long answered_ms = 0;
  /// The login's time ran out while a module waited for an answer: that
  /// one and every later question go unanswered, so that the module
  /// returns and the transaction can end before the run does.
  bool timed_out = false;

  bool ask(const char* message, bool echo, char* answer, size_t size) override {
    if (timed_out) return false;
    const char* typed;
    if (echo) {
      typed = read_line(shown_text(message).c_str(), &timed_out);
    } else if (!password_asked) {
      // The first hidden prompt is the password's: it keeps the prompt
      // every login of this program shows, whatever the module calls it.
      typed = read_password("password: ", &timed_out);
      password_submitted();
    } else {
      // a one-time code, a new password...
      typed = read_password(shown_text(message).c_str(), &timed_out);
    }
    // Cut off (the time ran out, or an end signal came while the attempt's
    // endings were held): no answer, so the module's call fails.
    bool answered = !prompt_cut_off();
    size_t len = answered ? strnlen(typed, size - 1) : 0;
    memcpy(answer, typed, len);
    answer[len] = '\0';
    if (!echo) forget_password();
    answered_ms = monotonic_ms();
    return answered;
  }

  /// The password is submitted: from now until the attempt is recorded, a
  /// hangup or termination request must not end the run.
  void password_submitted() {
    password_asked = true;
    hold_endings();
  }

  void show(const char* message, bool) override {
    if (timed_out) return;  // the run is ending: only its own message is shown
    std_out().puts(shown_text(message).c_str());
    std_out().puts("\n");
    flush_std_streams();  // before the next prompt, which goes to standard error
  }
};

/// `text` for the system log with the name and the client it concerns:
/// the client's address from the connection, as every message names it
/// (login/system_records.h), never the host PAM is given.
std::string about(const char* call, const std::string& name, const char* text) {
  std::string line = std::string("PAM ") + call + " FOR " + name;
  if (!remote_address().empty()) line += " FROM " + remote_address();
  return line + ": " + text;
}

class PamLoginImpl;
/// The login whose transaction a timed-out run ends (at_login_timeout).
PamLoginImpl* g_timed_login = nullptr;

class PamLoginImpl final : public PamLogin {
 public:
  PamLoginImpl() {
    g_timed_login = this;
    at_login_timeout(end_timed_out_transaction);
  }

  const char* attempt(const char* typed_name, bool name_too_long,
                      const char* remote_host) override {
    end_transaction();
    host_ = remote_host;
    name_ = typed_name;
    talk_.password_asked = false;
    const char* reason = authenticate(typed_name, name_too_long);
    // Whatever failed, and however early, the password is asked: the
    // dialogue must not tell an unknown name from a wrong password.
    if (!talk_.password_asked) {
      read_password("password: ");
      forget_password();
      talk_.password_submitted();
      talk_.answered_ms = monotonic_ms();
    }
    if (reason == nullptr) reason = admit();
    if (reason != nullptr) end_transaction();
    return reason;
  }

  long long answer_floor_ms() const override { return talk_.answered_ms + kFailureAnswerMs; }

  const passwd_entry& account() const override { return entry_; }

  int open(std::vector<std::string>* env, std::vector<gid_t>* groups) override {
    pam_->set_silent(quiet_);  // a hushed login: pam_lastlog and the others say nothing
    // The groups first: modules such as pam_group add theirs on top when
    // the credentials are established.
    if (pam_take_groups(account_.name.c_str(), account_.gid) != 0) {
      system_log(LogLevel::kError, about("initgroups", account_.name, strerror(errno)));
      return refuse_session();
    }
    if (!step(pam_->establish_credentials(), "pam_setcred")) return refuse_session();
    credentials_ = true;
    if (!step(pam_->open_session(), "pam_open_session")) return refuse_session();
    session_ = true;
    step(pam_->reinitialize_credentials(), "pam_setcred");  // what was established stays
    *env = pam_->environment();
    *groups = pam_current_groups(account_.gid);
    return 0;
  }

  void close() override { end_session(); }

  ~PamLoginImpl() override {
    end_transaction();
    if (g_timed_login == this) {
      g_timed_login = nullptr;
      at_login_timeout(nullptr);
    }
  }

 private:
  /// A run that times out outside a module's question (at the password
  /// asked after a failure without one) still ends its transaction.
  static void end_timed_out_transaction() {
    if (g_timed_login != nullptr) g_timed_login->end_transaction();
  }

  /// After a call that may have asked the user: when the time ran out
  /// meanwhile, the transaction ends (pam_end, which PAM does not allow
  /// while a module waits for an answer), then the run, unless a password
  /// was submitted (the attempt's endings are held): the attempt is then
  /// recorded as a failure first, and the run ends at the pause after it.
  /// True when the time ran out.
  bool timed_out_in_call() {
    if (!talk_.timed_out) return false;
    end_transaction();
    if (!endings_held()) end_login_timed_out();
    return true;
  }

  /// pam_start and pam_authenticate. nullptr, or the failure's reason.
  const char* authenticate(const char* typed_name, bool name_too_long) {
    // No account has an empty or cut name; an empty one would make the
    // modules ask for a name themselves.
    if (name_too_long || typed_name[0] == '\0') return kNoSuchUser;
    pam_ = std::make_unique<PamTransaction>();
    std::string tty = terminal_line();
    PamResult r = pam_->start(PAM_SERVICE, typed_name, &talk_, tty.c_str(), host_);
    if (r == PamResult::kOk) r = pam_->authenticate();
    if (timed_out_in_call()) return kWrongPassword;
    switch (r) {
      case PamResult::kOk:
        return nullptr;
      case PamResult::kUnknownUser:
        return kNoSuchUser;
      case PamResult::kNotPermitted:
        report("pam_authenticate");
        return kNotPermitted;
      default:
        // The failure's own words when they say more than the failed
        // login's message ("Authentication failure") does.
        if (strcmp(pam_->status_text(), "Authentication failure") != 0) {
          report("pam_authenticate");
        }
        return kWrongPassword;
    }
  }

  /// pam_acct_mgmt (and pam_chauthtok for an expired password), then the
  /// account PAM settled on, from the name service. nullptr, or the reason.
  const char* admit() {
    PamResult r = pam_->check_account();
    if (timed_out_in_call()) return kNotPermitted;
    if (r == PamResult::kPasswordExpired) {
      r = pam_->change_expired_password();
      if (timed_out_in_call()) return kNotPermitted;
      if (r != PamResult::kOk) {
        report("pam_chauthtok");
        talk_.show("Your password has expired and was not changed.", true);
        return kNotPermitted;
      }
    }
    if (r != PamResult::kOk) {
      report("pam_acct_mgmt");
      return kNotPermitted;
    }
    std::string user = pam_->user();
    if (user.empty() || !find_system_user(user.c_str(), &account_)) {
      system_log(LogLevel::kError,
                 about("getpwnam", user, "no such user in the system's name service"));
      return kNotPermitted;
    }
    // The session takes the ids as the account file's signed ones; an id
    // beyond them (or uid_t's "no id") is no account's.
    if (account_.uid > INT32_MAX || account_.gid > INT32_MAX) {
      system_log(LogLevel::kError, about("getpwnam", user, "uid or gid out of range"));
      return kNotPermitted;
    }
    fill_entry();
    return nullptr;
  }

  /// The name service's account in the form the session takes.
  void fill_entry() {
    // The full name is the first of the comment field's comma-separated
    // parts; an empty home is "/", an empty shell /bin/sh, as for the
    // system's own login.
    fullname_ = account_.gecos.substr(0, account_.gecos.find(','));
    // (append, not assignment: g++ 12 warns falsely of an overlap in an
    // empty string's assignment here.)
    if (account_.home.empty()) account_.home.append("/");
    if (account_.shell.empty()) account_.shell.append("/bin/sh");
    entry_ = {};
    entry_.name = account_.name.c_str();
    entry_.home = account_.home.c_str();
    entry_.fullname = fullname_.c_str();
    entry_.password = "";
    entry_.shell = account_.shell.c_str();
    entry_.uid = static_cast<int32_t>(account_.uid);
    entry_.gid = static_cast<int32_t>(account_.gid);
    entry_.ids_valid = true;
  }

  /// True for a step that succeeded; otherwise the system log is told.
  bool step(PamResult r, const char* call) {
    if (r == PamResult::kOk) return true;
    report(call);
    return false;
  }

  /// The last PAM call's failure, in its own words, to the system log.
  void report(const char* call) {
    std::string who = pam_ != nullptr ? pam_->user() : "";
    if (who.empty()) who = name_;
    system_log(LogLevel::kError, about(call, who, pam_->status_text()));
  }

  int refuse_session() {
    std_out().puts("Cannot open the session.\n");
    end_session();
    return -1;
  }

  /// Closes the session, then deletes the credentials, as pam_setcred(3)
  /// asks; each only when it was done.
  void end_session() {
    if (session_) step(pam_->close_session(), "pam_close_session");
    session_ = false;
    if (credentials_) step(pam_->delete_credentials(), "pam_setcred");
    credentials_ = false;
  }

  void end_transaction() {
    if (pam_ == nullptr) return;
    end_session();
    pam_.reset();  // pam_end
  }

  TerminalTalk talk_;
  std::unique_ptr<PamTransaction> pam_;
  const char* host_ = nullptr;
  std::string name_;          // the name as typed, for the log before PAM knows a user
  SystemUser account_;        // the name service's account that passed
  std::string fullname_;      // its full name
  passwd_entry entry_ = {};   // the account for the session; its texts are the two above
  bool credentials_ = false;  // pam_setcred(PAM_ESTABLISH_CRED) succeeded
  bool session_ = false;      // pam_open_session succeeded
};

}  // namespace

std::unique_ptr<PamLogin> make_pam_login() { return std::make_unique<PamLoginImpl>(); }

// This program always has PAM: make_pam_login never fails.
const char* pam_missing_reason() {
  return "LOGIN_AUTH=pam: this telnet-login is built without PAM.";
}
