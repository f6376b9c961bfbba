#include "login/password_check.h"

#include <crypt.h>
#include <string.h>

namespace {

HashObserver g_observer = nullptr;

/// The hash of a locked field: what follows the '!' put before it (tools
/// that lock twice put two).
const char* behind_lock_marks(const char* field) {
  while (*field == '!') field++;
  return field;
}

/// crypt(key, setting) compared with `expected` (nullptr: compare nothing);
/// *computed tells whether the routine gave a hash. The work area, which
/// holds key material, is wiped before returning.
bool hash_equals(const char* key, const char* setting, const char* expected, bool* computed) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hash = crypt_rn(key, setting, &data, sizeof data);
  // crypt_rn gives nullptr on failure; never trust a failure token ("*0").
  *computed = hash != nullptr && hash[0] != '*';
  if (*computed && g_observer != nullptr) g_observer(setting);
  bool equal = *computed && expected != nullptr && strcmp(hash, expected) == 0;
  explicit_bzero(&data, sizeof data);
  return equal;
}

}  // namespace

bool password_matches(const char* typed, const char* stored, bool* hashed) {
  bool computed = false;
  bool match = false;
  if (stored[0] == '\0') {
    match = true;
  } else if (stored[0] == '!') {
    computed = spend_hash_work(typed, stored);
  } else if (stored[1] != '\0') {
    match = hash_equals(typed, stored, stored, &computed);
  }
  if (hashed != nullptr) *hashed = computed;
  return match;
}

bool spend_hash_work(const char* typed, const char* setting) {
  bool computed;
  hash_equals(typed, behind_lock_marks(setting), nullptr, &computed);
  return computed;
}

void set_hash_observer(HashObserver observer) { g_observer = observer; }
