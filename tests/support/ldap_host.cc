/*
 * Prepares a directory from which slapd and nslcd can serve two LDAP users, and names what the
 * machine lacks for that. The constructor writes the settings of both daemons, the name service
 * and PAM, makes the users' homes, and then has slapadd fill the database; a failure ends up in
 * error_ and is not thrown. The constructor starts no daemon: command builds the command line that
 * hands the directory to LDAP_HOST, and daemon_logs reads the logs from that directory.
 */
#include "tests/support/ldap_host.h"

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ldap_people {
// Both user ids lie above the minimum_uid=1000 of the pam_ldap lines, which make that module pass
// over lower ones. The last field decides whether the entry gets an expiry date that is long past.
const LdapUser kDora = {"dora", "dora-Secret1", 70001, kStaffGid, false};
const LdapUser kEzra = {"ezra", "ezra-Secret2", 70002, kStaffGid, true};
}  // namespace ldap_people

namespace {

using ldap_people::kDora;
using ldap_people::kEzra;

// The first entry in seed says "dc: example", which has to agree with the first part of this name.
constexpr const char* kBase = "dc=example,dc=test";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";

// What the host needs of the machine, with the package that brings it.
const char* const kNeeded[][2] = {
    {"/usr/sbin/slapd", "slapd"},
    {"/usr/sbin/slapadd", "slapd"},
    {"/usr/sbin/nslcd", "nslcd"},
    {"/etc/nslcd.conf", "nslcd"},
    {"/usr/lib/" LIBRARY_ARCHITECTURE "/libnss_ldap.so.2", "libnss-ldapd"},
    {"/usr/lib/" LIBRARY_ARCHITECTURE "/security/pam_ldap.so", "libpam-ldapd"},
    {"/usr/bin/pamtester", "pamtester"},
};

/// The PAM files as pam-auth-update writes them with the "Unix
/// authentication" and "LDAP Authentication" profiles (libpam-runtime,
/// libpam-ldapd) enabled: pam_unix first, then pam_ldap.
const char* const kPamFiles[][2] = {
    {"common-auth",
     "auth\t[success=2 default=ignore]\tpam_unix.so nullok\n"
     "auth\t[success=1 default=ignore]\tpam_ldap.so minimum_uid=1000 use_first_pass\n"
     "auth\trequisite\t\t\tpam_deny.so\n"
     "auth\trequired\t\t\tpam_permit.so\n"},
    {"common-account",
     "account\t[success=1 new_authtok_reqd=done default=ignore]\tpam_unix.so \n"
     "account\trequisite\t\t\tpam_deny.so\n"
     "account\trequired\t\t\tpam_permit.so\n"
     "account\t[success=ok new_authtok_reqd=done ignore=ignore user_unknown=ignore "
     "authinfo_unavail=ignore default=bad]\tpam_ldap.so minimum_uid=1000\n"},
    {"common-password",
     "password\t[success=2 default=ignore]\tpam_unix.so obscure yescrypt\n"
     "password\t[success=1 default=ignore]\tpam_ldap.so minimum_uid=1000 try_first_pass\n"
     "password\trequisite\t\t\tpam_deny.so\n"
     "password\trequired\t\t\tpam_permit.so\n"},
    {"common-session",
     "session\t[default=1]\t\t\tpam_permit.so\n"
     "session\trequisite\t\t\tpam_deny.so\n"
     "session\trequired\t\t\tpam_permit.so\n"
     "session\trequired\tpam_unix.so \n"
     "session\t[success=ok default=ignore]\tpam_ldap.so minimum_uid=1000\n"},
    // A service without a file of its own gets nothing.
    {"other",
     "auth\trequired\tpam_deny.so\n"
     "account\trequired\tpam_deny.so\n"
     "password\trequired\tpam_deny.so\n"
     "session\trequired\tpam_deny.so\n"},
};

// A file that cannot be opened gives an empty string, unlike TempDir::read with its "<missing>".
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The "$6$" prefix selects SHA-512 crypt, and the fixed salt gives the same hash on every run. The
// result points into `data`, so it is copied out before that goes; a failed crypt_r gives an empty
// string.
std::string crypt_hash(const std::string& password) {
  crypt_data data = {};
  const char* h = crypt_r(password.c_str(), "$6$dirsalt$", &data);
  return h ? h : "";
}

// The entry ends in an empty line, which is what separates records in LDIF, so entries can simply
// be joined.
std::string user_entry(const LdapUser& u, const std::string& home) {
  std::string e = "dn: uid=" + u.name + ",ou=people," + kBase +
                  "\n"
                  "objectClass: account\n"
                  "objectClass: posixAccount\n"
                  "objectClass: shadowAccount\n"
                  "uid: " +
                  u.name + "\ncn: " + u.name + "\nuidNumber: " + std::to_string(u.uid) +
                  "\ngidNumber: " + std::to_string(u.gid) + "\nhomeDirectory: " + home +
                  "\nloginShell: /bin/sh\nuserPassword: {CRYPT}" + crypt_hash(u.password) + "\n";
  // The value counts days from 1 January 1970, so 1 is the day after and the account has long
  // expired.
  if (u.expired) e += "shadowExpire: 1\n";
  return e + "\n";
}

// posixGroup lists its members by login name, not by distinguished name. With no members the group
// is still valid.
std::string group_entry(const std::string& name, int gid, const std::vector<std::string>& members) {
  std::string e = "dn: cn=" + name + ",ou=groups," + kBase +
                  "\n"
                  "objectClass: posixGroup\n"
                  "cn: " +
                  name + "\ngidNumber: " + std::to_string(gid) + "\n";
  for (const std::string& m : members) e += "memberUid: " + m + "\n";
  return e + "\n";
}

}  // namespace

