#include "platform/login_defs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LoginDefsUmask, ReadsTheLastUmaskLineAsLoginDefsReadsNumbers) {
  struct Case {
    const char* text;
    int mask;
  } cases[] = {
      {"", 022},
      {"MAIL_DIR /var/mail\nUMASK\t\t027\nUID_MIN 1000\n", 027},
      {"UMASK 077", 077},           // no line end at the end
      {"UMASK 077\r\n", 077},       // CR LF
      {"  UMASK   0027  \n", 027},  // blanks around
      {"UMASK 23\n", 23},           // decimal
      {"UMASK 0x1f\n", 037},        // hexadecimal
      {"UMASK 0\n", 0},
      {"UMASK 0777\n", 0777},
      {"UMASK 027\nUMASK 077\n", 077},  // the last one counts
      {"# UMASK 077\n", 022},           // a comment
      {"  #UMASK 077\nUMASK 027\n", 027},
      {"UMASK_X 077\nXUMASK 077\n", 022},  // other names
      {"umask 077\n", 022},                // names are written in capitals
      {"UMASK\n", 022},                    // no value
      {"UMASK 1000\n", 022},               // more than a mask
      {"UMASK -1\n", 022},
      {"UMASK 027 # group\n", 022},      // not a number as a whole
      {"UMASK 089\n", 022},              // no octal number
      {"UMASK 077\nUMASK junk\n", 022},  // the last one, unusable
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(login_defs_umask(text.data(), text.size()), c.mask) << text;
  }
}

TEST(LoginDefsUmask, ReadsOnlyTheGivenBytes) {
  std::string text = "UMASK 027\nUMASK 077\n";
  EXPECT_EQ(login_defs_umask(text.data(), 10), 027);
  EXPECT_EQ(login_defs_umask(text.data(), 8), 02);  // "UMASK 02"
}

TEST(LoginDefsValue, FindsTheLastLineOfTheNameWithoutBlanks) {
  struct Case {
    const char* text;
    bool found;
    const char* value;
  } cases[] = {
      {"", false, ""},
      {"LASTLOG_UID_MAX 60000\n", true, "60000"},
      {"LASTLOG_UID_MAX\t 0x10000 \r\n", true, "0x10000"},
      {"LASTLOG_UID_MAX 100\nLASTLOG_UID_MAX 200", true, "200"},
      {"# LASTLOG_UID_MAX 100\n", false, ""},
      {"LASTLOG_UID_MAXX 100\nXLASTLOG_UID_MAX 100\n", false, ""},
      {"LASTLOG_UID_MAX\n", false, ""},  // a name alone is no setting
  };
  for (const Case& c : cases) {
    std::string text = c.text, value;
    EXPECT_EQ(login_defs_value(text.data(), text.size(), "LASTLOG_UID_MAX", &value), c.found)
        << text;
    if (c.found) {
      EXPECT_EQ(value, c.value) << text;
    }
  }
}

}  // namespace
