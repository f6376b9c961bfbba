#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pwd/hash_cost.h"
#include "pwd/passwd.h"
#include "pwd/sysio.h"
#include "tests/support/harness.h"

namespace {

class LookupTest : public testing::Test {
 protected:
  LookupTest() : etc_("ETC", dir_.path().c_str()) {}
  void file(const std::string& content) { dir_.write("passwd", content); }

  TempDir dir_;
  ScopedEnv etc_;
};

struct Expect {
  const char* name;
  const char* home;
  const char* fullname;
  const char* password;
  const char* shell;
  int32_t uid;
  int32_t gid;
};

void expect_entry(const passwd_entry* e, const Expect& x) {
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, x.name);
  EXPECT_STREQ(e->home, x.home);
  EXPECT_STREQ(e->fullname, x.fullname);
  EXPECT_STREQ(e->password, x.password);
  EXPECT_STREQ(e->shell, x.shell);
  EXPECT_EQ(e->uid, x.uid);
  EXPECT_EQ(e->gid, x.gid);
}

}  // namespace

TEST_F(LookupTest, FieldsOfOneLine) {
  struct Case {
    const char* line;
    const char* typed;
    Expect want;
  } cases[] = {
      {"bob:xx:1:2:Bob Smith:C;\\home\\bob:C;\\os2\\cmd.exe /k\n",
       "bob",
       {"bob", "C:\\home\\bob", "Bob Smith", "xx", "C:\\os2\\cmd.exe /k", 1, 2}},
      // No separator after the full name: home and shell stay empty.
      {"bob:xx:1:2:\n", "bob", {"bob", "", "", "xx", "", 1, 2}},
      // No shell field: the home keeps its ';' unconverted.
      {"bob:xx:1:2:Bob:C;\\home\n", "bob", {"bob", "C;\\home", "Bob", "xx", "", 1, 2}},
      // The shell is the rest of the line, ':' included.
      {"bob:xx:1:2:B:h:s:x\n", "bob", {"bob", "h", "B", "xx", "s:x", 1, 2}},
      // CR LF reads like LF: no CR left at the end of the shell.
      {"bob:xx:1:2:B:/home/bob:/bin/sh\r\n",
       "bob",
       {"bob", "/home/bob", "B", "xx", "/bin/sh", 1, 2}},
      // A lone CR is part of the text.
      {"bob:xx:1:2:B:/h:/bin/sh\r", "bob", {"bob", "/h", "B", "xx", "/bin/sh\r", 1, 2}},
      // A last line without line end, and a final Ctrl-Z that is not read.
      {"bob:xx:1:2:B:/h:/bin/sh\x1a", "bob", {"bob", "/h", "B", "xx", "/bin/sh", 1, 2}},
      // A Ctrl-Z that is not the last byte is text.
      {"bob:xx:1:2:B:/h:/bin/\x1ash\n", "bob", {"bob", "/h", "B", "xx", "/bin/\x1ash", 1, 2}},
      // Letter case of A-Z does not count; the record keeps the file's spelling.
      {"bob:xx:1:2:::\n", "BoB", {"bob", "", "", "xx", "", 1, 2}},
      {"BOB:xx:1:2:::\n", "bob", {"BOB", "", "", "xx", "", 1, 2}},
      // A blank before '#' is no comment.
      {" #bob:xx:1:2:::\n", " #bob", {" #bob", "", "", "xx", "", 1, 2}},
      // Numbers: sign, white space, trailing text, empty, wrap-around.
      {"bob:xx:-5: +7x:::\n", "bob", {"bob", "", "", "xx", "", -5, 7}},
      {"bob:xx::\t12:::\n", "bob", {"bob", "", "", "xx", "", 0, 12}},
      {"bob:xx:4294967297:2147483648:::\n", "bob", {"bob", "", "", "xx", "", 1, INT32_MIN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    file(c.line);
    expect_entry(pw_find_name(c.typed), c.want);
  }
}

TEST_F(LookupTest, LinesThatHoldNoAccountAreNeverFound) {
  struct Case {
    const char* content;
    const char* typed;
  } cases[] = {
      {"#bob:xx:1:2:::\n", "#bob"},
      {"#bob:xx:1:2:::\n", "bob"},
      {"bob:xx:1:2\n", "bob"},  // no separator after the gid
      {"bob\n", "bob"},
      {"", "bob"},
      {"bob :xx:1:2:::\n", "bob"},     // a trailing blank is part of the name
      {"b\xc9:xx:1:2:::\n", "b\xe9"},  // case of bytes above 127 counts
      {"bob:xx:1:2:::\n", "bo"},
      {"bob:xx:1:2:::\n", "bobby"},
      // An empty name is no account's, even where a line has one.
      {":xx:1:2:::\n", ""},
      {":HASH:65534:65534:E:/tmp:/bin/sh\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    file(c.content);
    EXPECT_EQ(pw_find_name(c.typed), nullptr);
  }
}

TEST_F(LookupTest, FirstMatchingLineWins) {
  file("alice:a1:10:10:::\nBob:b1:11:11:::\nbob:b2:12:12:::\n");
  const passwd_entry* e = pw_find_name("bob");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->password, "b1");
  EXPECT_STREQ(e->name, "Bob");
}

TEST_F(LookupTest, OnlyWholeLinesOfAtMost255CharactersAreAccounts) {
  struct Case {
    std::string content;
    const char* typed;
    bool found;
  } cases[] = {
      // The tail of an overlong line that looks like a root account with no
      // password, and the line's own first piece: neither is an account.
      {"carol:*:1004:1004:" + std::string(237, 'x') + "evil::0:0::/:/bin/sh\n", "evil", false},
      {"carol:*:1004:1004:" + std::string(237, 'x') + "evil::0:0::/:/bin/sh\n", "carol", false},
      {"bob:xx:1:2:" + std::string(244, 'f') + "eve:yy:3:4:E:/h:/bin/sh\n", "eve", false},
      {"bob:xx:1:2:" + std::string(244, 'f') + "eve:yy:3:4:E:/h:/bin/sh\n", "bob", false},
      // A shell cut after 255 characters is no account either.
      {"bob:xx:1:2::/:/" + std::string(240, 's') + "x\n", "bob", false},
      {"bob:xx:1:2::/:/" + std::string(240, 's') + "\r\n", "bob", true},  // 255 and CR LF
      // 255 characters are a whole line, whatever ends it.
      {"bob:xx:1:2::/:/" + std::string(240, 's') + "\n", "bob", true},
      {"bob:xx:1:2::/:/" + std::string(240, 's') + "\neve:e:3:4:::\n", "eve", true},
      {"bob:xx:1:2::/:/" + std::string(240, 's'), "bob", true},
      {"bob:xx:1:2::/:/" + std::string(240, 's') + "\x1a", "bob", true},
      {"bob:xx:1:2::/:/" + std::string(239, 's') + "\r\n", "bob", true},
      // The line after an overlong one is read as usual.
      {std::string(600, 'z') + "\nbob:xx:1:2:::\n", "bob", true},
      {std::string(510, 'z') + "\nbob:xx:1:2:::\n", "bob", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content + " / " + c.typed);
    file(c.content);
    EXPECT_EQ(pw_find_name(c.typed) != nullptr, c.found);
  }
  // Nor by uid, nor as the hash an unknown name costs.
  file("carol:*:1004:1004:" + std::string(237, 'x') + "evil:abJnggxhB/yWI:0:0::/:/bin/sh\n");
  EXPECT_EQ(pw_find_uid(0), nullptr);
  char out[PW_LINE_SIZE];
  EXPECT_EQ(pw_sample_hash(out, sizeof out), -1);
}

TEST_F(LookupTest, ByUid) {
  file("#c:x:5:5:::\nalice:a:5:6:::\nbob:b:-1:7:::\n");
  const passwd_entry* e = pw_find_uid(5);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "alice");
  EXPECT_EQ(pw_find_uid(-1), nullptr);
  EXPECT_EQ(pw_find_uid(6), nullptr);
}

TEST_F(LookupTest, NextLookupOverwritesTheRecord) {
  file("alice:a:1:1:::\nbob:b:2:2:::\n");
  const passwd_entry* a = pw_find_name("alice");
  ASSERT_NE(a, nullptr);
  const passwd_entry* b = pw_find_name("bob");
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a->name, "bob");
}

