// The administrators' tool end to end: the real program changes the file,
// the real login program then accepts or refuses the account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

class TelnetPasswdTest : public testing::Test {
 protected:
  /// Runs the tool on the temporary directory.
  RunResult tool(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--etc", dir_.path()});
    return run_program(TELNET_PASSWD, {"PATH=/usr/bin:/bin"}, input, args);
  }
  /// Adds an account with its password on standard input; asserts success.
  void add(const std::string& name, const std::string& password,
           std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"add", name, "--stdin"};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = tool(args, password + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  /// Whether the login program lets `name` in with `password`.
  bool logs_in(const std::string& name, const std::string& password) {
    RunResult r = run_program(TELNET_LOGIN_NOPAUSE, {"TELNET_COMSPEC=x", "ETC=" + dir_.path()},
                              name + "\n" + password + "\n");
    return r.status == 0;
  }
  /// A script that runs the tool with `args` (the pty fixture starts a
  /// program without arguments).
  std::string script(const std::string& args) {
    std::string path = dir_.file("run-tool");
    dir_.write("run-tool", "#!/bin/sh\nexec " + std::string(TELNET_PASSWD) + " --etc " +
                               dir_.path() + " " + args + "\n");
    chmod(path.c_str(), 0700);
    return path;
  }

  TempDir dir_;
};

}  // namespace

