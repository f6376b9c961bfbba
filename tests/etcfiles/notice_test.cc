/*
 * Checks show_file by running it in a child process with ETC set to a temporary directory, then
 * comparing the exit status and the captured output. The last test reads the same kind of file
 * through a login session on a pseudo-terminal.
 */
#include "etcfiles/notice.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/streams.h"
#include "tests/support/harness.h"

namespace {

// run_in_child takes a plain function: the file name is fixed.
int show_issue() { return show_file("issue") == 0 ? 0 : 1; }

}  // namespace

TEST(ShowFile, CopiesTheFileAsTextWithCrLfLineEnds) {
  struct Case {
    const char* name;
    // A std::string, so that a stored text can hold a NUL: of "ab\0cd\n" only "ab" is shown, its
    // line end being hidden too, and "ef" follows directly.
    std::string stored;
    std::string shown;
  } cases[] = {
      {"bare LF", "one\ntwo\n", "one\r\ntwo\r\n"},
      {"CR LF", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"last line without LF", "one\ntwo", "one\r\ntwo"},
      {"final Ctrl-Z", "one\n\x1a", "one\r\n"},
      {"inner Ctrl-Z", "o\x1an\n", "o\x1an\r\n"},
      {"lone CR", "a\rb\n", "a\rb\r\n"},
      {"NUL hides the rest of its piece", std::string("ab\0cd\nef\n", 9), "abef\r\n"},
      {"line over 255 shown whole", std::string(600, 'x') + "\n", std::string(600, 'x') + "\r\n"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("issue", c.stored);
    ScopedEnv etc("ETC", dir.path().c_str());
    RunResult r = run_in_child(show_issue, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.shown);
  }
}

TEST(ShowFile, NoFileNoDisplay) {
  TempDir dir;
  {
    ScopedEnv etc("ETC", dir.path().c_str());
    RunResult r = run_in_child(show_issue, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  // The file exists this time, so the failure comes from the lack of ETC alone.
  ScopedEnv no_etc("ETC", nullptr);
  dir.write("issue", "hello\n");
  EXPECT_EQ(run_in_child(show_issue, "").status, 1);
}

TEST(ShowFile, OnATerminalEachLineEndsInOneCrLf) {
  TempDir dir;
  dir.write("issue", "Welcome\nto the host\r\n");
  PtySession pty(TELNET_LOGIN, {"TELNET_COMSPEC=x", "ETC=" + dir.path()});
  ASSERT_TRUE(pty.expect("login: "));
  EXPECT_EQ(pty.output(), "Welcome\r\nto the host\r\nlogin: ");
}
