// The penalty policy on a clock of the test's own, and the reading of its
// settings and of the addresses they name.
#include "login/penalties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "login/penalty_settings.h"
#include "tests/support/harness.h"

namespace {

constexpr int64_t kSecond = 1000, kMinute = 60 * kSecond;

/// One source's record, driven by events at times of the test's choosing.
struct Source {
  PenaltySettings s;
  PenaltyRecord r;

  void fail(int64_t at) { add_penalty(s, r, at, s.failure_ms, true); }
  /// A connection that ends with five failures or at the timeout.
  void end(int64_t at) { add_penalty(s, r, at, s.failure_ms, false); }
  /// A connection made at `at`: refused (and counted) or let in.
  bool refused(int64_t at) { return count_refusal(s, r, at); }
};

/// The time from `from` on, in steps of `step`, until `src` is let in.
int64_t refused_for(Source src, int64_t from, int64_t step = kSecond) {
  int64_t t = from;
  while (refuses(src.s, src.r, t)) t += step;
  return t - from;
}

}  // namespace

// What the defaults promise, played on the clock.
TEST(PenaltyPolicy, AnHonestUserWhoMistypesIsNeverRefused) {
  struct Case {
    const char* what;
    std::vector<int64_t> failures;  // when each failed attempt was made
    bool ended;                     // the connection ended with five failures
  } cases[] = {
      {"two mistakes", {0, 5 * kSecond}, false},
      {"three mistakes", {0, 5 * kSecond, 10 * kSecond}, false},
      // The login's own pause of five seconds follows each failure.
      {"a whole connection of failures", {0, 5000, 10000, 15000, 20000}, true},
      {"three now, three more in ten minutes", {0, 5000, 10000, 600000, 605000, 610000}, false},
  };
  for (const Case& c : cases) {
    Source src;
    for (int64_t at : c.failures) src.fail(at);
    if (c.ended) src.end(c.failures.back());
    EXPECT_FALSE(src.refused(c.failures.back() + kSecond)) << c.what;
  }
}

TEST(PenaltyPolicy, TenFailuresWithinAMinuteAreRefusedForAtLeastAMinute) {
  // However the ten are spread over the minute, and without a connection
  // that ended after five (a guesser who hangs up early).
  for (int64_t spacing : {int64_t{0}, 3 * kSecond, 6 * kSecond, int64_t{6666}}) {
    Source src;
    for (int i = 0; i < 10; i++) src.fail(i * spacing);
    int64_t last = 9 * spacing;
    EXPECT_TRUE(refuses(src.s, src.r, last)) << spacing;
    EXPECT_GE(refused_for(src, last), kMinute) << spacing;
    EXPECT_EQ(src.r.failures, 10u);
  }
}

TEST(PenaltyPolicy, ASourceThatKeepsTryingReachesTheMaximumAndStaysThere) {
  Source src;
  for (int i = 0; i < 10; i++) src.fail(i * kSecond);
  // It comes back every ten seconds for an hour: refused each time, and
  // each refusal counts.
  int64_t t = 10 * kSecond;
  for (; t < 3600 * kSecond; t += 10 * kSecond) {
    ASSERT_TRUE(src.refused(t)) << t;
  }
  EXPECT_EQ(penalty_left_ms(src.s, src.r, t - 10 * kSecond), src.s.maximum_ms);
  EXPECT_EQ(src.r.refusals, 359u);
  EXPECT_EQ(src.r.failures, 10u);
  // Once it stops, it waits out the maximum, ten minutes, and no longer.
  int64_t stopped = t - 10 * kSecond;
  EXPECT_TRUE(refuses(src.s, src.r, stopped + 10 * kMinute - kSecond));
  EXPECT_FALSE(refuses(src.s, src.r, stopped + 10 * kMinute));
}