TEST_F(TelnetPasswdTest, AddThenLogInChangePasswordLockAndDelete) {
  add("bob", "first secret", {"--fullname", "Bob Smith"});
  EXPECT_TRUE(logs_in("bob", "first secret"));
  EXPECT_TRUE(logs_in("BOB", "first secret"));
  EXPECT_FALSE(logs_in("bob", "wrong"));
  std::string file = dir_.read("passwd");
  EXPECT_EQ(file.find("first secret"), std::string::npos);
  EXPECT_TRUE(file.starts_with("bob:$")) << file;
  EXPECT_TRUE(file.ends_with(":1000:1000:Bob Smith:/home/bob:/bin/sh\r\n")) << file;

  RunResult r = tool({"passwd", "Bob", "--stdin"}, "second\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(logs_in("bob", "first secret"));
  EXPECT_TRUE(logs_in("bob", "second"));
  EXPECT_EQ(dir_.read("passwd.bak"), file);

  ASSERT_EQ(tool({"lock", "bob"}).status, 0);
  EXPECT_FALSE(logs_in("bob", "second"));
  EXPECT_EQ(tool({"lock", "bob"}).status, 1);
  ASSERT_EQ(tool({"passwd", "bob", "--stdin"}, "third\n").status, 0);
  EXPECT_FALSE(logs_in("bob", "third")) << "a new password keeps the lock";
  ASSERT_EQ(tool({"unlock", "bob"}).status, 0);
  EXPECT_TRUE(logs_in("bob", "third"));
  EXPECT_EQ(tool({"unlock", "bob"}).status, 1);

  r = tool({"del", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(logs_in("bob", "third"));
  EXPECT_EQ(dir_.read("passwd"), "");
  r = tool({"del", "bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no account 'bob' in " + dir_.file("passwd")), std::string::npos) << r.err;
}

TEST_F(TelnetPasswdTest, DesHashesAndFieldOptions) {
  add("alice", "pw",
      {"--des", "--uid", "42", "--gid", "7", "--home", "C:\\home\\alice", "--shell",
       "C:\\os2\\cmd.exe /k"});
  std::string file = dir_.read("passwd");
  ASSERT_GT(file.size(), 20u);
  std::string hash = file.substr(6, 13);
  EXPECT_EQ(hash, des_hash("pw", hash.substr(0, 2).c_str()));
  EXPECT_EQ(file, "alice:" + hash + ":42:7::C;\\home\\alice:C;\\os2\\cmd.exe /k\r\n");
  EXPECT_TRUE(logs_in("alice", "pw"));

  // The next uid follows the highest one.
  add("bob", "pw");
  EXPECT_NE(dir_.read("passwd").find("bob:"), std::string::npos);
  ASSERT_EQ(tool({"mod", "bob", "--shell", "/bin/bash", "--fullname", "B"}).status, 0);
  RunResult r = tool({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME   UID   GID   FULL NAME  HOME           SHELL              HASH\n"
            "alice  42    7                C:\\home\\alice  C:\\os2\\cmd.exe /k  descrypt\n"
            "bob    1000  1000  B          /home/bob      /bin/bash          yescrypt\n");
  EXPECT_EQ(r.out.find(hash), std::string::npos);
}

TEST_F(TelnetPasswdTest, RefusesWhatWouldBreakTheFile) {
  add("bob", "pw");
  const std::string before = dir_.read("passwd");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"add", "BOB", "--stdin"}, "'BOB' already exists in"},
      {{"add", "eve:x", "--stdin"}, "a name cannot hold ':'"},
      {{"add", "#eve", "--stdin"}, "cannot start with '#'"},
      {{"add", "eve", "--stdin", "--fullname", "E\nroot::0:0:::/:/bin/sh"},
       "the full name cannot hold control characters"},
      {{"add", "eve", "--stdin", "--fullname", "E::/:/bin/sh"}, "the full name cannot hold ':'"},
      {{"add", "eve", "--stdin", "--home", "/h\r"}, "the home cannot hold control characters"},
      {{"add", "eve", "--stdin", "--shell", "a;b"}, "the shell cannot hold ';'"},
      {{"add", "eve", "--stdin", "--fullname", std::string(200, 'n')}, "would have"},
      {{"add", "eve", "--stdin", "--uid", "-1"}, "uid '-1' is not a number"},
      {{"add", "eve", "--stdin", "--gid", "12x"}, "gid '12x' is not a number"},
      {{"add", "eve"}, "standard input is not a terminal"},
      {{"mod", "bob"}, "nothing to change"},
      {{"mod", "eve", "--uid", "3"}, "no account 'eve'"},
      {{"lock", "bob", "--uid", "3"}, "option --uid does not apply to lock"},
      {{"frob"}, "unknown command 'frob'"},
      {{"list", "--bogus"}, "unknown option '--bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunResult r = tool(c.args, "pw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(dir_.read("passwd"), before);
  }
  // An empty password would let anyone in.
  RunResult r = tool({"add", "eve", "--stdin"}, "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("empty password"), std::string::npos) << r.err;
  EXPECT_EQ(dir_.read("passwd"), before);
}

TEST_F(TelnetPasswdTest, AnAccountWithUidMinusOneIsNotDeletedByAChange) {
  const std::string before = "bob:" + des_hash("pw") + ":-1:1:B:/b:/bin/sh\r\n";
  dir_.write("passwd", before);
  RunResult r = tool({"lock", "bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("uid -1"), std::string::npos) << r.err;
  EXPECT_EQ(dir_.read("passwd"), before);
  ASSERT_EQ(tool({"mod", "bob", "--uid", "9"}).status, 0);
  EXPECT_EQ(dir_.read("passwd"), "bob:" + des_hash("pw") + ":9:1:B:/b:/bin/sh\r\n");
}

TEST_F(TelnetPasswdTest, NamesTheFileWhenTheRewriteFails) {
  add("bob", "pw");
  const std::string before = dir_.read("passwd");
  ASSERT_EQ(mkdir(dir_.file("passwd.bak").c_str(), 0700), 0);  // cannot be removed
  RunResult r = tool({"lock", "bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir_.file("passwd") + " is unchanged and the new copy is kept as " +
                       dir_.file("passwd.new")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(dir_.read("passwd"), before);

  r = run_program(TELNET_PASSWD, {}, "", {"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("set ETC or give --etc DIR"), std::string::npos) << r.err;
  r = tool({"list"});
  EXPECT_EQ(r.status, 0);
  r = run_program(TELNET_PASSWD, {"ETC=" + dir_.file("none")}, "", {"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read " + dir_.file("none") + "/passwd"), std::string::npos);
}

TEST_F(TelnetPasswdTest, CheckReportsEveryProblem) {
  std::string good = des_hash("pw");
  std::string content;
  for (const std::string& line : {
           "alice:" + good + ":1:1:A:/a:/bin/sh",                           // 1
           "bob:" + good + ":2:2",                                          // 2
           "Alice:" + good + ":3:3:A:/a:/bin/sh",                           // 3
           "carol:" + good + ":4:4:C:/c:/bin/sh:" + std::string(300, 'x'),  // 4
           "dave:" + good + ":5:5:D::",                                     // 5
           std::string("erin::6:6:E:/e:/bin/sh"),                           // 6
           std::string("frank:$9$what:7:7:F:/f:/bin/sh"),                   // 7
       }) {
    content += line + "\r\n";
  }
  dir_.write("passwd", content);
  RunResult r = tool({"check"});
  EXPECT_EQ(r.status, 1);
  const std::string path = dir_.file("passwd");
  for (const std::string& want :
       {path + ":2: too few fields", path + ":3: 'Alice' differs from 'alice' on line 1",
        path + ":4: over 255 characters", path + ":5: 'dave' has no home directory",
        path + ":5: 'dave' has no shell", path + ":6: 'erin' has an empty password field",
        path + ":7: 'frank': the hash library cannot verify", path + ": 7 problems found"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }

  dir_.write("passwd", "# fine\r\nalice:" + good + ":1:1:A:/a:/bin/sh\r\n");
  r = tool({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, path + ": 1 account, no problems found\n");
}

TEST_F(TelnetPasswdTest, AsksForThePasswordTwiceWithoutEcho) {
  {
    PtySession s(script("add bob"), {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(s.expect("New password: "));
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
    EXPECT_EQ(s.wait(), 1);
  }
  EXPECT_EQ(dir_.read("passwd"), before);
}

TEST_F(TelnetPasswdTest, CtrlCAtThePromptGivesTheEchoBack) {
  PtySession s(script("add bob"), {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(s.expect("New password: "));
  s.send("abc\x03");
  EXPECT_EQ(s.wait(), 128 + 2);
  termios t;
  ASSERT_EQ(tcgetattr(s.master(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_FALSE(dir_.exists("passwd"));
}