TEST_F(LookupTest, NoFileOrNoEtcFindsNothingAndSaysWhy) {
  int error = -1;
  EXPECT_EQ(pw_find_name("bob", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  file("bob:b:2:2:::\n");
  EXPECT_EQ(pw_find_name("eve", &error), nullptr);
  EXPECT_EQ(error, 0);  // read: the name is simply not there
  EXPECT_NE(pw_find_name("bob", &error), nullptr);
  EXPECT_EQ(error, 0);
  {
    ScopedEnv no_etc("ETC", nullptr);
    EXPECT_EQ(pw_find_name("bob", &error), nullptr);
    EXPECT_EQ(error, EINVAL);
  }
  // A directory where the file should be: it opens, but cannot be read.
  unlink(dir_.file("passwd").c_str());
  mkdir(dir_.file("passwd").c_str(), 0700);
  EXPECT_EQ(pw_find_name("bob", &error), nullptr);
  EXPECT_EQ(error, EISDIR);
  rmdir(dir_.file("passwd").c_str());
}

TEST_F(LookupTest, SampleHashIsTheDearestRealHash) {
  // Whatever the order of the lines, the sample is the hash that costs the
  // most to check; among equally dear ones the first.
  const std::string des = "abJnggxhB/yWI";
  const std::string md5 = "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/";
  const std::string sha =
      "$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/"
      "jctKu9YterLp8wwnSq.qc.eoxqOmSuNp2xS0ktL3nh/";
  const std::string sha_more = "$6$rounds=50000$saltsalt$x";
  const std::string bcrypt = "$2b$05$abcdefghijklmnopqrstuu5Z0ZmbkaHZHx.AxAPVsdZf0uHHOxxoWK";
  const std::string yescrypt = "$y$j9T$saltsaltsaltsaltsalt$x";
  struct Case {
    std::vector<std::string> fields;  // in the order of the file
    std::string dearest;
  } cases[] = {
      {{des, yescrypt}, yescrypt},
      {{yescrypt, des}, yescrypt},
      {{des, md5, sha}, sha},
      {{sha, sha_more, md5}, sha_more},
      {{"!" + des, "*", "!" + bcrypt, "x"}, "!" + bcrypt},
      {{bcrypt, yescrypt, sha_more}, yescrypt},
      {{des, "$zz$unknown", "*LK*"}, des},
      {{sha, "!" + sha}, sha},
  };
  char out[PW_LINE_SIZE];
  for (const Case& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.fields.size(); i++) {
      text += "u" + std::to_string(i) + ":" + c.fields[i] + ":" + std::to_string(i + 1) + ":1:::\n";
    }
    file(text);
    SCOPED_TRACE(text);
    ASSERT_EQ(pw_sample_hash(out, sizeof out), 0);
    EXPECT_EQ(out, c.dearest);
  }

  // A line too long to be read whole is no account, however dear its hash:
  // neither its first full piece nor a later one is sampled.
  const std::string head = "long:" + yescrypt + ":7:1:";
  for (size_t fill : {255 - head.size() + 1, 2 * 255 - head.size()}) {
    std::string text = head + std::string(fill, 'x') + "\nu:" + des + ":1:1:::\n";
    file(text);
    SCOPED_TRACE(text.size());
    ASSERT_EQ(pw_sample_hash(out, sizeof out), 0);
    EXPECT_EQ(out, des);
  }
}

TEST(HashCost, RanksMethodsAndTheirParameters) {
  // Each field costs more than the one before it (libxcrypt's defaults
  // and common settings); fields that hold no checkable hash cost nothing.
  const char* const ascending[] = {
      "abJnggxhB/yWI",                  // DES: 25 rounds of DES
      "_J9..salt",                      // BSDi DES, 725 rounds
      "$1$saltsalt$x",                  // MD5: 1000 rounds
      "$5$rounds=1000$saltsalt$x",      // SHA-256, fewest rounds
      "$6$saltsalt$x",                  // SHA-512, 5000 rounds: 0.9 ms
      "$2b$05$abcdefghijklmnopqrstuu",  // bcrypt, cost 5: 1.5 ms
      "$6$rounds=50000$saltsalt$x",     // SHA-512, 50000 rounds: 9 ms
      "$y$j9T$salt$x",                  // yescrypt, libxcrypt's default: 16 ms
      "$2b$09$abcdefghijklmnopqrstuu",  // bcrypt, cost 9: 23 ms
      "$y$jBT$salt$x",                  // yescrypt, four times the memory: 64 ms
      "$2b$12$abcdefghijklmnopqrstuu",  // bcrypt, cost 12: 170 ms
      "$y$jDT$salt$x",                  // yescrypt, 16 times the memory: 280 ms
  };
  for (size_t i = 1; i < sizeof ascending / sizeof ascending[0]; i++) {
    EXPECT_LT(pw_hash_cost(ascending[i - 1]), pw_hash_cost(ascending[i])) << ascending[i];
  }
  // A locked field costs what its hash costs.
  EXPECT_EQ(pw_hash_cost("!!$y$j9T$salt$x"), pw_hash_cost("$y$j9T$salt$x"));
  for (const char* none : {"", "x", "*", "*LK*", "!", "!!", "!*x", "$zz$abc", "abcdefghijkl", "$y$",
                           "$y$j9", "$y$j9$", "$7$C", "$gy$"}) {
    EXPECT_EQ(pw_hash_cost(none), 0u) << none;
  }
}

TEST(HashCost, ReadsNoFurtherThanTheField) {
  // Fields that end inside a method's parameters: each is copied to a heap
  // block of its own size, so a read past its end is a fault under
  // AddressSanitizer.
  for (const char* cut : {"$y$", "$y$j", "$y$j9", "$gy$", "$gy$j", "$7$", "$7$C", "$7$C/..", "$2b$",
                          "_J9", "$5$rounds=", "$sha1$"}) {
    SCOPED_TRACE(cut);
    size_t size = strlen(cut) + 1;
    std::unique_ptr<char[]> field(new char[size]);
    memcpy(field.get(), cut, size);
    (void)pw_hash_cost(field.get());
  }
}

TEST_F(LookupTest, SampleHashSkipsFieldsWithoutAHash) {
  file("#root:zz:0:0:::\nopen::1:1:::\nlocked:*:2:2:::\nbob:abJnggxhB/yWI:3:3:::\neve:xy:4:4:::\n");
  char out[PW_LINE_SIZE];
  ASSERT_EQ(pw_sample_hash(out, sizeof out), 0);
  EXPECT_STREQ(out, "abJnggxhB/yWI");
  file("open::1:1:::\n");
  EXPECT_EQ(pw_sample_hash(out, sizeof out), -1);
  // Disabled fields hold no hash; a locked one holds one behind its '!'.
  file("a:*LK*:1:1:::\nb:!:2:2:::\nc:!!:3:3:::\nd:!*x:4:4:::\ne:!abJnggxhB/yWI:5:5:::\n");
  ASSERT_EQ(pw_sample_hash(out, sizeof out), 0);
  EXPECT_STREQ(out, "!abJnggxhB/yWI");
}

TEST_F(LookupTest, NamesUpToTheLongestThatFitsAPiece) {
  // A name of 251 characters leaves room for the four separators in a
  // line of 255.
  std::string longest(251, 'n');
  file(std::string(255, 'n') + ":x:1:2:::\n" + longest + "::::\n" + longest + "n::::\n");
  const passwd_entry* e = pw_find_name(longest.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, longest);
  EXPECT_EQ(pw_find_name(std::string(252, 'n').c_str()), nullptr);
  EXPECT_EQ(pw_find_name(std::string(255, 'n').c_str()), nullptr);
  // The piece after 255 characters begins with ':': not an account.
  EXPECT_EQ(pw_find_name(""), nullptr);
}

TEST_F(LookupTest, IdFieldsThatAreNotPlainNumbersAreMarked) {
  struct Case {
    const char* field;
    int32_t read_as;  // what the lookup's number rule makes of it
    bool plain;
  } cases[] = {
      {"0", 0, true},
      {"7", 7, true},
      {"3001", 3001, true},
      {"2147483647", 2147483647, true},
      {"", 0, false},
      {"0x0BB9", 0, false},
      {"abc", 0, false},
      {"4294967296", 0, false},
      {"2147483648", INT32_MIN, false},
      {"-5", -5, false},
      {"-0", 0, false},
      {"-1", -1, false},
      {" 7", 7, false},
      {"+7", 7, false},
      {"7 ", 7, false},
      {"\t7", 7, false},
      {"12x", 12, false},
      {"00", 0, false},
      {"007", 7, false},
      {"01", 1, false},
      {"99999999999", 1215752191, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("field \"") + c.field + "\"");
    EXPECT_EQ(pw_plain_id(c.field), c.plain);
    // As the uid and as the gid; the other field plain.
    file(std::string("u:x:") + c.field + ":5:::\ng:x:5:" + c.field + ":::\n");
    const passwd_entry* e = pw_find_name("u");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uid, c.read_as);
    EXPECT_EQ(e->ids_valid, c.plain);
    e = pw_find_name("g");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->gid, c.read_as);
    EXPECT_EQ(e->ids_valid, c.plain);
  }
  // The three accounts that started root shells.
  file("emptyuid:HASH::3001:::\nhexuid:HASH:0x0BB9:3001:::\nwrap2:HASH:4294967296:3001:::\n");
  for (const char* name : {"emptyuid", "hexuid", "wrap2"}) {
    const passwd_entry* e = pw_find_name(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->uid, 0) << name;
    EXPECT_FALSE(e->ids_valid) << name;
  }
}

