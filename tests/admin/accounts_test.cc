#include "admin/accounts.h"

#include <crypt.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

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
      out += std::to_string(p.line) + ": " + p.text + "\n";
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(AccountFileTest, ReadsAccountsWithLineNumbers) {
  std::string overlong = "long:x:1:1:" + std::string(300, 'f') + "\n";
  AccountFile f = read("# c\r\nbob:h:1:2:Bob:C;\\b:C;\\cmd.exe\r\n\n" + overlong +
                       "short:x\nEve:e:3:4:::\n" + "last:l:5:6:::");
  ASSERT_EQ(f.accounts.size(), 3u);
  EXPECT_EQ(f.accounts[0].line, 2);
  EXPECT_EQ(f.accounts[0].name, "bob");
  EXPECT_EQ(f.accounts[0].home, "C:\\b");
  EXPECT_EQ(f.accounts[0].shell, "C:\\cmd.exe");
  EXPECT_EQ(f.accounts[0].uid, 1);
  EXPECT_EQ(f.accounts[0].gid, 2);
  EXPECT_EQ(f.accounts[1].line, 6);
  EXPECT_EQ(f.accounts[2].line, 7);
  EXPECT_EQ(f.accounts[2].name, "last");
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

TEST_F(AccountFileTest, CheckFindsEveryKindOfProblem) {
  std::string good = des_hash("pw");
  const std::vector<std::string> lines = {
      "# accounts",                                                    // 1
      "alice:" + good + ":1:1:A:/a:/bin/sh",                           // 2
      "bob:" + good + ":2:2",                                          // 3
      "carol:" + good + ":3:3:C:/c:/bin/sh:" + std::string(260, 'x'),  // 4
      "ALICE:" + good + ":4:4:A:/a:/bin/sh",                           // 5
      "dave:" + good + ":5:5:D::",                                     // 6
      "erin::6:6:E:/e:/bin/sh",                                        // 7
      "frank:$6$salt$hash:7:7:F:/f:/bin/sh",                           // 8
      "alice:" + good + ":8:8:A:/a:/bin/sh",                           // 9
      "gina:!" + good + ":9:9:G:/g:/bin/sh",                           // 10: locked, fine
      "hank:*:10:10:H:/h:/bin/sh",                                     // 11: disabled, fine
      "ivan:" + good + ":-1:1:I:/i:/bin/sh",                           // 12
  };
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  EXPECT_EQ(problems(content),
            "3: too few fields: the login needs at least \"name:password:uid:gid:\"\n"
            "4: over 255 characters: the login reads it in pieces, each on its own\n"
            "5: 'ALICE' differs from 'alice' on line 2 only in letter case: only that line can "
            "log in\n"
            "6: 'dave' has no home directory: login refused\n"
            "6: 'dave' has no shell: login refused\n"
            "7: 'erin' has an empty password field: anyone may log in\n"
            "8: 'frank': the hash library cannot verify its password field (sha512crypt): "
            "nobody can log in\n"
            "9: 'alice' repeats line 2: only that line is used\n"
            "12: 'ivan' has uid -1, which a rewrite takes for a deletion\n");
  EXPECT_EQ(problems("# only a comment\n\nalice:" + good + ":1:1:A:/a:/bin/sh\n"), "");
}
