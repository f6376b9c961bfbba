#include "login/password_check.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

/// A hash of `password` by the method of `prefix` ("$y$", "$6$", ...), with
/// a fresh salt, as a passwd file written by current tools holds it.
std::string modern_hash(const char* prefix, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data = {};
  const char* h = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return h ? h : "";
}

}  // namespace

TEST(PasswordMatches, TraditionalDes) {
  const std::string h = des_hash("password");
  struct Case {
    const char* typed;
    bool want;
  } cases[] = {
      {"password", true},    {"password123", true},  // only the first eight characters count
      {"passwordXYZ", true}, {"passwor", false},    {"Password", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(password_matches(c.typed, h.c_str()), c.want) << c.typed;

  // A hash is compared whole and exactly.
  std::string upper = h;
  upper[5] = upper[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(password_matches("password", upper.c_str()));
  EXPECT_FALSE(password_matches("password", h.substr(0, 12).c_str()));
  EXPECT_FALSE(password_matches("password", (h + "x").c_str()));
}

TEST(PasswordMatches, ModernHashes) {
  for (const char* prefix : {"$y$", "$2b$", "$6$", "$5$", "$1$"}) {
    std::string h = modern_hash(prefix, "correct horse");
    ASSERT_FALSE(h.empty()) << prefix << " is not available";
    ASSERT_EQ(h.compare(0, strlen(prefix), prefix), 0);
    EXPECT_TRUE(password_matches("correct horse", h.c_str())) << h;
    EXPECT_FALSE(password_matches("correct hors", h.c_str())) << h;
    EXPECT_FALSE(password_matches("correct horse!", h.c_str())) << h;
    EXPECT_FALSE(password_matches("", h.c_str())) << h;
  }
  // Beyond eight characters every character counts.
  std::string h = modern_hash("$6$", "password123");
  EXPECT_FALSE(password_matches("password", h.c_str()));
  EXPECT_FALSE(password_matches("password124", h.c_str()));
}

TEST(PasswordMatches, FieldsThatAreNoHash) {
  struct Case {
    const char* what;
    std::string stored;
    const char* typed;
    bool want;
  } cases[] = {
      {"empty: no password", "", "anything", true},
      {"empty: no password", "", "", true},
      {"one character never matches", "x", "x", false},
      {"one character never matches", "x", "", false},
      {"one character never matches", "*", "", false},
      {"locked", "!" + des_hash("password"), "password", false},
      {"locked", "!", "", false},
      {"locked", "!!", "", false},
      {"disabled", "*", "anything", false},
      {"disabled", "*LK*", "", false},
      // The failure tokens of the hash routine are never a match.
      {"failure token", "*0", "", false},
      {"failure token", "*1", "", false},
      {"failure token", "*0", "*0", false},
      {"unknown method", "$zz$abc", "", false},
      {"bad DES salt", "a", "a", false},
      {"bad DES salt", "::xxxxxxxxxxx", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(password_matches(c.typed, c.stored.c_str()), c.want)
        << c.what << ": " << c.stored << " / " << c.typed;
  }
}

namespace {

// The settings of the hashes computed, through the check's observer.
std::vector<std::string> g_hashed;
void note_hash(const char* setting) { g_hashed.push_back(setting); }

/// Observes the hashes computed during its life.
class HashCounter {
 public:
  HashCounter() {
    g_hashed.clear();
    set_hash_observer(note_hash);
  }
  ~HashCounter() { set_hash_observer(nullptr); }
  const std::vector<std::string>& settings() const { return g_hashed; }
};

}  // namespace

TEST(PasswordMatches, SaysWhetherAHashWasComputed) {
  // A locked account ('!' before the hash) never matches, but costs the
  // work of its own hash, as before it was locked. Fields that hold no hash
  // cost nothing here: the caller spends the work elsewhere.
  const std::string h = modern_hash("$5$", "secret");
  const std::string des = des_hash("secret");
  struct Case {
    std::string stored;
    const char* typed;
    bool want;
    std::string setting;  // what was hashed; empty: nothing
  } cases[] = {
      {h, "secret", true, h},
      {h, "wrong", false, h},
      {des, "wrong", false, des},
      {"!" + h, "secret", false, h},
      {"!" + des, "secret", false, des},
      {"!!" + h, "secret", false, h},
      {"", "x", true, ""},
      {"*", "x", false, ""},
      {"x", "x", false, ""},
      {"!", "x", false, ""},
      {"!!", "x", false, ""},
      {"!x", "x", false, ""},
      {"*LK*", "x", false, ""},
      {"$zz$abc", "x", false, ""},
  };
  for (const Case& c : cases) {
    HashCounter counter;
    bool hashed = !c.setting.empty();
    EXPECT_EQ(password_matches(c.typed, c.stored.c_str(), &hashed), c.want) << c.stored;
    EXPECT_EQ(hashed, !c.setting.empty()) << c.stored;
    EXPECT_EQ(counter.settings(),
              c.setting.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.setting})
        << c.stored;
  }
}

TEST(SpendHashWork, HashesWithTheSettingBehindLockMarks) {
  const std::string h = modern_hash("$5$", "secret");
  struct Case {
    std::string setting;
    std::string hashed;  // empty: no hash could be computed
  } cases[] = {{h, h}, {"!" + h, h}, {"*", ""}, {"!", ""}, {"*LK*", ""}, {"$zz$abc", ""}};
  for (const Case& c : cases) {
    HashCounter counter;
    EXPECT_EQ(spend_hash_work("typed", c.setting.c_str()), !c.hashed.empty()) << c.setting;
    EXPECT_EQ(counter.settings(),
              c.hashed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.hashed});
  }
}
