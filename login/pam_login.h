// The second account source: the system's PAM stack and name service
// instead of the account file, chosen by LOGIN_AUTH on the daemon's
// command line. Only a build with PAM (TELNET_LOGIN_PAM) has it; the
// dialogue, the log files and the system's records stay those of the
// account file's logins.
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
  /// password for user", "login not permitted"). `remote_host` may be
  /// nullptr; it must outlive the object.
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

/// A PAM login, or nullptr in a build without PAM.
std::unique_ptr<PamLogin> make_pam_login();

/// The account source that LOGIN_AUTH's `value` (nullptr when unset)
/// names: unset, empty or "passwd" the account file (*pam left empty),
/// "pam" PAM (*pam set). Returns nullptr, or the message to refuse the run
/// with: any other value, and "pam" in a build without PAM, must not fall
/// back to another source.
const char* choose_account_source(const char* value, std::unique_ptr<PamLogin>* pam);