TEST(PenaltyPolicy, RefusedFromTheThresholdUntilThePenaltyHasRunOut) {
  Source src;
  src.s.threshold_ms = 60 * kSecond;
  src.s.failure_ms = 20 * kSecond;
  src.fail(0);
  src.fail(0);
  EXPECT_FALSE(refuses(src.s, src.r, 0)) << "40s is below the threshold";
  src.fail(0);
  EXPECT_TRUE(refuses(src.s, src.r, 0)) << "60s reaches it";
  // Refused until all of it has run out, not only down to the threshold.
  EXPECT_TRUE(refuses(src.s, src.r, 59 * kSecond));
  EXPECT_FALSE(refuses(src.s, src.r, 60 * kSecond));
  EXPECT_EQ(time_left_ms(src.s, src.r, 15 * kSecond), 45 * kSecond);
  // Afterwards the source starts afresh: one failure is not a refusal.
  src.fail(61 * kSecond);
  EXPECT_FALSE(refuses(src.s, src.r, 61 * kSecond));
  EXPECT_EQ(src.r.failures, 1u);
}

TEST(PenaltyPolicy, ThePenaltyRunsOutAtTheDecayAndGrowsUpToTheMaximum) {
  struct Case {
    int decay;        // seconds of penalty per minute
    int failures;     // at once
    int64_t left_at;  // when the penalty left is read
    int64_t left_ms;  // the penalty left then
    int64_t time_ms;  // and the time until it has run out
  } cases[] = {
      {60, 2, 10 * kSecond, 20 * kSecond, 20 * kSecond},
      {30, 2, 10 * kSecond, 25 * kSecond, 50 * kSecond},   // half as fast
      {120, 2, 10 * kSecond, 10 * kSecond, 5 * kSecond},   // twice as fast
      {60, 2, 40 * kSecond, 0, 0},                         // run out
      {60, 100, 0, 10 * kMinute, 10 * kMinute},            // no more than the maximum
      {3600, 100, 5 * kSecond, 5 * kMinute, 5 * kSecond},  // a minute's penalty per second
  };
  for (const Case& c : cases) {
    Source src;
    src.s.decay = c.decay;
    for (int i = 0; i < c.failures; i++) src.fail(0);
    EXPECT_EQ(penalty_left_ms(src.s, src.r, c.left_at), c.left_ms) << c.decay << " " << c.failures;
    EXPECT_EQ(time_left_ms(src.s, src.r, c.left_at), c.time_ms) << c.decay << " " << c.failures;
  }
}

TEST(PenaltyPolicy, ConnectionsThatEndWithoutAGuessCountToo) {
  // A connection that runs into the login timeout counts as one failure's
  // worth, without being a failure.
  Source src;
  for (int i = 0; i < 6; i++) src.end(0);
  EXPECT_TRUE(refuses(src.s, src.r, 0));
  EXPECT_EQ(src.r.failures, 0u);
}

TEST(PenaltyPolicy, ARecordFromBeforeTheClockStartedOverCountsAsNew) {
  // /run kept over a reboot: the record's time lies ahead of the clock.
  Source src;
  for (int i = 0; i < 10; i++) src.fail(5 * 3600 * kSecond);
  EXPECT_TRUE(refuses(src.s, src.r, 10 * kSecond));
  EXPECT_EQ(penalty_left_ms(src.s, src.r, 10 * kSecond), src.r.penalty_ms);
}

TEST(PenaltySettingsFile, MissingOrEmptyMeansTheDefaults) {
  std::vector<std::string> problems;
  for (const char* text : {"", "\n\n", "# nothing but comments\n   \n\t\n"}) {
    PenaltySettings s = parse_penalty_settings(text, &problems);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.threshold_ms, 90 * kSecond);
    EXPECT_EQ(s.failure_ms, 15 * kSecond);
    EXPECT_EQ(s.maximum_ms, 10 * kMinute);
    EXPECT_EQ(s.decay, 60);
    EXPECT_EQ(s.ipv4_block, 32);
    EXPECT_EQ(s.ipv6_block, 64);
    EXPECT_TRUE(s.exempt.empty());
  }
  EXPECT_EQ(problems, std::vector<std::string>{});
}

