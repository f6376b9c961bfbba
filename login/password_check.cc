#include "login/password_check.h"

#include <crypt.h>
#include <string.h>

namespace {

/// crypt(key, setting) compared with `expected` (nullptr: compare nothing).
/// The work area, which holds key material, is wiped before returning.
bool hash_equals(const char* key, const char* setting, const char* expected) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hash = crypt_rn(key, setting, &data, sizeof data);
  // crypt_rn gives nullptr on failure; never trust a failure token ("*0").
  bool equal =
      hash != nullptr && hash[0] != '*' && expected != nullptr && strcmp(hash, expected) == 0;
  explicit_bzero(&data, sizeof data);
  return equal;
}

}  // namespace

bool password_matches(const char* typed, const char* stored) {
  if (stored[0] == '\0') return true;
  if (stored[1] == '\0') return false;
  return hash_equals(typed, stored, stored);
}

void spend_hash_work(const char* typed, const char* setting) {
  hash_equals(typed, setting, nullptr);
}
