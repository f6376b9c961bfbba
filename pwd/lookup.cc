#include <string.h>

#include <algorithm>

#include "etcfiles/etc_path.h"
#include "platform/streams.h"
#include "pwd/passwd.h"

namespace {

// The lookup's record and line buffer: the record's texts point into the
// buffer, so both are overwritten by the next lookup.
passwd_entry g_entry;
char g_line[PW_LINE_SIZE];

constexpr char kEmpty[] = "";

/// Equal but for the case of the letters A-Z; bytes above 127 must be equal.
bool same_name(const char* a, const char* b) {
  auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  for (; *a != '\0' && *b != '\0'; a++, b++) {
    if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

void semicolons_to_colons(char* s) {
  for (; *s != '\0'; s++) {
    if (*s == ';') *s = ':';
  }
}

/// Finds the next ':' from `p`, cuts the text there and returns what
/// follows, or nullptr when there is none.
char* cut_field(char* p) {
  char* colon = strchr(p, ':');
  if (colon == nullptr) return nullptr;
  *colon = '\0';
  return colon + 1;
}

}  // namespace

bool pw_parse_line(char* line, passwd_entry* e) {
  if (line[0] == '#') return false;
  e->home = kEmpty;
  e->shell = kEmpty;
  e->name = line;
  char* p = cut_field(line);
  if (p == nullptr) return false;
  e->password = p;
  if ((p = cut_field(p)) == nullptr) return false;
  e->uid = pw_decimal(p);
  if ((p = cut_field(p)) == nullptr) return false;
  e->gid = pw_decimal(p);
  if ((p = cut_field(p)) == nullptr) return false;
  e->fullname = p;
  char* home = cut_field(p);
  if (home == nullptr) return true;
  e->home = home;
  char* shell = cut_field(home);
  if (shell == nullptr) return true;  // the home keeps its ';' here
  e->shell = shell;
  semicolons_to_colons(home);
  semicolons_to_colons(shell);
  return true;
}

namespace {

/// Reads the account file into `line` piece by piece and returns the first
/// account for which `wanted` holds, or nullptr.
template <typename Wanted>
const passwd_entry* scan(char* line, passwd_entry* e, Wanted wanted) {
  if (etc_path(line, PW_LINE_SIZE, "passwd") != 0) return nullptr;
  TextFile file(line);
  if (!file.is_open()) return nullptr;
  int n;
  while ((n = file.read_piece(line, PW_LINE_SIZE)) > 0) {
    if (line[n - 1] == '\n') line[n - 1] = '\0';
    if (pw_parse_line(line, e) && wanted(*e)) return e;
  }
  return nullptr;
}

}  // namespace

int32_t pw_decimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') p++;
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; p++) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

namespace {

/// The lookup's rule: the name when one is given, or else the uid.
bool matches(const passwd_entry& e, const char* name, int32_t uid) {
  return (name != nullptr && same_name(name, e.name)) || (uid != -1 && uid == e.uid);
}

}  // namespace

const passwd_entry* pw_lookup(const char* name, int32_t uid) {
  return scan(g_line, &g_entry, [&](const passwd_entry& e) { return matches(e, name, uid); });
}

const passwd_entry* pw_lookup_text(std::string_view text, const char* name, int32_t uid,
                                   passwd_entry* e, char* line) {
  size_t pos = 0;
  while (pos < text.size()) {
    // The pieces a file read gives: at most 255 characters, ending after
    // the first line feed.
    size_t n = std::min(PW_LINE_SIZE - 1, text.size() - pos);
    const void* lf = memchr(text.data() + pos, '\n', n);
    if (lf != nullptr)
      n = static_cast<size_t>(static_cast<const char*>(lf) - (text.data() + pos)) + 1;
    memcpy(line, text.data() + pos, n);
    line[n] = '\0';
    pos += n;
    if (line[n - 1] == '\n') line[n - 1] = '\0';
    if (pw_parse_line(line, e) && matches(*e, name, uid)) return e;
  }
  return nullptr;
}

const passwd_entry* pw_find_name(const char* name) { return pw_lookup(name, -1); }

const passwd_entry* pw_find_uid(int32_t uid) { return pw_lookup(nullptr, uid); }

int pw_sample_hash(char* out, size_t size) {
  char line[PW_LINE_SIZE];
  passwd_entry e;
  const passwd_entry* found =
      scan(line, &e, [](const passwd_entry& a) { return strlen(a.password) >= 2; });
  int r = -1;
  if (found != nullptr && strlen(found->password) < size) {
    strcpy(out, found->password);
    r = 0;
  }
  explicit_bzero(line, sizeof line);
  return r;
}
