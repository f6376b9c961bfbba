// The administrators' tool end to end: the real program changes the file as
// an administrator runs it, the real login program then accepts or refuses
// the account.
#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/records.h"

namespace {

/// The lines of an account file, without their line ends.
std::vector<std::string> lines_of(const std::string& file) {
  // Splits at each line feed, so the one that ends the last line adds no empty entry, while a
  // blank line inside the file stays in the result as an empty string. The last line is kept even
  // when the file does not end in a line feed.
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Takes off a single CR, so CR LF and plain LF files give the same lines. A CR anywhere else
    // in a line stays in the text and makes a later comparison fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

/// Whether `line` has the fields of `pattern`, where a '*' at the end of a
/// field stands for any text (a hash with a random salt).
bool line_matches(const std::string& line, const std::string& pattern) {
  // Start of the current field in the line and in the pattern. Both move on together, one field
  // per turn of the loop, so fields are compared by position.
  size_t l = 0, p = 0;
  for (;;) {
    size_t l_end = line.find(':', l), p_end = pattern.find(':', p);
    // For the last field the end is npos, and npos as a count makes substr take all that is left.
    // The line's field below is cut in the same way.
    std::string want = pattern.substr(p, p_end == std::string::npos ? p_end : p_end - p);
    std::string have = line.substr(l, l_end == std::string::npos ? l_end : l_end - l);
    // The text before the '*' must begin the field. "*" alone takes any field, an empty one or a
    // locked hash included; "!*" takes only one that starts with '!'. So "carol:*" by itself does
    // not prove that carol is unlocked, and a case that needs this also logs in.
    bool any = !want.empty() && want.back() == '*';
    if (any ? !have.starts_with(want.substr(0, want.size() - 1)) : want != have) return false;
    // Both must run out of fields at the same turn. Without this a line that ends early would
    // match a longer pattern, and a pattern that ends early would start again at its first field,
    // because npos + 1 wraps round to 0.
    if ((l_end == std::string::npos) != (p_end == std::string::npos)) return false;
    if (l_end == std::string::npos) return true;
    l = l_end + 1;
    p = p_end + 1;
  }
}

/// The first id from `from` on that no system user or group has and that
/// is not in `taken`: what the tool gives a new account by default.
int64_t first_free_uid(int64_t from, const std::vector<int64_t>& taken) {
  // There is no upper end: the loop relies on a free id turning up soon after `from`.
  for (int64_t id = from;; id++) {
    // One number has to be free as a uid and as a gid, since a new account gets the same number
    // for both by default. The taken list comes first, so the system is asked only about ids that
    // are still open.
    if (std::find(taken.begin(), taken.end(), id) == taken.end() &&
        getpwuid(static_cast<uid_t>(id)) == nullptr &&
        getgrgid(static_cast<gid_t>(id)) == nullptr) {
      return id;
    }
  }
}

/// Where the tool's default ids start: above every range that the system's
/// tools hand out.
constexpr int64_t kFirstDefaultId = 1879048192;

// Gives each test a temporary directory as the place of the account file, and ways to run both
// programs on it. GoogleTest builds a new fixture object for every test, so no test sees the
// accounts of another.
class TelnetPasswdTest : public testing::Test {
 protected:
  /// Runs the tool on the temporary directory.
  RunResult tool(std::vector<std::string> args, const std::string& input = "") {
    // The directory option goes in front of the command, so `args` can be empty or start with any
    // command. The vector is a copy, and a caller's list, such as the args of a table row, stays
    // as it was.
    args.insert(args.begin(), {"--etc", dir_.path()});
    return run_program(TELNET_PASSWD, {"PATH=/usr/bin:/bin"}, input, args);
  }
  /// Adds an account with its password on standard input; asserts success.
  void add(const std::string& name, const std::string& password,
           std::vector<std::string> more = {}) {
    // Further options come after "--stdin", so `more` may hold options with their values, for
    // example {"--uid", "4000"}.
    std::vector<std::string> args = {"add", name, "--stdin"};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = tool(args, password + "\n");
    // A fatal assertion leaves only the function it stands in. When the add fails, the test is
    // marked as failed, but the caller goes on with its next statement.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  /// Whether the login program lets `name` in with `password`.
  bool logs_in(const std::string& name, const std::string& password) {
    // The login gets the same directory through the variable ETC, and the name and the password as
    // two lines of input. Any exit status other than 0 counts as refused, whatever the reason, so
    // a false result does not say why.
    RunResult r = run_program(TELNET_LOGIN_NOPAUSE, {"TELNET_COMSPEC=x", "ETC=" + dir_.path()},
                              name + "\n" + password + "\n");
    return r.status == 0;
  }
  /// A script that runs the tool with `args` (the pty fixture starts a
  /// program without arguments).
  std::string script(const std::string& args) {
    // Each call uses this same file name, so a script is meant to be started before the next one
    // is made.
    std::string path = dir_.file("run-tool");
    // The arguments stand unquoted in the shell's command line: they are split at blanks, and
    // characters special to the shell would take effect. With exec the tool takes the place of the
    // shell, so its exit status and its signals are what the session sees.
    dir_.write("run-tool", "#!/bin/sh\nexec " + std::string(TELNET_PASSWD) + " --etc " +
                               dir_.path() + " " + args + "\n");
    // The script is started directly through its "#!" line, for which it needs the execute bit.
    chmod(path.c_str(), 0700);
    return path;
  }

  // Held by the base class because base members are built first: CommandTableTest reads this
  // directory in the initialisers of its own `path_` and `home_`.
  TempDir dir_;
};

/// One run of the tool on a fresh copy of the fixture, and what must follow.
struct Case {
  // Command and options only; tool() puts the directory option in front. Rows fill the fields in
  // the order declared here, and a row may stop after `messages`, since the fields that follow
  // have defaults.
  std::vector<std::string> args;
  std::string input;                  // standard input
  int status;                         // exit status
  // Searched in the two outputs joined together, so a row does not state which of them carries the
  // text. Tests that care about the stream look at `out` or `err` themselves.
  std::vector<std::string> messages;  // each must be in standard output or error
  // Lines the file must have afterwards (a field ending in '*' matches any
  // text that starts so: a hash with a random salt), or
  // "-NAME" for a name no line may have; empty: the file is unchanged.
  std::vector<std::string> lines = {};
  // A name and password the real login must accept afterwards ("" none).
  std::string login = "";
  // Used only with a non-empty `login`, and then only in a row that also gives `lines`: run() goes
  // on to the next case before the login when the file has to be unchanged.
  std::string login_password = "";
};

// The one fixture of the table: awkward accounts of every kind. Its homes
// are the test's directory, its shell /bin/sh, so that check finds only
// what the lines themselves hold.
class CommandTableTest : public TelnetPasswdTest {
 protected:
  CommandTableTest() {
    // A modern hash, which counts every character of a password: the login
    // keeps 63 of them.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // crypt_rn needs its work area cleared before the first use. The hash it returns lies inside
    // this local object, which is why it is copied into `long_hash_` before the constructor ends.
    crypt_data data = {};
    // A count of 0 asks for the default cost, and null random bytes let the library fetch its own.
    // If the setting or the hash cannot be made, `long_hash_` keeps its "*", a field that no
    // password matches, and the cases that verify 'long' with the right password then fail.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) != nullptr) {
      const char* hash = crypt_rn(std::string(63, 'p').c_str(), setting, &data, sizeof data);
      if (hash != nullptr) long_hash_ = hash;
    }
    // The pattern of the line expected from "add daemon": any hash, the system's ids, an empty
    // full name, the system's home and shell. With uid 1, gid 1, home /usr/sbin and shell
    // /usr/sbin/nologin it reads "daemon:*:1:1::/usr/sbin:/usr/sbin/nologin". Without such a user
    // it stays empty.
    if (const passwd* daemon = getpwnam("daemon")) {
      daemon_line_ = "daemon:*:" + std::to_string(daemon->pw_uid) + ":" +
                     std::to_string(daemon->pw_gid) + "::" + daemon->pw_dir + ":" +
                     daemon->pw_shell;
    }
  }

  std::string fixture() const {
    // The home and shell exist, so check finds nothing to say about them, and the faults in the
    // lines below are the only ones it can report.
    const std::string tail = ":" + dir_.path() + ":/bin/sh";
    // The order matters. ListAndCheck expects the line numbers 5 to 9 in the messages of check,
    // and 'Bob' has to stand before 'bob', because a lookup that ignores case takes the first of
    // the two.
    const std::vector<std::string> lines = {
        "# telnet accounts",                                           // 1
        "alice:" + des_hash("alice-pw") + ":2001:2001:Alice" + tail,   // 2
        "Bob:" + des_hash("bob-pw") + ":2002:2002:Bob" + tail,         // 3
        "carol:!" + des_hash("carol-pw") + ":2003:2003:Carol" + tail,  // 4: locked
        "dave::2004:2004:Dave" + tail,                                 // 5: no password
        "hexuid:" + des_hash("hex-pw") + ":0x0BB9:2005:Hex" + tail,    // 6
        "eve:" + des_hash("eve-pw") + ":2006:abc:Eve" + tail,          // 7
        "nosh:" + des_hash("nosh-pw") + ":2007:2007:No shell:" + dir_.path() + ":",  // 8
        "bob:" + des_hash("bob2-pw") + ":2008:2008:bob" + tail,                      // 9
        "long:" + long_hash_ + ":2009:2009:Long" + tail,                             // 10
    };
    std::string file;
    // CR LF is also the line end that the tool writes. run() compares whole files byte by byte
    // when nothing may change, so the fixture has to be exact down to the line ends.
    for (const std::string& line : lines) file += line + "\r\n";
    return file;
  }

  /// Runs each case on a fresh copy of the fixture and checks what follows.
  void run(const std::vector<Case>& cases);

  // The value that stays when the library cannot make the hash; the constructor's body runs after
  // this initialiser and replaces it on success.
  std::string long_hash_ = "*";
  // Where the tool keeps the accounts, spelled exactly as its messages print it, so rows can build
  // the expected text from it.
  const std::string path_ = dir_.file("passwd");
  const std::string home_ = dir_.path();
  // The uid a new account gets: the first of the tool's range free in the
  // fixture and among the system's users and groups.
  const std::string free_ = std::to_string(first_free_uid(kFirstDefaultId, {}));
  // The name is looked up and not written as "root", as uid 0 may be called something else. The
  // record is used without a null check, so the tests need a system user with uid 0.
  const std::string root_name_ = getpwuid(0)->pw_name;
  std::string daemon_line_;  // the line of an account named like the system user 'daemon'
};

}  // namespace

void CommandTableTest::run(const std::vector<Case>& cases) {
  // Built once, so every case starts from the same bytes and the comparison below is with exactly
  // what was written. Only "passwd" is put back between cases; other files that the tool leaves in
  // the directory stay there.
  const std::string original = fixture();
  for (const Case& c : cases) {
    std::string trace;
    // Arguments are cut at 20 characters to keep the trace readable, as some rows pass names or
    // texts of 64 and 200 characters. The trace is what tells which row of a table failed.
    for (const std::string& a : c.args) trace += a.substr(0, 20) + " ";
    SCOPED_TRACE(trace);
    dir_.write("passwd", original);
    // check counts a file that others can read as a problem of its own. The total of 5 problems in
    // ListAndCheck therefore depends on this mode.
    chmod(path_.c_str(), 0600);  // as the tool writes it: the hashes are root's alone
    RunResult r = tool(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& m : c.messages) {
      EXPECT_NE((r.out + r.err).find(m), std::string::npos) << m << "\n--\n" << r.out << r.err;
    }
    const std::string after = dir_.read("passwd");
    // A row without lines demands that the file is the same to the last byte, which holds for
    // refused commands and for those that succeed with nothing to do. The login step further down
    // is not reached for such a row.
    if (c.lines.empty()) {
      EXPECT_EQ(after, original);
      continue;
    }
    const std::vector<std::string> have = lines_of(after);
    for (const std::string& want : c.lines) {
      // "-Bob" means that no line may start with "Bob:". The colon keeps longer names out of it,
      // and the comparison is by exact letters, so the fixture's second account 'bob' may stay
      // when 'Bob' is removed.
      bool absent = want[0] == '-';
      bool found = std::any_of(have.begin(), have.end(), [&](const std::string& line) {
        return absent ? line.starts_with(want.substr(1) + ":") : line_matches(line, want);
      });
      EXPECT_EQ(found, !absent) << want << "\n--\n" << after;
    }
    // The real login has the last word here: a pattern with '*' shows only that some hash is
    // there, not that it belongs to the password.
    if (!c.login.empty()) {
      EXPECT_TRUE(logs_in(c.login, c.login_password)) << c.login;
    }
  }
}

// Usage: 2.
TEST_F(CommandTableTest, Usage) {
  // No row gives lines, so each one also proves that a wrong command line leaves the file alone.
  // In the last row standard input is not a terminal and --stdin is missing: the tool stops with 2
  // and does not take the input as a password unasked.
  run({
      {{}, "", 2, {"usage: telnet-passwd"}},
      {{"frob"}, "", 2, {"unknown command 'frob'"}},
      {{"list", "--bogus"}, "", 2, {"unknown option '--bogus'; see 'telnet-passwd --help'"}},
      {{"list", "-x"}, "", 2, {"unknown option '-x'; see 'telnet-passwd --help'"}},
      {{"add", "zed", "--stdin=yes"}, "", 2, {"option --stdin takes no value"}},
      {{"add", "zed", "--uid"}, "", 2, {"option --uid (-u) needs a value"}},
      {{"add", "zed", "-u"}, "", 2, {"option --uid (-u) needs a value"}},
      {{"lock", "alice", "--uid", "3"}, "", 2, {"option --uid does not apply to lock"}},
      {{"passwd", "alice", "--create-home"}, "", 2, {"--create-home does not apply to passwd"}},
      {{"add"}, "", 2, {"add needs the account's name"}},
      {{"list", "alice"}, "", 2, {"unexpected argument 'alice'"}},
      {{"lock", "alice", "bob"}, "", 2, {"unexpected argument 'bob'"}},
      {{"passwd", "alice", "--batch"}, "", 2, {"unexpected argument 'alice'"}},
      {{"add", "zed", "--stdin", "--skel", "/etc/skel"}, "z\n", 2, {"--skel goes with"}},
      {{"mod", "alice"}, "", 2, {"nothing to change"}},
      {{"add", "zed"}, "", 2, {"standard input is not a terminal; give the password on it with"}},
  });
}

// Help and version: 0, nothing changed.
TEST_F(CommandTableTest, HelpAndVersion) {
  // "add --help" succeeds although the name is missing, which for plain "add" is a usage error
  // with status 2: help has to be settled before the arguments are checked.
  run({
      {{"--help"}, "", 0, {"usage: telnet-passwd", "12  the home directory cannot be created"}},
      {{"add", "--help"}, "", 0, {"-u, --uid N", "--create-home"}},
      {{"--version"}, "", 0, {"telnet-passwd " TELNET_LOGIN_VERSION "\n"}},
  });
}

// Names: 3, or 9 when taken.
TEST_F(CommandTableTest, Names) {
  // Names are compared without regard to case, so 'bob' is reported as taken by 'Bob', the first
  // match in the file. After "--" the text "--stdin" is a name and no option. 33 letters break the
  // ordinary limit of 32; with --badname 64 letters are measured against 63. In the last row uid
  // 3001 is free: 0x0BB9 is 3001 in decimal, but hexuid's field does not count as holding it.
  run({
      {{"add", "ALICE", "--stdin"},
       "pw\n",
       9,
       {"'ALICE' already exists in " + path_ + " as 'alice'"}},
      {{"add", "bob", "--stdin"}, "pw\n", 9, {"as 'Bob'"}},
      {{"add", "--stdin", "--", "--stdin"}, "pw\n", 3, {"cannot start with '-' or '+'"}},
      {{"add", "", "--stdin"}, "pw\n", 3, {"the name is empty"}},
      {{"add", "a b", "--stdin"}, "pw\n", 3, {"cannot hold blanks"}},
      {{"add", "eve:x", "--stdin"}, "pw\n", 3, {"cannot hold ':'"}},
      {{"add", "#eve", "--stdin"}, "pw\n", 3, {"cannot start with '#'"}},
      {{"add", "+eve", "--stdin"}, "pw\n", 3, {"cannot start with '-' or '+'"}},
      {{"add", "a/b", "--stdin"}, "pw\n", 3, {"cannot hold '/'"}},
      {{"add", "a\tb", "--stdin"}, "pw\n", 3, {"control characters"}},
      {{"add", "josé", "--stdin"}, "pw\n", 3, {"needs --badname"}},
      {{"add", "1234", "--stdin"}, "pw\n", 3, {"digits only"}},
      {{"add", std::string(33, 'n'), "--stdin"}, "pw\n", 3, {"more than 32 characters"}},
      {{"add", std::string(64, 'n'), "--stdin", "--badname"}, "pw\n", 3, {"more than 63"}},
      {{"add", "josé", "--stdin", "--badname", "--uid", "3001"},
       "josé-pw\n",
       0,
       {"added 'josé' (uid 3001, gid 3001)"},
       {"josé:*:3001:3001::/home/josé:/bin/sh"}},
  });
}

// Ids: 3 for a bad one, 4 when another account has it.
TEST_F(CommandTableTest, Ids) {
  // Without 'daemon' the expected line would be empty and the row that adds this user could not be
  // judged, so the test stops here with a clear reason.
  ASSERT_NE(daemon_line_, "") << "the test needs the system user 'daemon'";
  // 99999999999 is all digits but does not fit in 32 bits, whose largest value is 4294967295, and
  // is refused like text. A new account's gid follows a given uid, while mod leaves the gid alone:
  // alice moved to uid 2002 keeps gid 2001. Setting alice to 2001, the uid she has, is no clash
  // with herself.
  run({
      {{"add", "zed", "--stdin", "--uid", "abc"}, "pw\n", 3, {"uid 'abc' is not a number"}},
      {{"add", "zed", "--stdin", "--uid", "12x"}, "pw\n", 3, {"uid '12x' is not a number"}},
      {{"add", "zed", "--stdin", "--uid", "99999999999"}, "pw\n", 3, {"is not a number"}},
      {{"add", "zed", "--stdin", "--uid=-5"}, "pw\n", 3, {"uid '-5' is not a number"}},
      {{"add", "zed", "--stdin", "-g", ""}, "pw\n", 3, {"gid '' is not a number"}},
      {{"add", "zed", "--stdin", "--uid", "0"}, "pw\n", 3, {"runs the account's shell as root"}},
      {{"add", "zed", "--stdin", "--uid", "0", "--allow-root"},
       "pw\n",
       0,
       {"added 'zed' (uid 0, gid 0)", "uid 0 belongs to the system user '" + root_name_ + "'"},
       {"zed:*:0:0::/home/zed:/bin/sh"}},
      {{"add", "zed", "--stdin", "--uid", "2001"}, "pw\n", 4, {"uid 2001 is in use by 'alice'"}},
      {{"add", "zed", "--stdin", "-u", "2001", "-o"},
       "pw\n",
       0,
       {"added 'zed' (uid 2001, gid 2001)"},
       {"zed:*:2001:2001::/home/zed:/bin/sh"}},
      // gid follows a given uid
      {{"add", "zed", "--stdin", "-u", "3000"},
       "zed-pw\n",
       0,
       {},
       {"zed:*:3000:3000::/home/zed:/bin/sh"}},
      // the first id free_ in the file and among the system's users
      {{"add", "zed", "--stdin"},
       "zed-pw\n",
       0,
       {"added 'zed' (uid " + free_ + ", gid " + free_ + ")"},
       {"zed:*:" + free_ + ":" + free_ + "::/home/zed:/bin/sh",
        "alice:*:2001:2001:Alice:" + home_ + ":/bin/sh"},
       "zed",
       "zed-pw"},
      // a system user's name takes its ids, home_ and shell
      {{"add", "daemon", "--stdin"},
       "pw\n",
       0,
       {"note: 'daemon' is a user of this system"},
       {daemon_line_}},
      {{"add", "root", "--stdin"},
       "pw\n",
       3,
       {"'" + root_name_ + "' is a user of this system with uid 0"}},
      {{"mod", "alice", "--uid", "2002"}, "", 4, {"uid 2002 is in use by 'Bob'"}},
      {{"mod", "alice", "--uid", "2002", "--non-unique"},
       "",
       0,
       {},
       {"alice:*:2002:2001:Alice:" + home_ + ":/bin/sh"}},
      {{"mod", "alice", "--uid", "2001", "-c", "A."},
       "",
       0,
       {"changed 'alice'"},
       {"alice:*:2001:2001:A.:" + home_ + ":/bin/sh"}},
      {{"mod", "alice", "-u", "0"}, "", 3, {"give --allow-root"}},
      {{"mod", "alice", "-u", "0", "--allow-root"},
       "",
       0,
       {},
       {"alice:*:0:2001:Alice:" + home_ + ":/bin/sh"}},
  });
}

// A name that a system user has in other letters, and ids that the system
// gives other users and groups, are refused unless a flag says they are
// meant: the login would take "root" for "ROOT", and the sessions would
// run with another's rights.
TEST_F(CommandTableTest, SystemUsersNamesAndIdsNeedTheirFlag) {
  // Each name copied at once: the lookups share their record.
  const passwd* uid1 = getpwuid(1);
  const std::string user1 = uid1 != nullptr ? uid1->pw_name : "";
  const group* gid0 = getgrgid(0);
  const std::string group0 = gid0 != nullptr ? gid0->gr_name : "";
  const group* gid1 = getgrgid(1);
  const std::string group1 = gid1 != nullptr ? gid1->gr_name : "";
  // The names are part of the expected messages, so the table cannot be built without them. A
  // lookup that finds nothing has left its string empty, and this check stops the test before the
  // rows are made.
  ASSERT_TRUE(!user1.empty() && !group0.empty() && !group1.empty())
      << "the test needs a system user of uid 1 and groups of gid 0 and 1";
  // For a superuser called "root" this gives "ROOT", the same name to a login that ignores case.
  std::string upper_root = root_name_;
  for (char& c : upper_root) c = static_cast<char>(toupper(c));
  // Each flag covers its own danger only: --badname the name, --non-unique the ids of others,
  // --allow-root uid 0. So "--gid 0 --allow-root" is still refused with 4. Being the system user
  // 'daemon' makes that user's ids acceptable without a flag, but not another gid given beside the
  // name.
  run({
      {{"add", upper_root, "--stdin"},
       "pw\n",
       9,
       {"'" + upper_root + "' is the system user '" + root_name_ + "' in other letters",
        "give --badname to mean it"}},
      {{"add", upper_root, "--stdin", "--badname", "-d", "/"},
       "pw\n",
       0,
       {"added '" + upper_root + "' (uid " + free_ + ", gid " + free_ + ")"},
       {upper_root + ":*:" + free_ + ":" + free_ + "::/:/bin/sh"}},
      {{"add", "erin", "--stdin", "--uid", "1", "--gid", "1"},
       "pw\n",
       4,
       {"uid 1 belongs to the system user '" + user1 +
        "': 'erin' would log in with that user's rights; give --non-unique to mean it"}},
      {{"add", "erin", "--stdin", "--uid", "1"}, "pw\n", 4, {"uid 1 belongs to the system user"}},
      {{"add", "erin", "--stdin", "--uid", "1", "--gid", "1", "-o", "-d", "/"},
       "pw\n",
       0,
       {"warning: uid 1 belongs to the system user '" + user1 + "'",
        "warning: gid 1 is the system group '" + group1 + "'"},
       {"erin:*:1:1::/:/bin/sh"}},
      {{"add", "frank", "--stdin", "--gid", "0"},
       "pw\n",
       4,
       {"gid 0 is the system group '" + group0 +
        "': 'frank' would log in with that group's rights; give --non-unique to mean it"}},
      {{"add", "frank", "--stdin", "--gid", "0", "--allow-root"}, "pw\n", 4, {"gid 0 is the"}},
      {{"add", "frank", "--stdin", "--uid", "1"}, "pw\n", 4, {"uid 1 belongs"}},
      {{"add", "frank", "--stdin", "--gid", "0", "--non-unique", "-d", "/"},
       "pw\n",
       0,
       {"warning: gid 0 is the system group '" + group0 + "'"},
       {"frank:*:" + free_ + ":0::/:/bin/sh"}},
      // The system user's own ids are the account's by right.
      {{"add", "daemon", "--stdin"}, "pw\n", 0, {}, {daemon_line_}},
      {{"add", "daemon", "--stdin", "--gid", "0"}, "pw\n", 4, {"gid 0 is the system group"}},
      {{"mod", "alice", "-u", "1"}, "", 4, {"uid 1 belongs to the system user '" + user1 + "'"}},
      {{"mod", "alice", "-g", "0"}, "", 4, {"gid 0 is the system group '" + group0 + "'"}},
      {{"mod", "alice", "-u", "1", "-g", "0", "-o"},
       "",
       0,
       {"warning: uid 1 belongs", "warning: gid 0 is the system group"},
       {"alice:*:1:0:Alice:" + home_ + ":/bin/sh"}},
      {{"mod", "alice", "-u", "0", "--allow-root"},
       "",
       0,
       {"warning: uid 0 belongs to the system user '" + root_name_ + "'"},
       {"alice:*:0:2001:Alice:" + home_ + ":/bin/sh"}},
  });
}

// add says at once what this system lacks of the new account's home and
// shell; the account is added all the same (the file may be for another
// system, or the home made later).
TEST_F(CommandTableTest, AddWarnsOfAHomeOrShellThatIsMissing) {
  // The shell field may carry arguments: for "/bin/no-such-sh -l" the warning names only the part
  // before the blank, while the file keeps the whole text. The second case uses the account file
  // as home and as shell, a regular file of mode 0600, which is neither a directory nor
  // executable.
  run({
      {{"add", "zed", "--stdin", "-u", "3000", "-d", home_ + "/none", "-s", "/bin/no-such-sh -l"},
       "pw\n",
       0,
       {"warning: the home directory " + home_ + "/none does not exist",
        "warning: the shell /bin/no-such-sh does not exist"},
       {"zed:*:3000:3000::" + home_ + "/none:/bin/no-such-sh -l"}},
      {{"add", "zed", "--stdin", "-u", "3000", "-d", path_, "-s", path_},
       "pw\n",
       0,
       {"warning: the home " + path_ + " is not a directory",
        "warning: the shell " + path_ + " is not an executable file"},
       {"zed:*:3000:3000::" + path_ + ":" + path_}},
      {{"mod", "alice", "-s", "/bin/no-such-sh"},
       "",
       0,
       {"warning: the shell /bin/no-such-sh does not exist"},
       {"alice:*:2001:2001:Alice:" + home_ + ":/bin/no-such-sh"}},
  });
  // Nothing to say about a home and shell that are there.
  dir_.write("passwd", "");
  // Here standard error has to be completely empty. The table above can show only that a text is
  // present, so the absence of any warning needs this run of its own, with a home that exists and
  // the default shell.
  RunResult r = tool({"add", "zed", "--stdin", "-u", "3000", "-d", home_}, "pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// add --batch: newusers' lines, all added in one rewrite or none.
TEST_F(CommandTableTest, AddBatch) {
  // The id for the second batch line without a uid. 'zed' takes `free_`, so 'wu' gets the next
  // free one after it: with 1879048192 for zed, wu has 1879048193 unless the system uses that
  // number. Ids given earlier in the same batch have to count as taken.
  const std::string next = std::to_string(first_free_uid(std::stoll(free_) + 1, {}));
  run({
      {{"add", "--batch", "--des"},
       "zed:zed-pw\nyan:yan-pw:3100::Yan Y:" + home_ + ":/bin/sh\n\nxia:xia-pw:3101:3100::\n" +
           "wu:wu-pw:::::\n",
       0,
       {"added 'zed' (uid " + free_ + ", gid " + free_ + ") to " + path_,
        "added 'yan' (uid 3100, gid 3100)", "added 'xia' (uid 3101, gid 3100)",
        "added 'wu' (uid " + next + ", gid " + next + ")",
        "line 1: the home directory /home/zed does not exist"},
       {"zed:*:" + free_ + ":" + free_ + "::/home/zed:/bin/sh",
        "yan:*:3100:3100:Yan Y:" + home_ + ":/bin/sh", "xia:*:3101:3100::/home/xia:/bin/sh",
        "wu:*:" + next + ":" + next + "::/home/wu:/bin/sh",
        "alice:*:2001:2001:Alice:" + home_ + ":/bin/sh"},
       "yan",
       "yan-pw"},
      // Every bad line is named; nothing changes.
      {{"add", "--batch"},
       "ok:pw\nALICE:pw\nnocolon\nbad name:pw\nu:pw:abc\nr:pw:0\nsame:pw:3200\n"
       "other:pw:3200\nSAME:pw\nx:pw:1:2:3:4:5:6\n:pw\nlong:" +
           std::string(64, 'p') + "\nhome:pw::::rel/home\nuid1:pw:1\nempty:\n",
       9,
       {"line 2: 'ALICE' already exists in " + path_ + " as 'alice'",
        "line 3: not 'name:password:uid:gid:full name:home:shell'",
        "line 4: a name cannot hold blanks", "line 5: uid 'abc' is not a number",
        "line 6: uid 0 runs the account's shell as root",
        "line 8: uid 3200 is in use by 'same' (line 7 of standard input)",
        "line 9: 'SAME' already exists on line 7 of standard input as 'same'",
        "line 10: not 'name:password", "line 11: not 'name:password",
        "line 12: the password is longer than 63", "line 14: uid 1 belongs to the system user",
        "line 15: an empty password", "nothing changed"}},
      {{"add", "--batch", "--create-home"},
       "rel:pw::::relative/home\n",
       3,
       {"line 1: --create-home needs a home that is an absolute path"}},
      {{"add", "--batch"}, "", 0, {"no accounts on standard input; " + path_ + " is unchanged"}},
      {{"add", "--batch", "--uid", "5"}, "", 2, {"add --batch takes the fields"}},
      {{"add", "zed", "--batch"}, "", 2, {"unexpected argument 'zed'"}},
  });
}

// Other fields: 3.
TEST_F(CommandTableTest, OtherFields) {
  // A line feed in the full name would end the record and start another, here a 'root' with no
  // password; a colon would shift the fields after it. In the last row the colon of "C:" is stored
  // as ';', since ':' separates fields. That is also why a shell that holds a ';' is refused: it
  // would read back as ':'.
  run({
      {{"add", "zed", "--stdin", "-c", "Z\nroot::0:0:::/:/bin/sh"},
       "pw\n",
       3,
       {"the full name cannot hold control"}},
      {{"add", "zed", "--stdin", "--fullname", "Z::/:/bin/sh"},
       "pw\n",
       3,
       {"the full name cannot hold ':'"}},
      {{"add", "zed", "--stdin", "--home", "/h\r"}, "pw\n", 3, {"the home cannot hold control"}},
      {{"add", "zed", "--stdin", "-s", "a;b"}, "pw\n", 3, {"the shell cannot hold ';'"}},
      {{"add", "zed", "--stdin", "-s", ""}, "pw\n", 3, {"an empty shell keeps the account from"}},
      {{"mod", "alice", "-d", ""}, "", 3, {"an empty home keeps the account from"}},
      {{"add", "zed", "--stdin", "--fullname", std::string(200, 'n')}, "pw\n", 3, {"would have"}},
      {{"add", "zed", "--stdin", "-c", "Zed", "-d", "C:\\home\\zed", "-s", "C:\\os2\\cmd.exe /k"},
       "zed-pw\n",
       0,
       {},
       {"zed:*:" + free_ + ":" + free_ + ":Zed:C;\\home\\zed:C;\\os2\\cmd.exe /k"}},
  });
}

// Passwords: 3.
TEST_F(CommandTableTest, Passwords) {
  // The NUL case passes the length 4, as the string would otherwise end at the NUL and the tool
  // would never see it. In the 63-character case the CR of the line end is not counted, or the
  // password would be one too long. With --des the ninth character is dropped, so "12345678" logs
  // in to an account made with "123456789". A new password for carol stays behind the '!' of the
  // lock.
  run({
      {{"add", "zed", "--stdin"}, "\n", 3, {"an empty password is refused"}},
      {{"add", "zed", "--stdin"}, "", 3, {"no password on standard input"}},
      {{"add", "zed", "--stdin"}, std::string(64, 'p') + "\n", 3, {"longer than 63 characters"}},
      {{"add", "zed", "--stdin"}, "p\x01q\n", 3, {"control characters"}},
      {{"add", "zed", "--stdin"}, std::string("p\0q\n", 4), 3, {"control characters"}},
      {{"add", "zed", "--stdin"}, "one\ntwo\n", 3, {"more than the one line"}},
      {{"add", "zed", "--stdin"}, "one\n\n", 3, {"more than the one line"}},
      {{"add", "zed", "--stdin", "-u", "3000"},
       std::string(63, 'p') + "\r\n",
       0,
       {},
       {"zed:*:3000:3000::/home/zed:/bin/sh"},
       "zed",
       std::string(63, 'p')},
      {{"add", "zed", "--stdin", "-u", "3000", "--des"},
       "123456789\n",
       0,
       {"warning: the DES hash keeps only the first 8 characters"},
       {"zed:*:3000:3000::/home/zed:/bin/sh"},
       "zed",
       "12345678"},
      {{"passwd", "ALICE", "--stdin"},
       "new-pw\n",
       0,
       {"changed the password of 'alice'"},
       {"alice:*:2001:2001:Alice:" + home_ + ":/bin/sh"},
       "alice",
       "new-pw"},
      {{"passwd", "carol", "--stdin"},
       "new-pw\n",
       0,
       {"(the account stays locked)"},
       {"carol:!*:2003:2003:Carol:" + home_ + ":/bin/sh"}},
      {{"passwd", "alice", "--stdin"}, "\n", 3, {"an empty password is refused"}},
  });
}

// Passwd --batch: all or nothing.
TEST_F(CommandTableTest, PasswdBatch) {
  // Only the first colon separates, so "BOB:bob:new" sets the password "bob:new". The name finds
  // 'Bob', the first match, and typing "bob" at the login reaches the same line. In the second
  // batch alice's line is good but is not applied, because others are bad; the status 6 is that of
  // the first bad line, the unknown 'nobody'.
  run({
      {{"passwd", "--batch"},
       "alice:alice-new\nBOB:bob:new\n\ncarol:carol-new\n",
       0,
       {"changed 3 passwords in " + path_},
       {"alice:*:2001:2001:Alice:" + home_ + ":/bin/sh",
        "carol:!*:2003:2003:Carol:" + home_ + ":/bin/sh"},
       "bob",  // the name the login finds for 'BOB' is 'Bob'
       "bob:new"},
      {{"passwd", "--batch", "--des"},
       "alice:a-new\nnobody:x\nnocolon\n:pw\nBob:\nBob:" + std::string(64, 'p') +
           "\nhexuid:h-new\n",
       6,
       {"line 2: no account 'nobody'", "line 3: not 'name:password'", "line 4: not 'name:password'",
        "line 5: an empty password", "line 6: the password is longer",
        "line 7: 'hexuid' has the uid field", "nothing changed"}},
      {{"passwd", "--batch"}, "", 0, {"no passwords on standard input"}},
  });
}

// No such account: 6.
TEST_F(CommandTableTest, NoSuchAccount) {
  // The rules for new names do not apply to a lookup: 64 letters, too long for add, give 6 here
  // like any other name that is not found, and not 3.
  run({
      {{"passwd", "nobody", "--stdin"}, "pw\n", 6, {"no account 'nobody' in " + path_}},
      {{"mod", "nobody", "-c", "N"}, "", 6, {"no account 'nobody'"}},
      {{"lock", "nobody"}, "", 6, {"no account 'nobody'"}},
      {{"unlock", "nobody"}, "", 6, {"no account 'nobody'"}},
      {{"del", "nobody"}, "", 6, {"no account 'nobody'"}},
      {{"verify", "nobody", "--stdin"}, "pw\n", 6, {"no account 'nobody'"}},
      {{"verify", std::string(64, 'a'), "--stdin"}, "pw\n", 6, {"no account"}},
  });
}

// Lock, unlock, del.
TEST_F(CommandTableTest, LockUnlockAndDel) {
  // A lock puts '!' in front of the hash and keeps the hash, so carol's old password works again
  // after unlock; the login proves that, as the pattern "*" would also accept a hash that is still
  // locked. Locking twice is a success that writes nothing. Deleting 'Bob' uncovers the later
  // 'bob', who now answers to every spelling of the name.
  run({
      {{"lock", "alice"},
       "",
       0,
       {"locked 'alice'"},
       {"alice:!*:2001:2001:Alice:" + home_ + ":/bin/sh"}},
      {{"lock", "carol"}, "", 0, {"'carol' is locked already; nothing changed"}},
      {{"unlock", "alice"}, "", 0, {"'alice' is not locked already; nothing changed"}},
      {{"unlock", "carol"},
       "",
       0,
       {"unlocked 'carol'"},
       {"carol:*:2003:2003:Carol:" + home_ + ":/bin/sh"},
       "carol",
       "carol-pw"},
      {{"del", "BOB"},
       "",
       0,
       {"removed 'Bob'", "note: the account 'bob' (uid 2008) now answers to the name 'BOB'"},
       {"-Bob", "bob:*:2008:2008:bob:" + home_ + ":/bin/sh"}},
  });
}

// An account whose id field the login refuses is never rewritten with a made-up id.
TEST_F(CommandTableTest, AccountsWhoseIdsTheLoginRefuses) {
  // Changing a comment or a password would write the line again with an id that cannot be read, so
  // these stop with 1. Only naming the bad id repairs it: hexuid with uid 3001 keeps its hash and
  // can log in. del needs no id and works on such a line.
  run({
      {{"lock", "hexuid"},
       "",
       1,
       {"'hexuid' has the uid field '0x0BB9', which is not a plain decimal number",
        "mod hexuid --uid N"}},
      {{"passwd", "eve", "--stdin"}, "pw\n", 1, {"'eve' has the gid field 'abc'"}},
      {{"mod", "eve", "-c", "E"}, "", 1, {"the gid field 'abc'"}},
      {{"mod", "hexuid", "-u", "3001"},
       "",
       0,
       {},
       {"hexuid:*:3001:2005:Hex:" + home_ + ":/bin/sh"},
       "hexuid",
       "hex-pw"},
      {{"del", "eve"}, "", 0, {"removed 'eve'"}, {"-eve"}},
  });
}

// Verify: 0 when the login would let the account in, 1 when not.
TEST_F(CommandTableTest, Verify) {
  // "alice-pw" is exactly 8 characters long, so the 60 that follow do not count in her traditional
  // hash. The hash of 'long' counts every character, but only 63 are read: 70 times 'p' is right
  // and 62 times is wrong. Over-long input is cut here as the login cuts it, whereas add and
  // passwd refuse it.
  run({
      {{"verify", "ALICE", "--stdin"}, "alice-pw\n", 0, {"the password is right for 'alice'"}},
      {{"verify", "alice", "--stdin"}, "bob-pw\n", 1, {"the password is wrong for 'alice'"}},
      // The traditional hash counts 8 characters; the login reads 63.
      {{"verify", "alice", "--stdin"}, "alice-pw" + std::string(60, 'x') + "\n", 0, {"right"}},
      {{"verify", "long", "--stdin"}, std::string(63, 'p') + "\n", 0, {"right"}},
      {{"verify", "long", "--stdin"}, std::string(70, 'p') + "\n", 0, {"right"}},
      {{"verify", "long", "--stdin"}, std::string(62, 'p') + "\n", 1, {"wrong"}},
      {{"verify", "carol", "--stdin"}, "carol-pw\n", 1, {"'carol' is locked"}},
      {{"verify", "dave", "--stdin"}, "anything\n", 0, {"it has none: the login takes any"}},
      {{"verify", "nosh", "--stdin"},
       "nosh-pw\n",
       1,
       {"the login refuses 'nosh': it has no shell"}},
      {{"verify", "hexuid", "--stdin"}, "hex-pw\n", 1, {"not a plain decimal number"}},
      {{"verify", "alice", "--stdin"}, "alice-pw\nmore\n", 3, {"more than the one line"}},
  });
}

// List and check.
TEST_F(CommandTableTest, ListAndCheck) {
  run({
      {{"list"},
       "",
       0,
       {"NAME    UID     GID   FULL NAME  HOME", "alice   2001    2001  Alice      " + home_,
        "carol   2003    2003  Carol      " + home_ + "  /bin/sh  locked descrypt",
        "dave    2004    2004  Dave       " + home_ + "  /bin/sh  none",
        "hexuid  0x0BB9  2005  Hex"}},
      {{"check"},
       "",
       1,
       {path_ + ":5: 'dave' has an empty password field",
        path_ + ":6: 'hexuid' has the uid field '0x0BB9'",
        path_ + ":7: 'eve' has the gid field 'abc'", path_ + ":8: 'nosh' has no shell",
        path_ + ":9: 'bob' differs from 'Bob' on line 3", path_ + ": 5 problems found"}},
  });
}

TEST_F(TelnetPasswdTest, AddThenLogInChangePasswordLockAndDelete) {
  // Only the uid is given, so the line checked below must show 4000 as the gid too.
  add("bob", "first secret", {"--fullname", "Bob Smith", "--uid", "4000"});
  EXPECT_TRUE(logs_in("bob", "first secret"));
  EXPECT_TRUE(logs_in("BOB", "first secret"));
  EXPECT_FALSE(logs_in("bob", "wrong"));
  // Kept for two purposes: to see what was stored, and to compare with the backup after the next
  // change. The stored field starts with '$', the form of a modern hash, and the password itself
  // appears nowhere.
  std::string file = dir_.read("passwd");
  EXPECT_EQ(file.find("first secret"), std::string::npos);
  EXPECT_TRUE(file.starts_with("bob:$")) << file;
  EXPECT_TRUE(file.ends_with(":4000:4000:Bob Smith:/home/bob:/bin/sh\r\n")) << file;

  RunResult r = tool({"passwd", "Bob", "--stdin"}, "second\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(logs_in("bob", "first secret"));
  EXPECT_TRUE(logs_in("bob", "second"));
  // The backup holds the bytes from just before the last rewrite, not an older state.
  EXPECT_EQ(dir_.read("passwd.bak"), file);

  ASSERT_EQ(tool({"lock", "bob"}).status, 0);
  EXPECT_FALSE(logs_in("bob", "second"));
  // Sets a password while the account is locked. It must not let the user in yet, but it has to
  // work as soon as the lock is gone, so the new hash is stored behind the lock mark.
  ASSERT_EQ(tool({"passwd", "bob", "--stdin"}, "third\n").status, 0);
  EXPECT_FALSE(logs_in("bob", "third")) << "a new password keeps the lock";
  ASSERT_EQ(tool({"unlock", "bob"}).status, 0);
  EXPECT_TRUE(logs_in("bob", "third"));

  r = tool({"del", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(logs_in("bob", "third"));
  // Removing the last account leaves an empty file, not a missing one.
  EXPECT_EQ(dir_.read("passwd"), "");
}

TEST_F(TelnetPasswdTest, DesHashesAndFieldOptions) {
  // Ids that may be the system's: -o.
  add("alice", "pw",
      {"--des", "--uid", "42", "--gid", "7", "-o", "--home", "C:\\home\\alice", "--shell",
       "C:\\os2\\cmd.exe /k"});
  std::string file = dir_.read("passwd");
  // The hash is cut from a fixed place: "alice:" takes 6 characters and a traditional hash 13, so
  // the file must be longer than 19 for the substr to find all of it.
  ASSERT_GT(file.size(), 20u);
  std::string hash = file.substr(6, 13);
  // The first two characters of a traditional hash are its salt. Hashing "pw" again with that salt
  // has to give the same text, which checks the stored hash without knowing the random salt
  // beforehand.
  EXPECT_EQ(hash, des_hash("pw", hash.substr(0, 2).c_str()));
  EXPECT_EQ(file, "alice:" + hash + ":42:7::C;\\home\\alice:C;\\os2\\cmd.exe /k\r\n");
  EXPECT_TRUE(logs_in("alice", "pw"));

  add("bob", "pw", {"-u", "1500"});
  ASSERT_EQ(tool({"mod", "bob", "--shell", "/bin/bash", "--fullname", "B"}).status, 0);
  RunResult r = tool({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The stored "C;" is shown as "C:" again, and the hash column names the kind of hash only.
  // Comparing the whole text also fixes the column widths and the empty full name of alice.
  EXPECT_EQ(r.out,
            "NAME   UID   GID   FULL NAME  HOME           SHELL              HASH\n"
            "alice  42    7                C:\\home\\alice  C:\\os2\\cmd.exe /k  descrypt\n"
            "bob    1500  1500  B          /home/bob      /bin/bash          yescrypt\n");
  EXPECT_EQ(r.out.find(hash), std::string::npos);
}

TEST_F(TelnetPasswdTest, AnAccountWithUidMinusOneIsNotDeletedByAChange) {
  // The hash helper gives the same hash for the same password each time, so the lines before and
  // after a change can be compared in full.
  const std::string before = "bob:" + des_hash("pw") + ":-1:1:B:/b:/bin/sh\r\n";
  dir_.write("passwd", before);
  RunResult r = tool({"lock", "bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the uid field '-1'"), std::string::npos) << r.err;
  EXPECT_EQ(dir_.read("passwd"), before);
  // Giving a uid replaces the field that blocked the change; hash, gid and the other fields must
  // come through untouched.
  ASSERT_EQ(tool({"mod", "bob", "--uid", "9", "-o"}).status, 0);  // 9 may be the system's
  EXPECT_EQ(dir_.read("passwd"), "bob:" + des_hash("pw") + ":9:1:B:/b:/bin/sh\r\n");
}

TEST_F(TelnetPasswdTest, SaysWhatIsWrongWithTheFile) {
  add("bob", "pw");
  const std::string before = dir_.read("passwd");
  // A directory in the place of the backup makes the rewrite fail after the new copy has been
  // written. The account file must then still be the old one, with the new text kept beside it.
  ASSERT_EQ(mkdir(dir_.file("passwd.bak").c_str(), 0700), 0);  // cannot be removed
  RunResult r = tool({"lock", "bob"});
  EXPECT_EQ(r.status, 10);
  EXPECT_NE(r.err.find(dir_.file("passwd") + " is unchanged and the new copy is kept as " +
                       dir_.file("passwd.new")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(dir_.read("passwd"), before);

  // A missing file has no accounts; a missing directory is a mistake.
  TempDir empty;
  // The runs from here on name the directory by the variable ETC and not by the option, so this
  // way in is covered too. For list a missing file means no accounts and no output, not even a
  // heading; check has been asked about the file itself and fails with 10.
  r = run_program(TELNET_PASSWD, {"ETC=" + empty.path()}, "", {"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = run_program(TELNET_PASSWD, {"ETC=" + empty.path()}, "", {"check"});
  EXPECT_EQ(r.status, 10);
  EXPECT_NE(r.err.find("cannot read " + empty.file("passwd") + ": No such file"), std::string::npos)
      << r.err;
  // One command that reads and one that writes: both must notice that the directory is missing,
  // and not take it for an empty account file.
  for (const char* command : {"list", "lock"}) {
    r = run_program(TELNET_PASSWD, {"ETC=" + dir_.file("none")}, "",
                    std::string(command) == "list" ? std::vector<std::string>{"list"}
                                                   : std::vector<std::string>{"lock", "bob"});
    EXPECT_EQ(r.status, 10) << command;
    EXPECT_NE(r.err.find("the directory " + dir_.file("none") + " does not exist"),
              std::string::npos)
        << r.err;
  }

  // The account file is a directory.
  ASSERT_EQ(mkdir(empty.file("passwd").c_str(), 0700), 0);
  // All four commands get the same input line, though only add asks for a password. The directory
  // has to be recognised by each of them and reported in the same words.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"list"}, {"check"}, {"lock", "bob"}, {"add", "bob", "--stdin"}}) {
    r = run_program(TELNET_PASSWD, {"ETC=" + empty.path()}, "pw\n", args);
    EXPECT_EQ(r.status, 10) << args[0];
    EXPECT_NE(r.err.find(empty.file("passwd") + " is a directory, not an account file"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(TelnetPasswdTest, CheckWarnsOfWhatTheLoginCanUseWithoutFailing) {
  const std::string good = des_hash("pw");
  const std::string path = dir_.file("passwd");
  // Three warnings are planted: uid 0 in the first line, a missing home and a missing shell in the
  // second. The shell has the argument "-l", which the message leaves out.
  std::string content = "root:" + good + ":0:0:R:/:/bin/sh\r\n" + "alice:" + good +
                        ":1001:1001:A:/no/such/home:/no/such/shell -l\r\n";
  dir_.write("passwd", content);
  chmod(path.c_str(), 0600);
  RunResult r = tool({"check"});
  // Warnings alone keep the status at 0. The account without a password added below is a problem,
  // which turns it to 1 while the count of warnings stays at 3.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, path + ":1: warning: 'root' has uid 0: its shell runs as root\n" + path +
                       ":2: warning: 'alice': the home directory /no/such/home does not exist\n" +
                       path + ":2: warning: 'alice': the shell /no/such/shell does not exist\n" +
                       path + ": 2 accounts, no problems found (3 warnings)\n");
  dir_.write("passwd", content + "bob::1002:1002:B:/:/bin/sh\r\n");
  r = tool({"check"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(path + ": 1 problem found (3 warnings)\n"), std::string::npos) << r.out;
}

// Hashes of differing cost make every failed login take two of the dearest:
// each cheaper one is told of; equal ones, locked or not, are not.
TEST_F(TelnetPasswdTest, CheckWarnsOfMixedHashCosts) {
  const std::string des = des_hash("pw");
  // Only the form of a SHA-512 hash, with 86 characters after the salt. No password belongs to it
  // and none is needed, as check judges the cost by the kind of hash.
  const std::string sha = "$6$saltsalt$" + std::string(86, 'x');
  const std::string path = dir_.file("passwd");
  dir_.write("passwd", "a:" + sha + ":1001:1001::/:/bin/sh\r\nb:!" + sha +
                           ":1002:1002::/:/bin/sh\r\nc:" + des + ":1003:1003::/:/bin/sh\r\n");
  chmod(path.c_str(), 0600);
  RunResult r = tool({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(path + ":3: warning: 'c': a cheaper hash than line 1's: mixed costs make "
                              "every failed login take two of the dearest\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(1 warning)"), std::string::npos) << r.out;
  dir_.write("passwd",
             "a:" + des + ":1001:1001::/:/bin/sh\r\nb:!" + des + ":1002:1002::/:/bin/sh\r\n");
  r = tool({"check"});
  EXPECT_EQ(r.out.find("cheaper hash"), std::string::npos) << r.out;
}

// A line too long for the login to read whole is no account: the tool
// neither changes it nor says it did.
TEST_F(TelnetPasswdTest, RefusesToActOnAnOverlongLine) {
  const std::string good = des_hash("pw");
  // The part before "evil" is exactly 255 characters long: "carol:*:1004:1004:" has 18 and the
  // filler 237. A reader that took such a line in pieces of 255 would see the next piece as an
  // account 'evil' with uid 0 and no password.
  const std::string overlong =
      "carol:*:1004:1004:" + std::string(237, 'x') + "evil::0:0::/:/bin/sh";
  const std::string content = "alice:" + good + ":2001:2001::/:/bin/sh\r\n" + overlong + "\r\n";
  const std::string path = dir_.file("passwd");
  // For 'carol', whose name does begin a line: the account is found but cannot be used, which is
  // status 1. The text for 'evil' below goes with 6, no such account.
  const std::string why = "line 2 of " + path +
                          ", the line of 'carol', is over 255 characters: "
                          "the login takes no account from it";
  const std::string inside = "no account 'evil' in " + path +
                             ": the name stands only inside line 2, which is over 255 characters "
                             "and no account for the login";
  struct Want {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"lock", "evil"}, 6, inside},
      {{"unlock", "evil"}, 6, inside},
      {{"del", "evil"}, 6, inside},
      {{"mod", "evil", "-s", "/bin/bash"}, 6, inside},
      {{"passwd", "evil", "--stdin"}, 6, inside},
      {{"passwd", "--batch"}, 6, "line 1: " + inside},
      {{"verify", "evil", "--stdin"}, 6, inside},
      {{"lock", "carol"}, 1, why},
      {{"del", "CAROL"}, 1, why},
      {{"mod", "carol", "-u", "2002"}, 1, why},
      {{"passwd", "carol", "--stdin"}, 1, why},
      {{"verify", "carol", "--stdin"}, 1, why},
      {{"add", "carol", "--stdin"}, 1, why},
  };
  for (const Want& c : cases) {
    // Reads the second argument without a check, so every row needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    dir_.write("passwd", content);
    // The batch form expects "name:password" lines, the others a password alone. The commands that
    // do not read standard input get the line as well.
    RunResult r = tool(c.args, c.args[1] == "--batch" ? "evil:pw\n" : "pw\n");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Empty output matters as much as the error: the tool must not report a change that it did not
    // make.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir_.read("passwd"), content);
  }
  // The account in a sound line is changed as ever.
  EXPECT_EQ(tool({"lock", "alice"}).status, 0);
}

// Check finds what keeps logins from working and what exposes the file; it
// treats every marker that no password matches alike.
TEST_F(TelnetPasswdTest, CheckFindsWhatBreaksLogins) {
  const std::string good = des_hash("pw");
  const std::string path = dir_.file("passwd");
  const std::string tail = "::" + dir_.path() + ":/bin/sh";
  struct Want {
    // The byte-order mark below stands in a literal of its own. Written together with the name,
    // the last escape would also swallow the 'a' of "alice", which is a hexadecimal digit.
    std::string content;
    // Set after the content is written, because check looks at the permissions as well. 0644 lets
    // others read the hashes and 0620 lets the group write; in the rows with 0600 only the content
    // can be at fault.
    mode_t mode;
    int status;
    // The first row has no line feed at all, so the whole file counts as one line and gives one
    // problem, however many CRs it holds.
    std::vector<std::string> lines;  // each in the output
  } cases[] = {
      {"alice:*:2001:2001::/:/bin/sh\rbob:" + good + ":2002:2002" + tail + "\r",
       0600,
       1,
       {path + ":1: holds a CR that is not part of a CR LF line end", path + ": 1 problem found"}},
      {"\xEF\xBB\xBF"
       "alice:" +
           good + ":2001:2001" + tail + "\n",
       0600,
       1,
       {path + ":1: the file starts with a UTF-8 byte-order mark"}},
      {":" + good + ":2001:2001" + tail + "\n",
       0600,
       1,
       {path + ":1: an empty name: the login takes no account from this line"}},
      {"alice:" + good + ":2001:2001" + tail + "\n",
       0644,
       1,
       {path + ": readable by others than its owner: the password hashes are exposed",
        path + ": 1 problem found"}},
      {"alice:" + good + ":2001:2001" + tail + "\n",
       0620,
       1,
       {path + ": writable by others than its owner: they can change any account"}},
      {"a:*:2001:2001" + tail + "\nb:!:2002:2002" + tail + "\nc:*LK*:2003:2003" + tail +
           "\nd:!!:2004:2004" + tail + "\ne:x:2005:2005" + tail + "\n",
       0600,
       0,
       {path + ": 5 accounts, no problems found\n"}},
  };
  for (const Want& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 12));
    dir_.write("passwd", c.content);
    chmod(path.c_str(), c.mode);
    RunResult r = tool({"check"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n--\n" << r.out;
    }
  }
  // Lists the file that the last case left behind, so the row with the five markers has to stay
  // last. "!!" is a lock in front of a marker and shows as "locked disabled"; "*LK*" is only
  // "disabled".
  RunResult r = tool({"list"});
  EXPECT_NE(
      r.out.find("d     2004  2004             " + dir_.path() + "  /bin/sh  locked disabled\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("c     2003  2003             " + dir_.path() + "  /bin/sh  disabled\n"),
            std::string::npos)
      << r.out;

  // Returns and does not skip, so that the checks made so far still count as a passed test for an
  // ordinary user.
  if (geteuid() != 0) return;  // only root's check asks for root's file
  chmod(path.c_str(), 0600);
  // A gid of -1 tells chown to leave the group as it is, so the owner is the only thing that
  // changes.
  ASSERT_EQ(chown(path.c_str(), 1, static_cast<gid_t>(-1)), 0);
  r = tool({"check"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(path + ": owned by uid 1, not root: that user can change any account"),
            std::string::npos)
      << r.out;
}

// Ids that the system gives other users and groups: add never hands them
// out, warns when told to, and check reports them.
TEST_F(TelnetPasswdTest, IdsTheSystemGivesOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "the system's users are the test's own as root only";
  // Three neighbouring ids from the start of the default range. The records below use the first as
  // a uid and the second as a gid, so only the third is free in both roles and has to be the
  // default for 'dave'.
  const std::string first = std::to_string(kFirstDefaultId);
  const std::string second = std::to_string(kFirstDefaultId + 1);
  const std::string third = std::to_string(kFirstDefaultId + 2);
  PrivateRecords system;
  system.system_users(
      "root:x:0:0:root:/root:/bin/sh\n"
      "trialsys:x:" +
          first +
          ":100::/home/trialsys:/bin/sh\n"
          "opsbot:x:1005:1005::/home/opsbot:/bin/sh\n",
      "root:x:0:\nusers:x:100:\nopsadm:x:1005:alice\ngroupies:x:" + second + ":\n");
  // The first id free as a user and as a group.
  RunResult r = tool({"add", "dave", "--stdin", "-d", "/"}, "pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("added 'dave' (uid " + third + ", gid " + third + ")"), std::string::npos)
      << r.out;
  // The home "/" exists and the ids belong to nobody else, so nothing may be said on standard
  // error.
  EXPECT_EQ(r.err, "");
  // A gid given, or following a given uid, that is another's group: only
  // with --non-unique, and then with a warning.
  struct Want {
    // These cases share one file and are not reset between rows, so their order counts: 'erin' is
    // first refused and then added, and dave's gid is first refused and then changed. 'fay' is
    // refused both times and never gets into the file.
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"add", "erin", "--gid", "1005"},
       4,
       "gid 1005 is the system group 'opsadm': 'erin' would log in with that group's rights; "
       "give --non-unique to mean it"},
      {{"add", "erin", "--gid", "1005", "-o"},
       0,
       "warning: gid 1005 is the system group 'opsadm': 'erin' logs in with that group's rights"},
      {{"add", "fay", "--uid", second},
       4,
       "gid " + second +
           " (the uid's number, as no --gid is given) is the system group 'groupies': 'fay' would "
           "log in with that group's rights; give --gid, or --non-unique to mean it"},
      {{"add", "fay", "--uid", first},
       4,
       "uid " + first + " belongs to the system user 'trialsys'"},
      {{"mod", "dave", "--gid", "100"}, 4, "gid 100 is the system group 'users'"},
      {{"mod", "dave", "--gid", "100", "--non-unique"}, 0, "warning: gid 100 is the system group"},
      // A system user's name in other letters.
      {{"add", "OpsBot"}, 9, "'OpsBot' is the system user 'opsbot' in other letters"},
  };
  for (const Want& c : cases) {
    // Completes the row: only add reads a password, and "-d /" gives a home that exists, for add
    // and mod alike.
    std::vector<std::string> args = c.args;
    SCOPED_TRACE(testing::PrintToString(args));
    if (c.args[0] == "add") args.push_back("--stdin");
    args.insert(args.end(), {"-d", "/"});
    r = tool(args, c.args[0] == "add" ? "pw\n" : "");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The system user's own ids: no warning.
  r = tool({"add", "opsbot", "--stdin", "-d", "/"}, "pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The system user's group is the account's own only while the account
  // is that user: another uid makes it another's.
  r = tool({"mod", "opsbot", "--uid", "5000"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("gid 1005 is the system group 'opsadm'"), std::string::npos) << r.err;

  // check: a uid or gid that the system gives another name is a problem.
  const std::string path = dir_.file("passwd");
  const std::string tail = "/:/bin/sh\n";
  dir_.write("passwd", "trialguy:*:" + first + ":" + third + "::" + tail +  //
                           "trialsys:*:" + first + ":100::" + tail +        // that user
                           "ops:*:" + third + ":1005::" + tail);
  chmod(path.c_str(), 0600);
  r = tool({"check"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, path + ":1: 'trialguy' has uid " + first +
                       ", which this system gives the user 'trialsys': its sessions run as that "
                       "user\n" +
                       path + ":2: warning: 'trialsys' has uid " + first +
                       " as 'trialguy' on line 1 does: both log in as the same user\n" + path +
                       ":3: 'ops' has gid 1005, which this system gives the group 'opsadm': its "
                       "sessions run with that group's rights\n" +
                       path + ": 2 problems found (1 warning)\n");
  // A system user's name in other letters: the login takes one for the other.
  dir_.write("passwd", "OpsBot:*:" + third + ":" + third + "::" + tail);
  r = tool({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(path + ":1: warning: 'OpsBot' is the system user 'opsbot' in other "
                              "letters: typing 'opsbot' at the login logs in to this account\n"),
            std::string::npos)
      << r.out;
}

// Without --etc or ETC the tool works on the package's configuration
// directory, as useradd works on /etc/passwd.
TEST_F(TelnetPasswdTest, WorksOnThePackagesDirectoryByDefault) {
  if (geteuid() != 0) GTEST_SKIP() << "the machine's /etc is replaced in a namespace as root only";
  // The expected texts name /etc/telnet-login, so they hold only for a build with this directory.
  if (std::string(TELNET_LOGIN_ETC_DIR) != "/etc/telnet-login") GTEST_SKIP() << "another default";
  PrivateRecords system;
  system.etc_file("telnet-login/passwd", "alice:" + des_hash("pw") + ":2001:2001::/:/bin/sh\r\n");
  // Has no ETC, and the runs below do not go through tool(), which would add --etc. Only so does
  // the default directory come into play.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  RunResult r = run_program(TELNET_PASSWD, env, "", {"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("alice  2001"), std::string::npos) << r.out;
  r = run_program(TELNET_PASSWD, env, "pw\n", {"add", "bob", "--stdin", "-u", "2002", "-d", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("added 'bob' (uid 2002, gid 2002) to /etc/telnet-login/passwd"),
            std::string::npos)
      << r.out;
  EXPECT_NE(system.etc_file("telnet-login/passwd").find("\nbob:"), std::string::npos);
  // ETC, when set, names the directory.
  r = run_program(TELNET_PASSWD, {"PATH=/usr/bin:/bin", "ETC=" + dir_.path()}, "", {"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The test's own directory has no account file yet. Empty output proves that ETC was followed,
  // since the default directory does hold accounts by now.
  EXPECT_EQ(r.out, "");
  r = run_program(TELNET_PASSWD, env, "", {"--help"});
  EXPECT_NE(r.out.find("else $ETC, else /etc/telnet-login"), std::string::npos) << r.out;
}

TEST_F(TelnetPasswdTest, WaitsForAnotherChangeThenGivesUp) {
  // Also creates the lock file: the open below does not ask for creation and succeeds only because
  // this change has left the file in place.
  add("bob", "pw");
  const std::string before = dir_.read("passwd");
  int fd = open(dir_.file("passwd.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to this one opening of the file, so the tool, which opens it anew, is
  // held off as by any other process. Closing the descriptor afterwards releases it.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  RunResult r = tool({"lock", "bob"});
  close(fd);
  EXPECT_EQ(r.status, 10);
  EXPECT_NE(r.err.find("is being changed by another process; try again (nothing changed)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(dir_.read("passwd"), before);
}

TEST_F(TelnetPasswdTest, AsksForThePasswordTwiceWithoutEcho) {
  {
    PtySession s(script("add bob -u 4000"), {"PATH=/usr/bin:/bin"});
    // Waits for the prompt before typing. Characters sent earlier could arrive while echo is still
    // on and would then appear in the output that is searched below.
    ASSERT_TRUE(s.expect("New password: "));
    // A CR is what the Enter key sends on a terminal.
    s.send("s3cret\r");
    ASSERT_TRUE(s.expect("Retype new password: "));
    s.send("s3cret\r");
    ASSERT_TRUE(s.expect("added 'bob'"));
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(s.output().find("s3cret"), std::string::npos) << s.output();
  }
  EXPECT_TRUE(logs_in("bob", "s3cret"));

  const std::string before = dir_.read("passwd");
  {
    PtySession s(script("passwd bob"), {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(s.expect("New password: "));
    s.send("one\r");
    ASSERT_TRUE(s.expect("Retype new password: "));
    s.send("two\r");
    ASSERT_TRUE(s.expect("do not match"));
    EXPECT_EQ(s.wait(), 3);
  }
  EXPECT_EQ(dir_.read("passwd"), before);
  {
    // A password longer than the login reads is refused, not cut.
    PtySession s(script("passwd bob"), {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(s.expect("New password: "));
    // Both entries are the same, so the length is the only reason left for a refusal.
    s.send(std::string(70, 'x') + "\r");
    ASSERT_TRUE(s.expect("Retype new password: "));
    s.send(std::string(70, 'x') + "\r");
    ASSERT_TRUE(s.expect("longer than 63 characters"));
    EXPECT_EQ(s.wait(), 3);
  }
  EXPECT_EQ(dir_.read("passwd"), before);
  {
    // verify asks once.
    PtySession s(script("verify BOB"), {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(s.expect("Password: "));
    s.send("s3cret\r");
    ASSERT_TRUE(s.expect("the password is right for 'bob'"));
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(s.output().find("s3cret"), std::string::npos) << s.output();
  }
}

TEST_F(TelnetPasswdTest, CtrlCAtThePromptGivesTheEchoBack) {
  PtySession s(script("add bob"), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(s.expect("New password: "));
  // The byte 3 is Ctrl-C, sent in the middle of an entry, when echo is off.
  s.send("abc\x03");
  // A program ended by a signal is reported as 128 plus its number; SIGINT is 2, so 130 is
  // expected.
  EXPECT_EQ(s.wait(), 128 + 2);
  termios t;
  // The settings are read through the master side, as the program on the other side has ended by
  // now. Echo and line mode must both be on again, or the user's shell would be left with
  // invisible typing.
  ASSERT_EQ(tcgetattr(s.master(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_FALSE(dir_.exists("passwd"));
}

TEST_F(TelnetPasswdTest, CreatesTheHomeFromTheSkeleton) {
  if (geteuid() != 0) GTEST_SKIP() << "the home belongs to the account: root only";
  // A skeleton of every kind of entry.
  const std::string skel = dir_.file("skel");
  ASSERT_EQ(mkdir(skel.c_str(), 0755), 0);
  dir_.write("skel/.profile", "PATH=/bin\n");
  chmod((skel + "/.profile").c_str(), 0640);
  ASSERT_EQ(mkdir((skel + "/bin").c_str(), 0750), 0);
  dir_.write("skel/bin/tool", "#!/bin/sh\n");
  chmod((skel + "/bin/tool").c_str(), 04755);  // a set-id bit is never copied
  ASSERT_EQ(symlink(".profile", (skel + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((skel + "/fifo").c_str(), 0600), 0);  // no place in a home

  const std::string home = dir_.file("homes/alice");
  RunResult r = tool({"add", "alice", "--stdin", "--des", "-u", "4321", "-g", "4322", "-d", home,
                      "--create-home", "--skel", skel},
                     "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("created the home directory " + home), std::string::npos) << r.out;
  struct Want {
    std::string path;
    // Type and permissions are kept apart, as the loop checks each against its own part of
    // st_mode.
    mode_t type;
    mode_t mode;
  } wants[] = {
      {dir_.file("homes"), S_IFDIR, 0755}, {home, S_IFDIR, 0700},
      {home + "/.profile", S_IFREG, 0640}, {home + "/bin", S_IFDIR, 0750},
      {home + "/bin/tool", S_IFREG, 0755}, {home + "/link", S_IFLNK, 0777},
  };
  // lstat looks at the symbolic link itself; stat would follow it to .profile. The permission mask
  // 07777 includes the set-id bits, so a copied 04755 would show up against the 0755 expected.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    struct stat st;
    ASSERT_EQ(lstat(w.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, w.type);
    EXPECT_EQ(st.st_mode & 07777, w.mode);
    // The directory above the home is made on the way and does not belong to the account, so no
    // owner is expected for it.
    if (w.path != dir_.file("homes")) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
  }
  EXPECT_EQ(dir_.read("homes/alice/.profile"), "PATH=/bin\n");
  EXPECT_FALSE(dir_.exists("homes/alice/fifo"));
  // readlink writes no ending NUL. The zeroed buffer, with one byte held back, provides it. The
  // link must keep its relative text and so point to the copy in the new home, not to the
  // skeleton.
  char target[64] = {};
  ASSERT_GT(readlink((home + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, ".profile");

  // A home that is there already is kept as it is.
  r = tool({"add", "bob", "--stdin", "--des", "-u", "4400", "-d", home, "-m"}, "pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: the home directory " + home + " exists already"),
            std::string::npos)
      << r.err;
  struct stat st;
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);

  // Without -k, the system's skeleton.
  r = tool({"add", "carol", "--stdin", "--des", "-u", "4500", "-d", dir_.file("carol"), "-m"},
           "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Whether the system has a skeleton differs between machines, so its content is checked only
  // where this file exists.
  if (access("/etc/skel/.profile", F_OK) == 0) {
    EXPECT_TRUE(dir_.exists("carol/.profile"));
  }

  // A home that cannot be made adds no account; nor does a failed rewrite
  // leave a home behind.
  const std::string before = dir_.read("passwd");
  dir_.write("file", "");
  // The parent "file" is a regular file, so no directory can be made under it, even by root.
  r = tool({"add", "dave", "--stdin", "--des", "-d", dir_.file("file/dave"), "-m"}, "pw\n");
  EXPECT_EQ(r.status, 12);
  EXPECT_NE(r.err.find("cannot create the home directory " + dir_.file("file/dave")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(dir_.read("passwd"), before);
  // A backup that cannot be replaced makes the rewrite fail.
  ASSERT_EQ(unlink(dir_.file("passwd.bak").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("passwd.bak").c_str(), 0700), 0);
  r = tool({"add", "dave", "--stdin", "--des", "-d", dir_.file("new/dave"), "-m"}, "pw\n");
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_FALSE(dir_.exists("new")) << "the directories made for the home are gone again";
  EXPECT_EQ(dir_.read("passwd"), before);

  // The backup is still blocked here. Status 3 and not 10 shows that the relative home is refused
  // before the tool gets as far as the rewrite.
  r = tool({"add", "dave", "--stdin", "-d", "relative/dave", "-m"}, "pw\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("needs a home that is an absolute path"), std::string::npos) << r.err;
  r = tool({"add", "dave", "--stdin", "-m", "-k", dir_.file("file")}, "pw\n");
  EXPECT_EQ(r.status, 12);
  EXPECT_NE(r.err.find("is not a directory"), std::string::npos) << r.err;

  // Only root can give a home to another user.
  if (access("/usr/bin/setpriv", X_OK) == 0) {
    // Runs the tool as an ordinary user without extra groups. The status is that of a home that
    // cannot be created, and the message names the missing right.
    r = run_program("/usr/bin/setpriv", {"PATH=/usr/bin:/bin"}, "pw\n",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", TELNET_PASSWD, "--etc",
                     dir_.path(), "add", "dave", "--stdin", "-m"});
    EXPECT_EQ(r.status, 12);
    EXPECT_NE(r.err.find("--create-home needs root"), std::string::npos) << r.err;
  }
  EXPECT_EQ(dir_.read("passwd"), before);
}

TEST_F(TelnetPasswdTest, AddBatchMakesEveryHomeOrNone) {
  if (geteuid() != 0) GTEST_SKIP() << "the homes belong to the accounts: root only";
  ASSERT_EQ(mkdir(dir_.file("skel").c_str(), 0755), 0);
  dir_.write("skel/.profile", "PATH=/bin\n");
  dir_.write("file", "");
  const std::string ann = dir_.file("homes/ann");
  // The second home cannot be made: neither account is added, and the
  // first one's home is gone again.
  RunResult r = tool({"add", "--batch", "--des", "-m", "-k", dir_.file("skel")},
                     "ann:pw:4601:::" + ann + "\nben:pw:4602:::" + dir_.file("file/ben") + "\n");
  EXPECT_EQ(r.status, 12) << r.err;
  EXPECT_NE(r.err.find("cannot create the home directory " + dir_.file("file/ben")),
            std::string::npos)
      << r.err;
  // Not only ann's home but also the directory above it, made for her, is gone. The account file
  // was never created.
  EXPECT_FALSE(dir_.exists("homes"));
  EXPECT_FALSE(dir_.exists("passwd"));
  r = tool({"add", "--batch", "--des", "-m", "-k", dir_.file("skel")},
           "ann:pw:4601:::" + ann + "\nben:pw:4602:::" + dir_.file("homes/ben") + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The first pair is typed in full so that the compiler can deduce the list's type; the second
  // follows from it. The owner is checked on the copied .profile, which shows that the contents
  // were handed over and not just the directory.
  for (const auto& [name, uid] : {std::pair<std::string, uid_t>{"ann", 4601}, {"ben", 4602}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(r.out.find("created the home directory " + dir_.file("homes/" + name)),
              std::string::npos)
        << r.out;
    struct stat st;
    ASSERT_EQ(stat(dir_.file("homes/" + name + "/.profile").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_TRUE(logs_in(name, "pw"));
  }
}
