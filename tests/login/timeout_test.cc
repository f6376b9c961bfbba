/*
 * Runs parse_login_timeout over a table: one to ten decimal digits give that many seconds, while
 * null, empty or other text gives 0.
 */
#include "login/timeout.h"

#include <gtest/gtest.h>

TEST(LoginTimeout, ValuesAndTheirLimits) {
  struct Case {
    const char* text;
    long long seconds;  // 0: no limit
  } cases[] = {
      {nullptr, 0},       {"", 0},
      {"0", 0},           {"60", 60},
      {"007", 7},         {"-5", 0},
      {"+5", 0},          {" 5", 0},
      {"5 ", 0},          {"5s", 0},
      {"abc", 0},         {"0x10", 0},
      {"1e3", 0},         {"9999999999", 9999999999LL},
      {"99999999999", 0},  // more than ten digits: no limit either way
  };
  for (const Case& c : cases) {
    // The streamed text tells which row failed; the null row shows as (unset).
    EXPECT_EQ(parse_login_timeout(c.text), c.seconds) << (c.text ? c.text : "(unset)");
  }
}
