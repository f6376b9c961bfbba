// The second account source: the system's PAM stack and name service
// instead of the account file, chosen by LOGIN_AUTH on the daemon's
// command line. Only telnet-login-pam has it (telnet-login hands
// LOGIN_AUTH=pam over to that program); the dialogue, the log files and the
// system's records stay those of the account file's logins.
#pragma once

#include <memory>

#include "login/session.h"
#include "pwd/passwd.h"

/// The PAM service the program asks for: /etc/pam.d/telnet-login.
constexpr char PAM_SERVICE[] = "telnet-login";

/// Logging in through PAM: one PAM transaction per attempt; the one that
/// passes also opens and closes the session (as the session's source).
class PamLogin : public SessionSource {
 public:
  virtual ~PamLogin() = default;

  /// One login attempt for the name as typed (`name_too_long`: it did not
  /// fit and no account has it): PAM's conversation asks the password with
  /// the program's own "password: " prompt (and whatever else the modules
  /// ask, as they word it), then the account's check; an expired password
  /// is changed through PAM. Returns nullptr when the user may log in,
  /// otherwise login.bad's message for the failure ("no such user", "wrong
  /// password for user", "login not permitted"). `remote_host` (PAM_RHOST)
  /// may be nullptr; it must outlive the object.
  ///
  /// The password is always asked, and from its answer on the endings are
  /// held (hold_endings): a hangup or termination request cuts off the
  /// modules' further questions (the attempt then fails) but does not end
  /// the run. It returns with them held; the caller records the outcome,
  /// then releases them (release_endings).
  virtual const char* attempt(const char* typed_name, bool name_too_long,
                              const char* remote_host) = 0;

  /// After a failed attempt: when it may be answered at the soonest (on the
  /// clock of monotonic_ms), so that the time of the answer tells no kind
  /// of failure from another.
  virtual long long answer_floor_ms() const = 0;

  /// The account that passed the last attempt, as the system's name
  /// service gives it.
  virtual const passwd_entry& account() const = 0;
};

/// A PAM login, or nullptr in a program without PAM.
std::unique_ptr<PamLogin> make_pam_login();

/// Why make_pam_login gave none, for the refusal the user sees: the PAM
/// program that the hand-over (hand_over_for_pam) could not start is
/// missing or cannot be started, or the program is built without PAM.
const char* pam_missing_reason();

/// In the program without PAM (telnet-login): when LOGIN_AUTH is "pam",
/// replaces this process by `pam_program`, the same login linked with PAM,
/// with the same arguments (`argv`) and environment. Called first thing,
/// before anything is shown or recorded, so that the PAM program starts
/// the run as if the daemon had started it, and a connection that does not
/// use PAM never loads it. Returns at once for any other LOGIN_AUTH, and
/// when `pam_program` could not be started: the run then refuses
/// LOGIN_AUTH=pam as a program without PAM does, and the system log names
/// the program and the reason.
void hand_over_for_pam(const char* pam_program, char** argv);

/// The account source that LOGIN_AUTH's `value` (nullptr when unset)
/// names: unset, empty or "passwd" the account file (*pam left empty),
/// "pam" PAM (*pam set). Returns nullptr, or the message to refuse the run
/// with: any other value, and "pam" in a program without PAM, must not fall
/// back to another source.
const char* choose_account_source(const char* value, std::unique_ptr<PamLogin>* pam);
