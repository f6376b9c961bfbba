// What the login program records in login.log and login.bad, run after run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

/// The records of a log file without their time stamps; each must start
/// with a 17-character stamp and end in CR LF.
std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> out;
  if (text == "<missing>") return out;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    std::string line = text.substr(start, at - start);
    EXPECT_GT(line.size(), 17u);
    EXPECT_EQ(line[2], '/');
    EXPECT_EQ(line[8], ' ');
    out.push_back(line.substr(17));
  }
  EXPECT_EQ(start, text.size()) << "log does not end in CR LF";
  return out;
}

class DriverEventsTest : public testing::Test {
 protected:
  DriverEventsTest() {
    dir_.write("passwd", "bob:" + des_hash("secret") +
                             ":100:100:Bob:/home/bob:/bin/true\r\n"
                             "nohome:" +
                             des_hash("secret") + ":101:100:No Home::/bin/true\r\n");
  }
  RunResult run(const std::string& input) {
    return run_program(TELNET_LOGIN_NOPAUSE, {"TELNET_COMSPEC=x", "ETC=" + dir_.path()}, input);
  }

  TempDir dir_;
};

}  // namespace

TEST_F(DriverEventsTest, EachFlowRecordsItsEvents) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string input;
    Lines log;
    Lines bad;
  } cases[] = {
      {"login",
       "BOB\nsecret\n",
       {": telnet login started: ", ": user login: BOB", ": user logout: BOB"},
       {}},
      {"each failure, then login",
       "ghost\nx\nbob\nwrong\nnohome\nsecret\n\n\nbob\nsecret\n",
       {": telnet login started: ", ": user login: bob", ": user logout: bob"},
       {": no such user: ghost", ": wrong password for user: bob", ": login not permitted: nohome",
        ": no such user: "}},
      {"five failures",
       "a\n1\nb\n2\nc\n3\nd\n4\ne\n5\n",
       {": telnet login started: "},
       {": no such user: a", ": no such user: b", ": no such user: c", ": no such user: d",
        ": no such user: e",
        ": telnet login aborted after maximum number of failed login attempts: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("login.log", "");
    dir_.write("login.bad", "");
    run(c.input);
    EXPECT_EQ(records(dir_.read("login.log")), c.log);
    EXPECT_EQ(records(dir_.read("login.bad")), c.bad);
  }
}

TEST_F(DriverEventsTest, IssueReplacesTheBanner) {
  RunResult without = run("bob\nsecret\n");
  EXPECT_EQ(without.out.substr(0, 7), "\r\nOS/2 ");

  dir_.write("issue", "Welcome.\n");
  RunResult with = run("bob\nsecret\n");
  EXPECT_EQ(with.out.substr(0, 17), "Welcome.\r\nlogin: ");

  dir_.write("issue", "");  // an empty notice counts as shown
  EXPECT_EQ(run("bob\nsecret\n").out.substr(0, 7), "login: ");
}

TEST(DriverWithoutEtc, LogsNothingAndShowsTheBanner) {
  TempDir cwd;  // nothing may appear anywhere: run in an empty directory
  RunResult r = run_program("/bin/sh", {"TELNET_COMSPEC=x"},
                            "bob\nsecret\nbob\nsecret\nbob\nsecret\nbob\nsecret\nbob\nsecret\n",
                            {"-c", "cd " + cwd.path() + " && exec " TELNET_LOGIN_NOPAUSE});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, 7), "\r\nOS/2 ");
  EXPECT_EQ(r.out.find("OS/2", 8), std::string::npos) << "banner shown only once";
  EXPECT_EQ(std::string(cwd.read("login.log")), "<missing>");
  EXPECT_EQ(std::string(cwd.read("login.bad")), "<missing>");
}

TEST_F(DriverEventsTest, TypedNamesCannotForgeOrDriveTheLog) {
  // Names as a user can type them at "login: " (a lone CR stays in the
  // line; the LF ends it). Shown with `cat`, each must stay on its own
  // record's line and send the reader's terminal nothing but text.
  const std::string names[] = {
      "x\r13/05/24 10:00:00: user login: root",
      "\x1b[2K\x1b[1A\x1b[2Kgone",
      "\x1b]0;owned\x07",
      "back\\slash\x7f\x08\x08",
      "caf\xc3\xa9",
  };
  std::string input;
  for (const std::string& name : names) input += name + "\nwrong\n";
  dir_.write("login.bad", "");
  run(input);
  std::vector<std::string> bad = records(dir_.read("login.bad"));
  ASSERT_EQ(bad.size(), 6u);  // five failures and the abort, no line more
  const std::string written[] = {
      "x\\x0d13/05/24 10:00:00: user login: root",
      "\\x1b[2K\\x1b[1A\\x1b[2Kgone",
      "\\x1b]0;owned\\x07",
      "back\\\\slash\\x7f\\x08\\x08",
      "caf\xc3\xa9",
  };
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(bad[i], ": no such user: " + written[i]);
  for (const std::string& record : bad) {
    for (unsigned char c : record) EXPECT_TRUE(c >= 32 && c != 127) << "byte " << int(c);
  }
}

TEST_F(DriverEventsTest, TheLoginRecordsShowTheTypedNameEscapedToo) {
  dir_.write("passwd", "b\\ob:" + des_hash("secret") + ":100:100:Bob:/home/bob:/bin/true\r\n");
  dir_.write("login.log", "");
  run("B\\OB\nsecret\n");
  EXPECT_EQ(records(dir_.read("login.log")),
            (std::vector<std::string>{": telnet login started: ", ": user login: B\\\\OB",
                                      ": user logout: B\\\\OB"}));
}

TEST(DriverEmptyName, IsNoAccountEvenWhereALineHasOne) {
  // Enter alone at "login: ", then the line's password, on a terminal.
  TempDir dir;
  dir.write("passwd", ":" + des_hash("secret") + ":65534:65534:E:/tmp:/bin/true\r\n");
  PtySession s(TELNET_LOGIN_NOPAUSE, {"TELNET_COMSPEC=x", "ETC=" + dir.path()});
  ASSERT_TRUE(s.expect("login: "));
  s.send("\r");
  ASSERT_TRUE(s.expect("password: ")) << s.output();
  s.send("secret\r");
  EXPECT_TRUE(s.expect("login failed.")) << s.output();
  EXPECT_EQ(s.output().find("login successful."), std::string::npos);
  s.hang_up();
  s.wait();
  EXPECT_NE(dir.read("login.bad").find(": no such user: \r\n"), std::string::npos)
      << dir.read("login.bad");
}