namespace {

// The fault hook's script: the `g_fail_index`th call named `g_fail_call`
// (counted from 0) fails with EIO.
const char* g_fail_call = "read";
int g_fail_index = -1;
int g_calls_seen = 0;

int fail_one_call(const char* call, const char*) {
  if (strcmp(call, g_fail_call) != 0) return 0;
  return g_calls_seen++ == g_fail_index ? EIO : 0;
}

class ScopedCallFault {
 public:
  ScopedCallFault(const char* call, int index) {
    g_fail_call = call;
    g_fail_index = index;
    g_calls_seen = 0;
    set_sys_fault_hook(fail_one_call);
  }
  ~ScopedCallFault() { set_sys_fault_hook(nullptr); }
};

}  // namespace

TEST_F(LookupTest, AFailedReadIsNeverAnAnswer) {
  // A file of several reads whose last line is bob's, ending in a CR: only
  // the read after it, which finds the end, tells whether a line feed
  // follows, so a failure there must not pass for "no line feed".
  std::string content;
  for (int i = 0; content.size() < 200000; i++) {
    content += "user" + std::to_string(i) + ":x:" + std::to_string(i + 1) + ":1:::\r\n";
  }
  content += "bob:xx:1:2:B:/h:/bin/sh\r";
  file(content);
  int reads;
  {
    ScopedCallFault none("read", -1);
    const passwd_entry* e = pw_find_name("bob");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->shell, "/bin/sh\r");
    reads = g_calls_seen;
  }
  ASSERT_GE(reads, 3);
  for (int i = 0; i < reads; i++) {
    SCOPED_TRACE("read " + std::to_string(i) + " of " + std::to_string(reads) + " fails");
    {
      ScopedCallFault fail("read", i);
      EXPECT_EQ(pw_find_name("bob"), nullptr);
    }
    {
      ScopedCallFault fail("read", i);
      char hash[PW_LINE_SIZE];
      EXPECT_EQ(pw_sample_hash(hash, sizeof hash), -1);  // "x" is no hash; "xx" is bob's
    }
    {
      // An account found before the failed read stands: it was read whole.
      ScopedCallFault fail("read", i);
      EXPECT_EQ(pw_find_uid(1) != nullptr, i > 0);
    }
  }
  ScopedCallFault fail("open", 0);
  EXPECT_EQ(pw_find_name("user0"), nullptr);
}
