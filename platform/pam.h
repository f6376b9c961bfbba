// Linux-PAM, the system's pluggable authentication, as the login asks it:
// one transaction per login attempt, its conversation answered by the
// caller, and the system's name service for the account it lets in.
// Only in builds with PAM (the static program has none).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

/// How the caller answers what PAM's modules ask and say.
class PamTalk {
 public:
  /// A module asks `message` (shown as the module words it, echoed or not
  /// as it says). Writes the answer, terminated, into `answer` (`size`
  /// bytes; the caller wipes it after use). Returns false when no answer
  /// can be given: the module's call then fails.
  virtual bool ask(const char* message, bool echo, char* answer, size_t size) = 0;
  /// A module tells the user `message` (an error when `error`).
  virtual void show(const char* message, bool error) = 0;

 protected:
  ~PamTalk() = default;
};

/// A PAM call's result, in the terms the login acts on.
enum class PamResult {
  kOk,
  kUnknownUser,      ///< no such account
  kWrongPassword,    ///< the answers did not authenticate the user
  kPasswordExpired,  ///< the account is fine but its password must change first
  kNotPermitted,     ///< the account may not log in (expired, locked, not allowed)
  kError,            ///< anything else (a module or the system failed)
};

/// One PAM transaction for one user: pam_start when made, pam_end when it
/// goes. Each call returns its result and keeps the module's own words for
/// it (status_text) for the system log; nothing here prints.
class PamTransaction {
 public:
  PamTransaction() = default;
  ~PamTransaction();
  PamTransaction(const PamTransaction&) = delete;
  PamTransaction& operator=(const PamTransaction&) = delete;

  /// pam_start for `service` and `user`, with `talk` answering the
  /// conversation; then sets the terminal (PAM_TTY, "/dev/" and `tty`, the
  /// terminal's line as utmp names it, "pts/3"; nothing when it is empty),
  /// the remote host (PAM_RHOST, when `rhost` is not nullptr or empty) and
  /// a failure delay that waits nothing: the caller pauses after failures
  /// itself, the same time for every kind of failure.
  PamResult start(const char* service, const char* user, PamTalk* talk, const char* tty,
                  const char* rhost);
  PamResult authenticate();              ///< pam_authenticate
  PamResult check_account();             ///< pam_acct_mgmt
  PamResult change_expired_password();   ///< pam_chauthtok(PAM_CHANGE_EXPIRED_AUTHTOK)
  PamResult establish_credentials();     ///< pam_setcred(PAM_ESTABLISH_CRED)
  PamResult open_session();              ///< pam_open_session
  PamResult reinitialize_credentials();  ///< pam_setcred(PAM_REINITIALIZE_CRED)
  PamResult close_session();             ///< pam_close_session
  PamResult delete_credentials();        ///< pam_setcred(PAM_DELETE_CRED)
  /// From now on, the calls of the session above (the credentials' and the
  /// session's) pass PAM_SILENT when `silent`: their modules say nothing.
  void set_silent(bool silent) { session_flags_ = silent ? kSilent : 0; }

  /// PAM_USER as the modules left it (a module may spell it otherwise);
  /// empty when unset.
  std::string user() const;
  /// The environment the modules set (pam_getenvlist), "NAME=value" each.
  std::vector<std::string> environment() const;
  /// pam_strerror of the last call's status.
  const char* status_text() const;

 private:
  PamResult result(int status);

  static const int kSilent;  // PAM_SILENT
  struct pam_handle* handle_ = nullptr;
  int status_ = 0;
  int session_flags_ = 0;  // added to the session's calls
  void* conv_ = nullptr;   // the conversation record, freed with the handle
};

/// Gives this process the supplementary groups the name service gives
/// `name`, with `gid` (initgroups). Returns 0, or -1 with errno.
int pam_take_groups(const char* name, gid_t gid);

/// This process's supplementary groups, with `gid` first, each once.
std::vector<gid_t> pam_current_groups(gid_t gid);