// Names only the first thing lacking, and returns an empty string when all is there.
std::string LdapHost::missing() {
  if (geteuid() != 0) return "root's rights (for the mount namespace and the daemons)";
  for (const auto& n : kNeeded) {
    if (access(n[0], F_OK) != 0) return std::string(n[0]) + " (Debian package " + n[1] + ")";
  }
  return "";
}

LdapHost::LdapHost() {
  // slapd (as root) and nslcd (as its own user) reach the socket here, and
  // the users reach their homes.
  chmod(dir_.path().c_str(), 0755);
  // The order matters: slapadd, run by seed, reads slapd.conf and needs the "db" directory, and
  // both are made here.
  write_configuration();
  error_ = seed();
}

void LdapHost::write_configuration() {
  const std::string& d = dir_.path();
  // The schemas build on one another in this order: cosine brings the account class, nis the
  // posixAccount, shadowAccount and posixGroup classes that the seed uses. maxsize is in bytes, 16
  // * 1024 * 1024, and caps the database's growth.
  dir_.write("slapd.conf",
             "include /etc/ldap/schema/core.schema\n"
             "include /etc/ldap/schema/cosine.schema\n"
             "include /etc/ldap/schema/nis.schema\n"
             "pidfile " +
                 d +
                 "/slapd.pid\n"
                 "argsfile " +
                 d +
                 "/slapd.args\n"
                 "modulepath /usr/lib/ldap\n"
                 "moduleload back_mdb\n"
                 "database mdb\n"
                 "suffix \"" +
                 kBase +
                 "\"\n"
                 "directory " +
                 d +
                 "/db\n"
                 "maxsize 16777216\n"
                 // Passwords are only ever compared by a bind, as the user.
                 "access to attrs=userPassword by anonymous auth by * none\n"
                 "access to * by * read\n");
  // The mdb backend does not make its directory itself.
  mkdir(dir_.file("db").c_str(), 0700);

  // The socket, by its URL (slashes written as %2F).
  std::string url = "ldapi://";
  for (char c : dir_.file("ldapi")) url += c == '/' ? std::string("%2F") : std::string(1, c);
  dir_.write("nslcd.conf", "uid nslcd\ngid nslcd\nuri " + url + "/\nbase " + kBase + "\n");

  // With "files" first, an account of the machine wins over one of the same name in the directory.
  dir_.write("nsswitch.conf",
             "passwd:         files ldap\n"
             "group:          files ldap\n"
             "shadow:         files ldap\n"
             "hosts:          files dns\n"
             "networks:       files\n"
             "protocols:      db files\n"
             "services:       db files\n"
             "ethers:         db files\n"
             "rpc:            db files\n");

  // TempDir::write makes no directories, so this one has to exist before the files in it.
  mkdir(dir_.file("pam.d").c_str(), 0755);
  for (const auto& f : kPamFiles) dir_.write("pam.d/" + std::string(f[0]), f[1]);
  // The service file the program ships.
  dir_.write("pam.d/telnet-login", read_text(PAM_SERVICE_FILE));

  mkdir(dir_.file("home").c_str(), 0755);
  for (const LdapUser* u : {&kDora, &kEzra}) {
    // The local name hides the method, hence the this->.
    std::string home = this->home(*u);
    mkdir(home.c_str(), 0755);
    if (chown(home.c_str(), static_cast<uid_t>(u->uid), static_cast<gid_t>(u->gid)) != 0) {
      error_ = "cannot give " + home + " to its user";
    }
  }
}

std::string LdapHost::seed() const {
  std::string ldif = std::string("dn: ") + kBase +
                     "\n"
                     "objectClass: dcObject\n"
                     "objectClass: organization\n"
                     "dc: example\n"
                     "o: Example\n\n"
                     "dn: ou=people," +
                     kBase +
                     "\nobjectClass: organizationalUnit\nou: people\n\n"
                     "dn: ou=groups," +
                     kBase + "\nobjectClass: organizationalUnit\nou: groups\n\n";
  // Parents come before children: the base, the two units, then the people and groups under them.
  ldif += user_entry(kDora, home(kDora)) + user_entry(kEzra, home(kEzra));
  // The group has no memberUid lines: both users belong to it through the gidNumber of their own
  // entries.
  ldif += group_entry("dirstaff", ldap_people::kStaffGid, {});
  ldif += group_entry("dirteam", ldap_people::kTeamGid, {kDora.name, kEzra.name});
  dir_.write("seed.ldif", ldif);
  // slapadd writes the database files directly, without a server, so this has to be done before
  // slapd opens them.
  RunResult r = run_program(kSlapadd, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "",
                            {"-q", "-f", dir_.file("slapd.conf"), "-l", dir_.file("seed.ldif")});
  // A failed chown in write_configuration is passed on here, because the constructor overwrites
  // error_ with this result.
  if (!error_.empty()) return error_;
  if (r.status != 0) return "slapadd failed: " + r.out + r.err;
  return "";
}

// Arguments {"id", "dora"} give LDAP_HOST, the directory, "id", "dora"; the first element is the
// program to run.
std::vector<std::string> LdapHost::command(const std::vector<std::string>& args) const {
  std::vector<std::string> c = {LDAP_HOST, dir_.path()};
  c.insert(c.end(), args.begin(), args.end());
  return c;
}

// A log that has not been written shows as "<missing>".
std::string LdapHost::daemon_logs() const {
  return "slapd.log:\n" + dir_.read("slapd.log") + "\nnslcd.log:\n" + dir_.read("nslcd.log");
}