// The shipped file shows every setting with its default: read, it is the
// same as no file at all.
TEST(PenaltySettingsFile, TheShippedExampleHoldsTheDefaults) {
  std::ifstream f(SOURCE_DIR "/examples/penalties");
  ASSERT_TRUE(f) << "examples/penalties is missing";
  std::stringstream text;
  text << f.rdbuf();
  std::vector<std::string> problems;
  PenaltySettings s = parse_penalty_settings(text.str(), &problems);
  PenaltySettings d;
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(s.enabled, d.enabled);
  EXPECT_EQ(s.threshold_ms, d.threshold_ms);
  EXPECT_EQ(s.failure_ms, d.failure_ms);
  EXPECT_EQ(s.maximum_ms, d.maximum_ms);
  EXPECT_EQ(s.decay, d.decay);
  EXPECT_EQ(s.ipv4_block, d.ipv4_block);
  EXPECT_EQ(s.ipv6_block, d.ipv6_block);
  EXPECT_EQ(s.ipv6_site_block, d.ipv6_site_block);
  EXPECT_EQ(s.connections, d.connections);
  EXPECT_TRUE(s.exempt.empty());
  for (const char* name : {"enabled", "threshold", "failure", "maximum", "decay", "ipv4_block",
                           "ipv6_block", "ipv6_site_block", "connections", "exempt"}) {
    EXPECT_NE(text.str().find(std::string("\n") + name), std::string::npos)
        << name << " is not shown in the example";
  }
}

TEST(PenaltySettingsFile, EachSettingIsRead) {
  std::vector<std::string> problems;
  PenaltySettings s = parse_penalty_settings(
      "enabled no\r\n"
      "threshold 2m   # a comment after the value\n"
      "\tfailure\t30\n"
      "maximum 1h30m\n"
      "decay 120s\n"
      "ipv4_block 24\n"
      "ipv6_block 48\n"
      "ipv6_site_block 32\n"
      "connections 0\n"
      "exempt 192.0.2.9 198.51.100.0/24\n"
      "exempt 2001:db8::/32 ::ffff:203.0.113.7",
      &problems);
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.threshold_ms, 120 * kSecond);
  EXPECT_EQ(s.failure_ms, 30 * kSecond);
  EXPECT_EQ(s.maximum_ms, 5400 * kSecond);
  EXPECT_EQ(s.decay, 120);
  EXPECT_EQ(s.ipv4_block, 24);
  EXPECT_EQ(s.ipv6_block, 48);
  EXPECT_EQ(s.ipv6_site_block, 32);
  EXPECT_EQ(s.connections, 0);
  std::vector<std::string> exempt;
  for (const PenaltySource& n : s.exempt) exempt.push_back(source_text(n));
  EXPECT_EQ(exempt, (std::vector<std::string>{"192.0.2.9", "198.51.100.0/24", "2001:db8::/32",
                                              "203.0.113.7"}));
}

