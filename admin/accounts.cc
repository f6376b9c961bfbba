#include "admin/accounts.h"

#include <crypt.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "platform/streams.h"
#include "pwd/passwd.h"

namespace {

/// The name as the login compares it: the letters a-z as A-Z.
std::string folded(const std::string& name) {
  std::string f = name;
  for (char& c : f) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return f;
}

/// Parses one whole line (without its line feed) into `out`'s accounts or
/// its unusable lines.
void take_line(const std::string& text, int line, AccountFile* out) {
  if (text.empty() || text[0] == '#') return;
  char buf[PW_LINE_SIZE];
  memcpy(buf, text.data(), text.size());  // at most 255 characters
  buf[text.size()] = '\0';
  passwd_entry e;
  if (!pw_parse_line(buf, &e)) {
    out->unusable.push_back(
        {line, "too few fields: the login needs at least \"name:password:uid:gid:\""});
  } else {
    out->accounts.push_back({line, e.name, e.password, e.uid, e.gid, e.fullname, e.home, e.shell});
  }
  explicit_bzero(buf, sizeof buf);
}

struct Method {
  const char* prefix;
  const char* name;
};

// Prefixes of the hash methods, longest first where one begins another.
constexpr Method kMethods[] = {
    {"$y$", "yescrypt"},    {"$gy$", "gost-yescrypt"}, {"$7$", "scrypt"},  {"$2b$", "bcrypt"},
    {"$2a$", "bcrypt"},     {"$2y$", "bcrypt"},        {"$2x$", "bcrypt"}, {"$6$", "sha512crypt"},
    {"$5$", "sha256crypt"}, {"$sha1$", "sha1crypt"},   {"$md5", "sunmd5"}, {"$1$", "md5crypt"},
    {"$3$", "nt"},          {"_", "bsdicrypt"},
};

}  // namespace

int read_account_file(const char* path, AccountFile* out) {
  TextFile file(path);
  if (!file.is_open()) return -1;
  char piece[PW_LINE_SIZE];
  std::string pending;  // the first piece of the current line
  int pending_line = 0;
  bool overlong = false;
  bool line_start = true;
  int line = 0;
  auto finish = [&] {
    if (pending_line == 0) return;
    if (!pending.empty() && pending.back() == '\n') pending.pop_back();
    if (overlong) {
      out->unusable.push_back(
          {pending_line, "over 255 characters: the login reads it in pieces, each on its own"});
    } else {
      take_line(pending, pending_line, out);
    }
    explicit_bzero(pending.data(), pending.size());
    pending_line = 0;
  };
  int n;
  while ((n = file.read_piece(piece, sizeof piece)) > 0) {
    if (line_start) {
      finish();
      pending.assign(piece, static_cast<size_t>(n));
      pending_line = ++line;
      overlong = false;
    } else if (!(n == 1 && piece[0] == '\n')) {
      // A line of exactly 255 characters leaves only its line feed for a
      // second piece, which the login skips as an empty line.
      overlong = true;
    }
    line_start = piece[n - 1] == '\n';
  }
  finish();
  explicit_bzero(piece, sizeof piece);
  return 0;
}

std::vector<Problem> check_accounts(const AccountFile& file) {
  std::vector<Problem> found = file.unusable;
  std::map<std::string, const Account*> first;  // by folded name
  for (const Account& a : file.accounts) {
    const std::string who = "'" + a.name + "'";
    auto [it, is_new] = first.emplace(folded(a.name), &a);
    if (!is_new) {
      const Account& earlier = *it->second;
      const std::string where = std::to_string(earlier.line);
      if (earlier.name == a.name) {
        found.push_back({a.line, who + " repeats line " + where + ": only that line is used"});
      } else {
        found.push_back({a.line, who + " differs from '" + earlier.name + "' on line " + where +
                                     " only in letter case: only that line can log in"});
      }
    }
    if (a.uid == -1) {
      found.push_back({a.line, who + " has uid -1, which a rewrite takes for a deletion"});
    }
    if (a.home.empty()) found.push_back({a.line, who + " has no home directory: login refused"});
    if (a.shell.empty()) found.push_back({a.line, who + " has no shell: login refused"});
    if (a.password.empty()) {
      found.push_back({a.line, who + " has an empty password field: anyone may log in"});
    } else if (a.password.size() > 1 && a.password[0] != '!' &&
               !hash_verifiable(a.password.c_str())) {
      found.push_back({a.line, who + ": the hash library cannot verify its password field (" +
                                   hash_method(a.password.c_str()) + "): nobody can log in"});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Problem& x, const Problem& y) { return x.line < y.line; });
  return found;
}

std::string hash_method(const char* field) {
  if (field[0] == '\0') return "none";
  if (field[0] == '!') return "locked " + hash_method(field + 1);
  if (field[1] == '\0') return "disabled";
  for (const Method& m : kMethods) {
    if (strncmp(field, m.prefix, strlen(m.prefix)) == 0) return m.name;
  }
  if (strlen(field) == 13 && field[0] != '$') return "descrypt";
  return "unknown";
}

bool hash_verifiable(const char* field) {
  if (field[0] == '\0' || field[1] == '\0' || field[0] == '!') return false;
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hash = crypt_rn("", field, &data, sizeof data);
  // A hash of another length than the field's can never be equal to it.
  bool ok = hash != nullptr && hash[0] != '*' && strlen(hash) == strlen(field);
  explicit_bzero(&data, sizeof data);
  return ok;
}

int make_hash(const char* password, bool des, char* out, size_t size) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The empty prefix selects the traditional DES form; none, the library's
  // preferred method.
  if (crypt_gensalt_rn(des ? "" : nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return -1;
  }
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hash = crypt_rn(password, setting, &data, sizeof data);
  int r = -1;
  if (hash != nullptr && hash[0] != '*' && strlen(hash) < size) {
    strcpy(out, hash);
    r = 0;
  }
  explicit_bzero(&data, sizeof data);
  return r;
}
