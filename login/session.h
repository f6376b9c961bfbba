// The verified user's session: greeting, login environment, home directory
// and the account's shell, with the system's records around it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pwd/passwd.h"

/// What an account source other than the account file does around the
/// session (PAM opens and closes its session there).
class SessionSource {
 public:
  /// Called before the session's records, with hangups and termination
  /// requests held. Adds the variables the source sets to `env` and puts
  /// the shell's supplementary groups in `groups`. Returns 0, or -1 when
  /// the session may not begin (nothing is started, nothing recorded).
  virtual int open(std::vector<std::string>* env, std::vector<gid_t>* groups) = 0;
  /// Called after the shell has ended (also after a hangup or termination
  /// request), with them still held; only after a successful open.
  virtual void close() = 0;
  /// Asks, before open(), for a quiet session (the user's ~/.hushlogin):
  /// the source's own messages, such as the last login, are left out.
  void set_quiet(bool quiet) { quiet_ = quiet; }

 protected:
  ~SessionSource() = default;
  bool quiet_ = false;
};

/// run_session's result when the session source refused the session.
constexpr int kSessionRefused = -2;

/// Shows the last login and records this one (show_and_record_last_login),
/// greets the user (the notice `motd`, or "login successful."), records the
/// session's start (system log, utmp, wtmp), runs the account's shell and
/// waits for it, and records the end (the client as
/// login/remote_client.h finds it). A user with a ~/.hushlogin
/// (login_is_hushed) is shown neither the last login nor motd.
///
/// The shell is the shell field's program path (relative to the home
/// field's text when not absolute), started as a login shell: argument 0 is
/// "-" and the path's base name, the rest of the field is split into
/// arguments. It gets login_environment(account), the umask of
/// /etc/login.defs (UMASK, 022 without one; with a `source`, whatever its
/// open() left of that), the account's ids (when running as root) and the
/// home directory, entered with those ids; when that cannot be entered, "No directory HOME;
/// starting in /" is printed and it starts in "/". A hangup or termination signal meanwhile ends
/// the shell as a hangup, and the end is still recorded.
///
/// With a `source`, its open() comes first (before the greeting, asked to
/// be quiet for a hushed login; the source shows the last login, not this
/// function) and its close() last; the
/// variables it gives are added to the login environment (replacing one
/// of the same name), and its groups are the shell's.
///
/// Returns 0 after the shell has run, -1 when it could not be started
/// ("Cannot execute PATH: REASON" is printed and the system log told), or
/// kSessionRefused when the source refused the session.
int run_session(const passwd_entry& account, SessionSource* source = nullptr);

/// The shell's environment, as a login gives it rather than the daemon's:
/// TERM, TZ, LANG, LANGUAGE and LC_* from this process's environment when
/// set; the account's USER, LOGNAME, FULLNAME, UNIX.UID, UNIX.GID, HOME and
/// SHELL (the whole shell field); COMSPEC (when set) and TELNET_COMSPEC (as
/// the driver left them, the latter always empty); PATH
/// "/usr/local/bin:/usr/bin:/bin", with "/usr/local/sbin:/usr/sbin:/sbin"
/// first for uid 0; MAIL "/var/mail/NAME". Nothing else.
std::vector<std::string> login_environment(const passwd_entry& account);