// A line that cannot be used is reported, and its setting keeps its
// default: never a refusal of everyone, never penalties switched off.
TEST(PenaltySettingsFile, BadLinesAreReportedAndKeepTheDefault) {
  struct Case {
    const char* line;
    const char* problem;
  } cases[] = {
      {"treshold 2m", "line 1: 'treshold' is no setting"},
      {"Threshold 2m", "line 1: 'Threshold' is no setting"},
      {"threshold",
       "line 1: 'threshold' needs a duration from 1s to 24h, such as 90s, 15m or 1h30m"},
      {"threshold 0",
       "line 1: 'threshold' needs a duration from 1s to 24h, such as 90s, 15m or 1h30m"},
      {"threshold 25h",
       "line 1: 'threshold' needs a duration from 1s to 24h, such as 90s, 15m or 1h30m"},
      {"threshold -5",
       "line 1: 'threshold' needs a duration from 1s to 24h, such as 90s, 15m or 1h30m"},
      {"threshold 1m30",
       "line 1: 'threshold' needs a duration from 1s to 24h, such as 90s, 15m or 1h30m"},
      {"threshold 1.5m",
       "line 1: 'threshold' needs a duration from 1s to 24h, such as 90s, 15m or 1h30m"},
      {"threshold 90 s",
       "line 1: 'threshold' needs a duration from 1s to 24h, such as 90s, 15m or 1h30m"},
      {"maximum 99999999999",
       "line 1: 'maximum' needs a duration from 1s to 24h, such as 90s, 15m or 1h30m"},
      {"enabled off", "line 1: 'enabled' needs yes or no"},
      {"enabled", "line 1: 'enabled' needs yes or no"},
      {"decay 0",
       "line 1: 'decay' needs the seconds of penalty that run out per minute, 1 to 3600"},
      {"decay 3601",
       "line 1: 'decay' needs the seconds of penalty that run out per minute, 1 to 3600"},
      {"decay 1m",
       "line 1: 'decay' needs the seconds of penalty that run out per minute, 1 to 3600"},
      {"ipv4_block 33", "line 1: 'ipv4_block' needs a prefix length from 8 to 32"},
      {"ipv4_block 7", "line 1: 'ipv4_block' needs a prefix length from 8 to 32"},
      {"ipv6_block 31", "line 1: 'ipv6_block' needs a prefix length from 32 to 128"},
      {"ipv6_block /64", "line 1: 'ipv6_block' needs a prefix length from 32 to 128"},
      {"ipv6_site_block 15", "line 1: 'ipv6_site_block' needs a prefix length from 16 to 128"},
      {"connections 10001",
       "line 1: 'connections' needs the connections one source may have at once, 0 (no limit) "
       "to 10000"},
      {"connections -1",
       "line 1: 'connections' needs the connections one source may have at once, 0 (no limit) "
       "to 10000"},
      {"exempt host.example",
       "line 1: 'exempt' takes addresses and networks; 'host.example' left out"},
      {"exempt 192.0.2.1/33 10.0.0.0/8x",
       "line 1: 'exempt' takes addresses and networks; "
       "'192.0.2.1/33', '10.0.0.0/8x' left out"},
      {"exempt ::ffff:192.0.2.1/64",
       "line 1: 'exempt' takes addresses and networks; "
       "'::ffff:192.0.2.1/64' left out"},
  };
  PenaltySettings d;
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    PenaltySettings s = parse_penalty_settings(c.line, &problems);
    EXPECT_EQ(problems, std::vector<std::string>{c.problem}) << c.line;
    EXPECT_EQ(s.enabled, d.enabled) << c.line;
    EXPECT_EQ(s.threshold_ms, d.threshold_ms) << c.line;
    EXPECT_EQ(s.maximum_ms, d.maximum_ms) << c.line;
    EXPECT_EQ(s.decay, d.decay) << c.line;
    EXPECT_EQ(s.ipv4_block, d.ipv4_block) << c.line;
    EXPECT_EQ(s.ipv6_block, d.ipv6_block) << c.line;
    EXPECT_TRUE(s.exempt.empty()) << c.line;
  }
  // A good line elsewhere in the file still counts, and lines are numbered.
  std::vector<std::string> problems;
  PenaltySettings s = parse_penalty_settings("# header\nthreshold 2m\nbogus\n", &problems);
  EXPECT_EQ(s.threshold_ms, 120 * kSecond);
  EXPECT_EQ(problems, std::vector<std::string>{"line 3: 'bogus' is no setting"});
  // A value with a NUL in it is not the address it starts with.
  problems.clear();
  s = parse_penalty_settings(std::string("exempt 192.0.2.1\0junk\n", 22), &problems);
  EXPECT_TRUE(s.exempt.empty());
  EXPECT_EQ(problems.size(), 1u);
}

