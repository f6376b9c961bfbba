#include "admin/accounts.h"

#include <crypt.h>
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>

#include <string>
#include <vector>

#include "pwd/passwd.h"
#include "tests/support/harness.h"

namespace {

/// The first id from `from` on that, with the 40 after it, this system
/// gives neither a user nor a group.
int64_t first_free_system_ids(int64_t from) {
  for (int64_t id = from;; id++) {
    bool free = true;
    for (int64_t i = id; i < id + 41 && free; i++) {
      free =
          getpwuid(static_cast<uid_t>(i)) == nullptr && getgrgid(static_cast<gid_t>(i)) == nullptr;
    }
    if (free) return id;
  }
}

}  // namespace

TEST(HashMethodTest, NamesTheMethodOfAField) {
  struct Case {
    const char* field;
    const char* method;
    bool verifiable;
  } cases[] = {
      {"", "none", false},
      {"*", "disabled", false},
      {"x", "disabled", false},
      {"abJnggxhB/yWI", "descrypt", true},
      {"$y$j9T$t00u4JBiXDBewHANzjYG10$nNZTsz4Q0PgXAOW86lAWlt7AIk3s6YqhqpYa3c6sQF2", "yescrypt",
       true},
      {"$1$abc$Or2rbeUYTvt12aiVzMuS/.", "md5crypt", true},
      {"!abJnggxhB/yWI", "locked descrypt", false},
      {"!", "locked none", false},
      // Known prefix, but not a hash the library gives: never verifies.
      {"$6$salt$hash", "sha512crypt", false},
      {"$1$abc$short", "md5crypt", false},
      // Markers that no password matches, all alike.
      {"abcdef", "disabled", false},
      {"$zz$abc", "disabled", false},
      {"*LK*", "disabled", false},
      {"*LK*12345678x", "disabled", false},  // 13 characters, but not of the DES form
      {"!!", "locked disabled", false},
      {"!*LK*", "locked disabled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(hash_method(c.field), c.method);
    EXPECT_EQ(hash_verifiable(c.field), c.verifiable);
  }
}

TEST(MakeHashTest, HashesVerifyAndSaltsDiffer) {
  char a[CRYPT_OUTPUT_SIZE], b[CRYPT_OUTPUT_SIZE];
  ASSERT_EQ(make_hash("secret", false, a, sizeof a), 0);
  ASSERT_EQ(make_hash("secret", false, b, sizeof b), 0);
  EXPECT_STRNE(a, b);
  EXPECT_TRUE(hash_verifiable(a));
  crypt_data data = {};
  EXPECT_STREQ(crypt_rn("secret", a, &data, sizeof data), a);

  ASSERT_EQ(make_hash("secret", true, a, sizeof a), 0);
  EXPECT_EQ(strlen(a), 13u);
  EXPECT_EQ(hash_method(a), "descrypt");
  EXPECT_EQ(des_hash("secret", std::string(a, 2).c_str()), a);

  EXPECT_EQ(make_hash("secret", false, a, 10), -1);  // does not fit
}

class AccountFileTest : public testing::Test {
 protected:
  AccountFile read(const std::string& content) {
    dir_.write("passwd", content);
    AccountFile f;
    EXPECT_EQ(read_account_file(dir_.file("passwd").c_str(), &f), 0);
    return f;
  }
  std::string problems(const std::string& content) {
    std::string out;
    for (const Problem& p : check_accounts(read(content))) {
      out += std::to_string(p.line) + ": " + (p.warning ? "warning: " : "") + p.text + "\n";
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(AccountFileTest, ReadsAccountsWithLineNumbers) {
  std::string overlong = "long:x:1:1:" + std::string(300, 'f') + "\n";
  AccountFile f = read("# c\r\nbob:h:1:2:Bob:C;\\b:C;\\cmd.exe\r\n\n" + overlong +
                       "short:x\nEve:e:0x3: 4:::\n" + "last:l:5:6:::");
  ASSERT_EQ(f.accounts.size(), 3u);
  EXPECT_EQ(f.accounts[0].line, 2);
  EXPECT_EQ(f.accounts[0].name, "bob");
  EXPECT_EQ(f.accounts[0].home, "C:\\b");
  EXPECT_EQ(f.accounts[0].shell, "C:\\cmd.exe");
  EXPECT_EQ(f.accounts[0].uid, 1);
  EXPECT_EQ(f.accounts[0].gid, 2);
  // An overlong line is no account: the login cannot read it whole.
  ASSERT_EQ(f.overlong.size(), 1u);
  EXPECT_EQ(f.overlong[0].line, 4);
  EXPECT_EQ(f.overlong[0].name, "long");
  // The id fields as written, beside the values the login reads from them.
  EXPECT_EQ(f.accounts[1].line, 6);
  EXPECT_EQ(f.accounts[1].uid_text, "0x3");
  EXPECT_EQ(f.accounts[1].uid, 0);
  EXPECT_EQ(f.accounts[1].gid_text, " 4");
  EXPECT_EQ(f.accounts[1].gid, 4);
  EXPECT_EQ(f.accounts[2].line, 7);
  EXPECT_EQ(f.accounts[2].name, "last");
  ASSERT_EQ(f.unusable.size(), 2u);
  EXPECT_EQ(f.unusable[0].line, 4);
  EXPECT_EQ(f.unusable[1].line, 5);

  // A line of 255 characters fits the login's 255 (its line end is read
  // apart); one of 256 does not.
  for (size_t length : {255u, 256u}) {
    SCOPED_TRACE(length);
    std::string line = "full:x:1:1:" + std::string(length - 11, 'f');
    ASSERT_EQ(line.size(), length);
    f = read(line + "\nnext:x:1:1:::\n");
    EXPECT_EQ(f.accounts.size(), length == 255 ? 2u : 1u);
    EXPECT_EQ(f.unusable.size(), length == 255 ? 0u : 1u);
  }

  AccountFile none;
  errno = 0;
  EXPECT_EQ(read_account_file(dir_.file("missing").c_str(), &none), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(AccountFileTest, FindsWhatTheLoginFinds) {
  // Awkward lines: letter case, a comment, too few fields, a NUL byte, a
  // lone CR, and an overlong line whose later piece looks like an account.
  const std::string overlong = "x:y:1:1:" + std::string(247, 'f') + "carol:c:7:7:::/:/bin/sh\n";
  const std::string text = "#bob:c:1:1:::\nBob:b:2:2:B:/b:/bin/sh\nbob:second:3:3:::\n" + overlong +
                           "eve:e:4\n dave:d:5:5::h\rx:/bin/sh\nnul\0l:n:6:6:::\n" +
                           "ünï:u:8:8:::\n" + std::string("\0", 1) + ":z:9:9:::\n";
  AccountFile f;
  parse_accounts(text, &f);
  for (const char* name : {"bob", "BOB", "eve", " dave", "dave", "nul", "ünï", "ÜNÏ", "", "zed"}) {
    SCOPED_TRACE(name);
    passwd_entry e;
    char line[PW_LINE_SIZE];
    const passwd_entry* login = pw_lookup_text(text, name, -1, &e, line);
    const Account* mine = f.find(name);
    // No piece of an overlong line ("x", "carol"), and no empty name, is
    // ever the login's account: the tool still sees them, to report them.
    const std::string n = name;
    if (n == "x" || n == "X" || n == "carol" || n == "CAROL" || n.empty()) {
      EXPECT_EQ(login, nullptr);
      continue;
    }
    ASSERT_EQ(mine != nullptr, login != nullptr);
    if (login == nullptr) continue;
    EXPECT_EQ(mine->name, login->name);
    EXPECT_EQ(mine->password, login->password);
    EXPECT_EQ(mine->uid, login->uid);
    EXPECT_EQ(mine->home, login->home);
    EXPECT_EQ(mine->shell, login->shell);
  }
  // Neither an overlong line nor a piece of it is an account; the line
  // says which names it holds.
  for (const char* name : {"x", "X", "carol", "CAROL"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(f.find(name), nullptr);
  }
  ASSERT_NE(f.overlong_named("X"), nullptr);
  EXPECT_EQ(f.overlong_named("X")->line, 4);
  EXPECT_EQ(f.overlong_named("carol"), nullptr);
  ASSERT_NE(f.overlong_holding("Carol"), nullptr);
  EXPECT_EQ(f.overlong_holding("Carol")->line, 4);
  EXPECT_EQ(f.overlong_holding("x"), nullptr);
}

namespace {

/// Everything `f` holds, one line each, for comparing.
std::string shown(const AccountFile& f) {
  std::string out;
  for (const Account& a : f.accounts) {
    out += "account " + std::to_string(a.line) + "|" + a.name + "|" + a.password + "|" +
           a.uid_text + "|" + a.gid_text + "|" + std::to_string(a.uid) + "|" +
           std::to_string(a.gid) + "|" + a.fullname + "|" + a.home + "|" + a.shell + "\n";
  }
  for (const OverlongLine& o : f.overlong) {
    out += "overlong " + std::to_string(o.line) + "|" + o.name;
    for (const std::string& inside : o.inside) out += "|" + inside;
    out += "\n";
  }
  for (const Problem& p : f.unusable) {
    out +=
        "problem " + std::to_string(p.line) + "|" + p.text + (p.warning ? "|warning" : "") + "\n";
  }
  return out;
}

}  // namespace

// A change reads the file's bytes where they lie, under the text rules, as
// the other commands read its text; asked for one name, it keeps what the
// whole file holds of that name.
TEST_F(AccountFileTest, ReadsTheBytesAsTheText) {
  const std::string piece = "x:y:1:1:" + std::string(247, 'f');  // 255 characters
  const std::string files[] = {
      "",
      "\x1a",
      "\r\n\n",
      "bob:b:1:1:B:/b:/bin/sh\r\nBOB:c:2:2:::\nbobby:d:3:3:::\r\nbo:e:4:4:::",
      "bob:b:1:1:::\r\r\nbob:h:1:1::h\rx:/bin/sh\r\n",  // a CR before the line end, a lone CR
      "bob:b:1:1:::\r\n\x1a",                           // a Ctrl-Z that ends the file
      "bob:b:1:1:::\x1a",
      "bob:b:1:1:::\x1a\x1a",  // only the last one goes
      "bob:b:1:1:::\r",        // a CR that ends the file is a character
      "bob:b:1:1:::\r\x1a",
      "bob\r\nbob:\nbo:x:1:1:::\n#bob:c:1:1:::\n:e:1:1:::\r\n",
      // Lines of 255 characters, of 256 with a CR left before the line end,
      // and of 256; one whose later piece reads as an account of its own.
      piece + "\r\n" + piece + "\r\r\n" + piece + "f\r\nbob:z:9:9:::\n",
      piece + "bob:p:5:5:::/:/bin/sh\r\nbob:q:6:6:::\n" + piece + "BOB:r:7:7:::",
      piece + "\x1a",
      "\xEF\xBB\xBF"
      "bob:b:1:1:::\r\n",
      std::string("nul\0l:n:6:6:::\r\nbob:n:1:1:::\r\n", 30),
  };
  const char* const names[] = {"bob", "BOB", "bo", "x", "X", "", "b:b", "#bob", "nul", "bob:"};
  for (const std::string& raw : files) {
    SCOPED_TRACE(testing::PrintToString(raw));
    dir_.write("passwd", raw);
    std::string text;
    ASSERT_EQ(read_file_text(dir_.file("passwd").c_str(), &text), 0);
    AccountFile all, all_from_text;
    parse_account_bytes(raw, &all);
    parse_accounts(text, &all_from_text);
    EXPECT_EQ(shown(all), shown(all_from_text));
    for (const char* name : names) {
      SCOPED_TRACE(name);
      AccountFile only, only_from_text;
      parse_account_bytes(raw, &only, name);
      parse_accounts(text, &only_from_text, name);
      EXPECT_EQ(shown(only), shown(only_from_text));
      // The accounts the login takes for the name, and every over-long
      // line with the name's pieces in it, as the whole file has them.
      AccountFile want;
      for (const Account& a : all.accounts) {
        if (same_login_name(a.name, name)) want.accounts.push_back(a);
      }
      for (OverlongLine o : all.overlong) {
        std::erase_if(o.inside, [&](const std::string& n) { return !same_login_name(n, name); });
        want.overlong.push_back(o);
      }
      only.unusable.clear();
      EXPECT_EQ(shown(only), shown(want));
    }
  }
}

TEST_F(AccountFileTest, CheckFindsEveryKindOfProblem) {
  std::string good = des_hash("pw");
  const std::string home = dir_.path();
  dir_.write("not-executable", "");
  const std::string plain_file = dir_.file("not-executable");
  const std::string fields = ":A:" + home + ":/bin/sh";
  // Ids that this system gives nobody, written as "N" and read as base + N.
  const int64_t base = first_free_system_ids(300000000);
  auto id = [&](int n) { return std::to_string(base + n); };
  auto ids = [&](int n) { return ":" + id(n) + ":" + id(n); };
  // An overlong line whose first piece is a sound account and whose second
  // piece reads as another one.
  std::string piece_line = "x:y" + ids(26) + ":F:" + home + ":/bin/sh ";
  piece_line += std::string(255 - piece_line.size(), 'f') + "piece:" + good + ids(27) + fields;
  // A uid and a gid that this system gives a user and a group of other names.
  const passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr) << "the test needs the system user 'daemon'";
  ASSERT_NE(getgrgid(daemon->pw_gid), nullptr);
  const std::string daemon_group = getgrgid(daemon->pw_gid)->gr_name;
  ASSERT_NE(getgrgid(0), nullptr);
  const std::string root_group = getgrgid(0)->gr_name;
  const std::string daemon_ids =
      ":" + std::to_string(daemon->pw_uid) + ":" + std::to_string(daemon->pw_gid);
  const std::vector<std::string> lines = {
      "# accounts",                                                                   // 1
      "alice:" + good + ids(1) + fields,                                              // 2
      "bob:" + good + ids(2),                                                         // 3
      "carol:" + good + ids(3) + ":C:" + home + ":/bin/sh " + std::string(240, 'x'),  // 4
      "ALICE:" + good + ids(4) + fields,                                              // 5
      "dave:" + good + ids(5) + ":D::",                                               // 6
      "erin:" + ids(6) + fields,                                                      // 7
      "frank:$6$salt$hash" + ids(7) + fields,                                // 8: a broken hash
      "alice:" + good + ids(8) + fields,                                     // 9
      "gina:!" + good + ids(9) + fields,                                     // 10: locked, fine
      "hank:*" + ids(10) + fields,                                           // 11: disabled, fine
      "ivan:" + good + ":-1:" + id(11) + fields,                             // 12
      "hexuid:" + good + ":0x0BB9:" + id(12) + fields,                       // 13
      "emptyuid:" + good + "::" + id(13) + fields,                           // 14
      "wrap:" + good + ":4294967296:" + id(14) + fields,                     // 15
      "zeros:" + good + ":00:015" + fields,                                  // 16: no leading zeros
      "root:" + good + ":0:0" + fields,                                      // 17
      "twin:" + good + ":" + id(1) + ":" + id(16) + fields,                  // 18
      "-dash:" + good + ":" + id(19) + ":abc" + fields,                      // 19
      "nohome:" + good + ids(20) + ":N:" + home + "/missing:/bin/sh",        // 20
      "filehome:" + good + ids(21) + ":F:" + plain_file + ":/bin/sh",        // 21
      "noshell:" + good + ids(22) + ":N:" + home + ":/no/such/shell -l",     // 22
      "plain:" + good + ids(23) + ":P:" + home + ":" + plain_file,           // 23
      "relative:" + good + ids(24) + ":R:" + home + ":not-executable",       // 24
      "dirshell:" + good + ids(25) + ":D:" + home + ":/",                    // 25
      piece_line,                                                            // 26
      ":" + good + ids(28) + fields,                                         // 27: an empty name
      "ivy:*LK*" + ids(29) + fields,                                         // 28: disabled, fine
      "jon:!!" + ids(30) + fields,                                           // 29: locked, fine
      "notdaemon:" + good + daemon_ids + fields,                             // 30
      "daemon:" + good + daemon_ids + fields,                                // 31: that user
      "kim:" + good + ":" + id(32) + ":0" + fields,                          // 32
      "cr:" + good + ids(33) + fields + "\rlee:" + good + ids(34) + fields,  // 33
  };
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  const std::string nohome = home + "/missing";
  const std::string plain_number = ", not a plain decimal number from 0 to 2147483647 (read as ";
  EXPECT_EQ(
      problems(content),
      "3: too few fields: the login needs at least \"name:password:uid:gid:\"\n"
      "4: over 255 characters: the login takes no account from it\n"
      "5: 'ALICE' differs from 'alice' on line 2 only in letter case: only that line "
      "can log in\n"
      "6: 'dave' has no home directory: login refused\n"
      "6: 'dave' has no shell: login refused\n"
      "7: 'erin' has an empty password field: anyone may log in\n"
      "8: warning: 'frank': its password field looks like a sha512crypt hash, but the hash "
      "library cannot verify it: no password matches\n"
      "9: 'alice' repeats line 2: only that line is used\n"
      "12: 'ivan' has the uid field '-1'" +
          plain_number +
          "-1): the login refuses the account\n"
          "13: 'hexuid' has the uid field '0x0BB9'" +
          plain_number +
          "0): the login refuses the account\n"
          "14: 'emptyuid' has the uid field ''" +
          plain_number +
          "0): the login refuses the account\n"
          "15: 'wrap' has the uid field '4294967296'" +
          plain_number +
          "0): the login refuses the account\n"
          "16: 'zeros' has the uid field '00'" +
          plain_number +
          "0): the login refuses the account\n"
          "16: 'zeros' has the gid field '015'" +
          plain_number +
          "15): the login refuses the account\n"
          "17: warning: 'root' has uid 0: its shell runs as root\n"
          "18: warning: 'twin' has uid " +
          id(1) +
          " as 'alice' on line 2 does: both log in as the same user\n"
          "19: warning: '-dash': a name the tool refuses for new accounts: a name cannot start "
          "with '-' or '+'\n"
          "19: '-dash' has the gid field 'abc'" +
          plain_number +
          "0): the login refuses the account\n"
          "20: warning: 'nohome': the home directory " +
          nohome +
          " does not exist\n"
          "21: warning: 'filehome': the home " +
          plain_file +
          " is not a directory\n"
          "22: warning: 'noshell': the shell /no/such/shell does not exist\n"
          "23: warning: 'plain': the shell " +
          plain_file +
          " is not an executable file\n"
          "24: warning: 'relative': the shell " +
          home + "/not-executable" +
          " is not an executable file\n"
          "25: warning: 'dirshell': the shell / is not an executable file\n"
          "26: over 255 characters: the login takes no account from it\n"
          "27: an empty name: the login takes no account from this line\n"
          "30: 'notdaemon' has uid " +
          std::to_string(daemon->pw_uid) +
          ", which this system gives the user 'daemon': its sessions run as that user\n"
          "30: 'notdaemon' has gid " +
          std::to_string(daemon->pw_gid) + ", which this system gives the group '" + daemon_group +
          "': its sessions run with that group's rights\n"
          "31: warning: 'daemon' has uid " +
          std::to_string(daemon->pw_uid) +
          " as 'notdaemon' on line 30 does: both log in as the same user\n"
          "32: 'kim' has gid 0, which this system gives the group '" +
          root_group +
          "': its sessions run with that group's rights\n"
          "33: holds a CR that is not part of a CR LF line end: the login reads it as a character "
          "of the line, not as a line end\n"
          "33: warning: 'cr': the shell /bin/sh\rlee:" +
          good + ids(34) + fields + " does not exist\n");
  EXPECT_EQ(problems("# only a comment\n\nalice:" + good + ids(1) + fields + "\n"), "");
  // A byte-order mark makes the first name one that nobody types.
  EXPECT_EQ(problems("\xEF\xBB\xBFzed:" + good + ids(1) + fields + "\n"),
            "1: the file starts with a UTF-8 byte-order mark: the login reads it as part of the "
            "first name, which nobody can type\n"
            "1: warning: '\xEF\xBB\xBFzed': a name the tool refuses for new accounts: a name with "
            "bytes that are not ASCII needs --badname\n");
}

TEST(NameRulesTest, RefusesWhatUseraddRefuses) {
  struct Case {
    std::string name;
    const char* always;    // why it is refused even with --badname, "" when it is not
    const char* default_;  // why it is refused without --badname, "" when it is not
  } cases[] = {
      {"alice", "", ""},
      {"Alice_2.b-c", "", ""},
      {"machine$", "", ""},
      {"_svc", "", ""},
      {"", "the name is empty", "the name is empty"},
      {".", "'.' or '..'", "'.' or '..'"},
      {"..", "'.' or '..'", "'.' or '..'"},
      {"-x", "start with '-' or '+'", "start with '-' or '+'"},
      {"+x", "start with '-' or '+'", "start with '-' or '+'"},
      {"#x", "start with '#'", "start with '#'"},
      {"a:b", "cannot hold ':'", "cannot hold ':'"},
      {"a/b", "cannot hold '/'", "cannot hold '/'"},
      {"a b", "cannot hold blanks", "cannot hold blanks"},
      {" a", "cannot hold blanks", "cannot hold blanks"},
      {"a\tb", "control characters", "control characters"},
      {"a\x7f", "control characters", "control characters"},
      {"a\nroot::0:0", "cannot hold ':'", "cannot hold ':'"},
      {std::string(64, 'a'), "more than 63 characters", "more than 63 characters"},
      {std::string(63, 'a'), "", "more than 32 characters needs --badname"},
      {std::string(32, 'a'), "", ""},
      {"josé", "", "not ASCII needs --badname"},
      {"a@b", "", "needs --badname"},
      {"$", "", "needs --badname"},
      {"a$b", "", "needs --badname"},
      {"1234", "", "digits only"},
      {"12a", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string with = name_problem(c.name, true);
    std::string without = name_problem(c.name, false);
    if (c.always[0] == '\0') {
      EXPECT_EQ(with, "");
    } else {
      EXPECT_NE(with.find(c.always), std::string::npos) << with;
    }
    if (c.default_[0] == '\0') {
      EXPECT_EQ(without, "");
    } else {
      EXPECT_NE(without.find(c.default_), std::string::npos) << without;
    }
  }
}

TEST(IdRulesTest, OnlyPlainDecimalNumbersInRange) {
  // parse_id reads what an administrator types (--uid 0042 is 42);
  // plain_id_field judges a field of the file as the login does.
  struct Case {
    const char* text;
    int64_t id;  // parse_id
    bool plain;  // plain_id_field
  } cases[] = {
      {"0", 0, true},
      {"00", 0, false},  // 0 is written exactly "0"
      {"1000", 1000, true},
      {"0042", 42, false},  // no leading zero: some readers take it for octal
      {"2147483647", 2147483647, true},
      {"2147483648", -1, false},
      {"4294967296", -1, false},
      {"99999999999", -1, false},
      {"000000000000000000001", 1, false},
      {"", -1, false},
      {"-5", -1, false},
      {"-1", -1, false},
      {"+5", -1, false},
      {" 7", -1, false},
      {"7 ", -1, false},
      {"12x", -1, false},
      {"abc", -1, false},
      {"0x0BB9", -1, false},
      {"１", -1, false},  // not an ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_id(c.text), c.id);
    EXPECT_EQ(plain_id_field(c.text), c.plain);
  }
}
