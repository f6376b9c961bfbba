#include "etcfiles/etc_path.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"

TEST(EtcPath, JoinsEtcAndFileName) {
  struct Case {
    const char* etc;
    const char* expected;  // nullptr: no path
  } cases[] = {
      {"/etc/telnet", "/etc/telnet/passwd"},
      {"", "/passwd"},  // the empty text is the root directory
      {"relative", "relative/passwd"},
      {"/trailing/", "/trailing//passwd"},  // the value is used unchanged
      {nullptr, nullptr},                   // ETC unset
  };
  for (const Case& c : cases) {
    ScopedEnv etc("ETC", c.etc);
    char buf[ETC_PATH_SIZE];
    int r = etc_path(buf, sizeof buf, "passwd");
    if (c.expected == nullptr) {
      EXPECT_EQ(r, -1);
    } else {
      EXPECT_EQ(r, 0) << c.etc;
      EXPECT_STREQ(buf, c.expected);
    }
  }
}

TEST(EtcPath, APathThatDoesNotFitIsRefusedNotCut) {
  // "/passwd" is 7 characters: an ETC of 248 gives exactly 255.
  std::string fits(248, 'a');
  std::string too_long(249, 'a');
  char buf[ETC_PATH_SIZE];
  {
    ScopedEnv etc("ETC", fits.c_str());
    ASSERT_EQ(etc_path(buf, sizeof buf, "passwd"), 0);
    EXPECT_EQ(std::string(buf), fits + "/passwd");
  }
  {
    ScopedEnv etc("ETC", too_long.c_str());
    EXPECT_EQ(etc_path(buf, sizeof buf, "passwd"), -1);
    EXPECT_STREQ(buf, "");
  }
}