// The file in the configuration directory: whatever is found there, the
// reader says what it could not use and the defaults hold.
TEST(PenaltySettingsFile, TheFileIsReadFromTheConfigurationDirectory) {
  TempDir etc;
  ScopedEnv env("ETC", etc.path().c_str());
  const std::string path = etc.file("penalties");
  struct Case {
    const char* what;
    void (*make)(const TempDir& dir);
    int64_t threshold_ms;
    std::string problem;  // after the path; "" for none
  } cases[] = {
      {"missing", [](const TempDir&) {}, 90 * kSecond, ""},
      {"a setting", [](const TempDir& d) { d.write("penalties", "threshold 1m\n"); }, kMinute, ""},
      {"a directory", [](const TempDir& d) { mkdir(d.file("penalties").c_str(), 0755); },
       90 * kSecond, " cannot be read: Is a directory; the defaults are used"},
      {"too large",
       [](const TempDir& d) {
         d.write("penalties", "threshold 1m\n" + std::string(kMostSettingsBytes, '#'));
       },
       90 * kSecond, " is larger than 64 KiB; the defaults are used"},
      {"a bad line", [](const TempDir& d) { d.write("penalties", "\nthreshold 0\n"); },
       90 * kSecond,
       " line 2: 'threshold' needs a duration from 1s to 24h, such as 90s, 15m or 1h30m"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path);
    c.make(etc);
    std::vector<std::string> problems;
    PenaltySettings s = read_penalty_settings(&problems);
    EXPECT_EQ(s.threshold_ms, c.threshold_ms) << c.what;
    EXPECT_EQ(problems, c.problem.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{path + c.problem})
        << c.what;
  }
  // Without a configuration directory: the defaults, nothing to say.
  ScopedEnv no_etc("ETC", nullptr);
  std::vector<std::string> problems;
  EXPECT_TRUE(read_penalty_settings(&problems).enabled);
  EXPECT_TRUE(problems.empty());
}

// A maximum lowered below the threshold must not switch refusals off.
TEST(PenaltySettingsFile, AMaximumBelowTheThresholdBecomesIt) {
  std::vector<std::string> problems;
  PenaltySettings s = parse_penalty_settings("maximum 1m\n", &problems);
  EXPECT_EQ(s.maximum_ms, kMinute);
  EXPECT_EQ(s.threshold_ms, kMinute);
  EXPECT_EQ(problems, std::vector<std::string>{
                          "threshold 1m30s is above maximum 1m; the maximum is the threshold"});
}

TEST(PenaltySettingsFile, TheExemptListIsBounded) {
  std::string text;
  for (int i = 0; i < 300; i++)
    text += "exempt 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  std::vector<std::string> problems;
  PenaltySettings s = parse_penalty_settings(text, &problems);
  EXPECT_EQ(s.exempt.size(), kMostExempt);
  EXPECT_EQ(problems.size(), 300 - kMostExempt);
}

