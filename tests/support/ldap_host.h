// A host whose users come from an LDAP directory, for end-to-end tests:
// slapd with a database of the test's own, nslcd pointed at it, and NSS and
// PAM set up to ask nslcd as Debian's tools set them up. Programs run on it
// through the ldap-host program (tests/support/ldap_host_main.cc), which
// keeps all of it in a mount namespace and starts and stops the daemons
// around each program.
#pragma once

#include <string>
#include <vector>

#include "tests/support/harness.h"

/// A user of the directory (posixAccount and shadowAccount).
struct LdapUser {
  std::string name;
  std::string password;  // stored as a {CRYPT} SHA-512 hash
  int uid;
  int gid;
  bool expired;  // shadowExpire lies in the past: the account may not log in
};

/// The directory's people and groups.
namespace ldap_people {
/// Logs in; its primary group is kStaffGid, and it is a member of kTeamGid.
extern const LdapUser kDora;
/// Its account has expired (shadowExpire is the second day of 1970).
extern const LdapUser kEzra;
constexpr int kStaffGid = 70000;  // "dirstaff", no members listed
constexpr int kTeamGid = 70010;   // "dirteam", memberUid dora and ezra
}  // namespace ldap_people

class LdapHost {
 public:
  /// What the machine lacks for the host ("" when nothing): slapd, nslcd,
  /// the NSS and PAM modules, pamtester, or root's rights.
  static std::string missing();

  /// Writes the configuration and seeds the database (slapadd). Check
  /// error() before use.
  LdapHost();

  /// Why the host could not be made; "" when it can be used.
  const std::string& error() const { return error_; }
  /// The directory of the host's files; the users' homes are home/NAME in it.
  const TempDir& dir() const { return dir_; }
  std::string home(const LdapUser& u) const { return dir_.file("home/" + u.name); }

  /// The command line that runs `args` (program path first) on the host.
  std::vector<std::string> command(const std::vector<std::string>& args) const;
  /// The entry "NAME=value" that the host's slapd and nslcd have in their
  /// environment (and its program not), to find them by.
  std::string daemon_mark() const { return "LDAP_HOST_DIR=" + dir_.path(); }
  /// The daemons' output, for failure messages.
  std::string daemon_logs() const;

 private:
  void write_configuration();
  std::string seed() const;

  TempDir dir_;
  std::string error_;
};
