#include "admin/accounts.h"

#include <crypt.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "pwd/passwd.h"
#include "tests/support/harness.h"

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
      {"abcdef", "unknown", false},
      {"$zz$abc", "unknown", false},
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
  ASSERT_EQ(f.accounts.size(), 4u);
  EXPECT_EQ(f.accounts[0].line, 2);
  EXPECT_EQ(f.accounts[0].name, "bob");
  EXPECT_EQ(f.accounts[0].home, "C:\\b");
  EXPECT_EQ(f.accounts[0].shell, "C:\\cmd.exe");
  EXPECT_EQ(f.accounts[0].uid, 1);
  EXPECT_EQ(f.accounts[0].gid, 2);
  // The login reads the first piece of an overlong line as an account.
  EXPECT_EQ(f.accounts[1].line, 4);
  EXPECT_EQ(f.accounts[1].name, "long");
  EXPECT_FALSE(f.accounts[1].later_piece);
  // The id fields as written, beside the values the login reads from them.
  EXPECT_EQ(f.accounts[2].line, 6);
  EXPECT_EQ(f.accounts[2].uid_text, "0x3");
  EXPECT_EQ(f.accounts[2].uid, 0);
  EXPECT_EQ(f.accounts[2].gid_text, " 4");
  EXPECT_EQ(f.accounts[2].gid, 4);
  EXPECT_EQ(f.accounts[3].line, 7);
  EXPECT_EQ(f.accounts[3].name, "last");
  ASSERT_EQ(f.unusable.size(), 2u);
  EXPECT_EQ(f.unusable[0].line, 4);
  EXPECT_EQ(f.unusable[1].line, 5);

  // A line of exactly 255 characters is read whole.
  std::string full = "full:x:1:1:" + std::string(244, 'f');
  ASSERT_EQ(full.size(), 255u);
  f = read(full + "\nnext:x:1:1:::\n");
  EXPECT_EQ(f.accounts.size(), 2u);
  EXPECT_TRUE(f.unusable.empty());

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
  for (const char* name : {"bob", "BOB", "carol", "CAROL", "eve", " dave", "dave", "nul", "ünï",
                           "ÜNÏ", "", "x", "X", "zed"}) {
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
  EXPECT_TRUE(f.find("carol")->later_piece);
}

TEST_F(AccountFileTest, CheckFindsEveryKindOfProblem) {
  std::string good = des_hash("pw");
  const std::string home = dir_.path();
  dir_.write("not-executable", "");
  const std::string plain_file = dir_.file("not-executable");
  const std::string fields = ":A:" + home + ":/bin/sh";
  // An overlong line whose first piece is a sound account and whose second
  // piece reads as another one.
  std::string piece_line = "x:y:26:26:F:" + home + ":/bin/sh ";
  piece_line += std::string(255 - piece_line.size(), 'f') + "piece:" + good + ":27:27" + fields;
  const std::vector<std::string> lines = {
      "# accounts",                                                              // 1
      "alice:" + good + ":1:1" + fields,                                         // 2
      "bob:" + good + ":2:2",                                                    // 3
      "carol:" + good + ":3:3:C:" + home + ":/bin/sh " + std::string(260, 'x'),  // 4
      "ALICE:" + good + ":4:4" + fields,                                         // 5
      "dave:" + good + ":5:5:D::",                                               // 6
      "erin::6:6" + fields,                                                      // 7
      "frank:$6$salt$hash:7:7" + fields,                                         // 8
      "alice:" + good + ":8:8" + fields,                                         // 9
      "gina:!" + good + ":9:9" + fields,                                         // 10: locked, fine
      "hank:*:10:10" + fields,                                        // 11: disabled, fine
      "ivan:" + good + ":-1:1" + fields,                              // 12
      "hexuid:" + good + ":0x0BB9:12" + fields,                       // 13
      "emptyuid:" + good + "::13" + fields,                           // 14
      "wrap:" + good + ":4294967296:14" + fields,                     // 15
      "zeros:" + good + ":00:015" + fields,                           // 16: no leading zeros
      "root:" + good + ":0:0" + fields,                               // 17
      "twin:" + good + ":1:16" + fields,                              // 18
      "-dash:" + good + ":19:abc" + fields,                           // 19
      "nohome:" + good + ":20:20:N:" + home + "/missing:/bin/sh",     // 20
      "filehome:" + good + ":21:21:F:" + plain_file + ":/bin/sh",     // 21
      "noshell:" + good + ":22:22:N:" + home + ":/no/such/shell -l",  // 22
      "plain:" + good + ":23:23:P:" + home + ":" + plain_file,        // 23
      "relative:" + good + ":24:24:R:" + home + ":not-executable",    // 24
      "dirshell:" + good + ":25:25:D:" + home + ":/",                 // 25
      piece_line,                                                     // 26
  };
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  const std::string nohome = home + "/missing";
  EXPECT_EQ(
      problems(content),
      "3: too few fields: the login needs at least \"name:password:uid:gid:\"\n"
      "4: over 255 characters: the login reads it in pieces, each on its own\n"
      "5: 'ALICE' differs from 'alice' on line 2 only in letter case: only that line "
      "can log in\n"
      "6: 'dave' has no home directory: login refused\n"
      "6: 'dave' has no shell: login refused\n"
      "7: 'erin' has an empty password field: anyone may log in\n"
      "8: 'frank': the hash library cannot verify its password field (sha512crypt): "
      "nobody can log in\n"
      "9: 'alice' repeats line 2: only that line is used\n"
      "12: 'ivan' has the uid field '-1', not a plain decimal number from 0 to "
      "2147483647 (read as -1): the login refuses the account\n"
      "13: 'hexuid' has the uid field '0x0BB9', not a plain decimal number from 0 to "
      "2147483647 (read as 0): the login refuses the account\n"
      "14: 'emptyuid' has the uid field '', not a plain decimal number from 0 to "
      "2147483647 (read as 0): the login refuses the account\n"
      "15: 'wrap' has the uid field '4294967296', not a plain decimal number from 0 to "
      "2147483647 (read as 0): the login refuses the account\n"
      "16: 'zeros' has the uid field '00', not a plain decimal number from 0 to "
      "2147483647 (read as 0): the login refuses the account\n"
      "16: 'zeros' has the gid field '015', not a plain decimal number from 0 to "
      "2147483647 (read as 15): the login refuses the account\n"
      "17: warning: 'root' has uid 0: its shell runs as root\n"
      "18: warning: 'twin' has uid 1 as 'alice' on line 2 does: both log in as the same user\n"
      "19: warning: '-dash': a name the tool refuses for new accounts: a name cannot start "
      "with '-' or '+'\n"
      "19: '-dash' has the gid field 'abc', not a plain decimal number from 0 to "
      "2147483647 (read as 0): the login refuses the account\n"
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
          "26: over 255 characters: the login reads it in pieces, each on its own\n"
          "26: a later piece of this overlong line reads as the account 'piece' of its "
          "own\n");
  EXPECT_EQ(problems("# only a comment\n\nalice:" + good + ":1:1" + fields + "\n"), "");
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