TEST(PenaltySources, AddressesCountByTheirBlock) {
  struct Case {
    const char* address;
    int ipv4_block, ipv6_block;
    const char* source;  // nullptr: not counted
  } cases[] = {
      {"192.0.2.7", 32, 64, "192.0.2.7"},
      {"192.0.2.7", 24, 64, "192.0.2.0/24"},
      {"::ffff:192.0.2.7", 32, 64, "192.0.2.7"},  // an IPv4 client of an IPv6 socket
      {"::FFFF:192.0.2.7", 32, 64, "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", 32, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", 32, 64, "2001:db8:1:2::/64"},  // the same /64
      {"2001:db8:1:2:3:4:5:6", 32, 128, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:6", 32, 48, "2001:db8:1::/48"},
      {"::1", 32, 64, "::/64"},
      {"localhost", 32, 64, nullptr},
      {"attacker.example", 32, 64, nullptr},
      {"", 32, 64, nullptr},
      {"192.0.2.7:51796", 32, 64, nullptr},
      {"192.0.2.0/24", 32, 64, nullptr},
      {"1.2.3", 32, 64, nullptr},
  };
  for (const Case& c : cases) {
    PenaltySettings s;
    s.ipv4_block = c.ipv4_block;
    s.ipv6_block = c.ipv6_block;
    PenaltySource src;
    bool counted = source_of(c.address, s, &src);
    EXPECT_EQ(counted, c.source != nullptr) << c.address;
    if (counted && c.source != nullptr) {
      EXPECT_EQ(source_text(src), c.source) << c.address;
    }
  }
}

// The tiers an address counts for, narrowest first.
TEST(PenaltySources, AnAddressCountsForItselfItsBlockAndItsSite) {
  struct Case {
    const char* address;
    int ipv4_block, ipv6_block, ipv6_site_block;
    std::vector<std::string> sources;
  } cases[] = {
      {"192.0.2.7", 32, 64, 48, {"192.0.2.7"}},
      {"192.0.2.7", 24, 64, 48, {"192.0.2.7", "192.0.2.0/24"}},
      {"::ffff:192.0.2.7", 32, 64, 48, {"192.0.2.7"}},
      {"2001:db8:1:2:3:4:5:6", 32, 64, 48,
       {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"}},
      {"2001:db8:1:2:3:4:5:6", 32, 64, 56,
       {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/56"}},
      // A site no wider than the block is no tier; nor a block that is the
      // whole address.
      {"2001:db8:1:2:3:4:5:6", 32, 64, 64, {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"}},
      {"2001:db8:1:2:3:4:5:6", 32, 64, 128, {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"}},
      {"2001:db8:1:2:3:4:5:6", 32, 128, 48, {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"}},
      {"2001:db8:1:2:3:4:5:6", 32, 48, 64, {"2001:db8:1:2:3:4:5:6", "2001:db8:1::/48"}},
      {"localhost", 32, 64, 48, {}},
      {"2001:db8::/64", 32, 64, 48, {}},
  };
  for (const Case& c : cases) {
    PenaltySettings s;
    s.ipv4_block = c.ipv4_block;
    s.ipv6_block = c.ipv6_block;
    s.ipv6_site_block = c.ipv6_site_block;
    PenaltySource src[kMostTiers];
    std::vector<std::string> got;
    for (int i = 0, n = sources_of(c.address, s, src); i < n; i++) {
      got.push_back(source_text(src[i]));
    }
    EXPECT_EQ(got, c.sources) << c.address << " " << c.ipv6_block << " " << c.ipv6_site_block;
  }
}

// Each tier is refused from twice the threshold of the one inside it, never
// past the maximum (a tier that could not reach its threshold would never
// be refused).
TEST(PenaltySources, EachWiderTierIsRefusedFromTwiceTheThreshold) {
  PenaltySettings s;
  EXPECT_EQ(tier_settings(s, 0).threshold_ms, 90 * kSecond);
  EXPECT_EQ(tier_settings(s, 1).threshold_ms, 180 * kSecond);
  EXPECT_EQ(tier_settings(s, 2).threshold_ms, 360 * kSecond);
  for (int tier = 0; tier < kMostTiers; tier++) {
    EXPECT_EQ(tier_settings(s, tier).maximum_ms, s.maximum_ms);
    EXPECT_EQ(tier_settings(s, tier).failure_ms, s.failure_ms);
  }
  s.threshold_ms = 4 * kMinute;
  EXPECT_EQ(tier_settings(s, 1).threshold_ms, 8 * kMinute);
  EXPECT_EQ(tier_settings(s, 2).threshold_ms, s.maximum_ms);
}

TEST(PenaltySources, ExemptNetworksHoldTheirAddressesOnly) {
  std::vector<std::string> problems;
  PenaltySettings s =
      parse_penalty_settings("exempt 192.0.2.0/24 2001:db8:1::/48 198.51.100.7", &problems);
  struct Case {
    const char* address;
    bool exempt;
  } cases[] = {
      {"192.0.2.1", true},        {"192.0.2.255", true},    {"192.0.3.1", false},
      {"198.51.100.7", true},     {"198.51.100.8", false},  {"::ffff:192.0.2.9", true},
      {"2001:db8:1:ff::1", true}, {"2001:db8:2::1", false}, {"::1", false},
  };
  for (const Case& c : cases) {
    PenaltySource host;
    ASSERT_TRUE(parse_network(c.address, &host)) << c.address;
    EXPECT_EQ(exempt(s, host), c.exempt) << c.address;
  }
}
