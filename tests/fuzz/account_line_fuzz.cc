// The account-line parser and the lookup, against a reference reader of the
// account file written from its documented rules: 255-character pieces
// after the CR LF rule (a final Ctrl-Z not read), each piece parsed on its
// own, the letters A-Z matched in either case, the first match wins.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "pwd/passwd.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Account {
  std::string name, password, fullname, home, shell;
  int32_t uid = 0, gid = 0;
};

int32_t decimal(const std::string& s, size_t at) {
  while (at < s.size() && (s[at] == ' ' || (s[at] >= '\t' && s[at] <= '\r'))) at++;
  bool negative = at < s.size() && s[at] == '-';
  if (at < s.size() && (s[at] == '-' || s[at] == '+')) at++;
  uint32_t v = 0;
  for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; at++) v = v * 10 + (s[at] - '0');
  return static_cast<int32_t>(negative ? 0u - v : v);
}

std::string colons(std::string s) {
  for (char& c : s) {
    if (c == ';') c = ':';
  }
  return s;
}

/// One line (without its line feed) by the documented steps.
bool parse(std::string line, Account* a) {
  line = line.c_str();  // the reader sees a terminated text
  if (!line.empty() && line[0] == '#') return false;
  size_t c1 = line.find(':');
  if (c1 == std::string::npos) return false;
  size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string::npos) return false;
  size_t c3 = line.find(':', c2 + 1);
  if (c3 == std::string::npos) return false;
  size_t c4 = line.find(':', c3 + 1);
  if (c4 == std::string::npos) return false;
  a->name = line.substr(0, c1);
  a->password = line.substr(c1 + 1, c2 - c1 - 1);
  a->uid = decimal(line.substr(0, c3), c2 + 1);
  a->gid = decimal(line.substr(0, c4), c3 + 1);
  std::string rest = line.substr(c4 + 1);
  a->home = a->shell = "";
  size_t c5 = rest.find(':');
  if (c5 == std::string::npos) {
    a->fullname = rest;
    return true;
  }
  a->fullname = rest.substr(0, c5);
  std::string after = rest.substr(c5 + 1);
  size_t c6 = after.find(':');
  if (c6 == std::string::npos) {
    a->home = after;  // without a shell field the home keeps its ';'
    return true;
  }
  a->home = colons(after.substr(0, c6));
  a->shell = colons(after.substr(c6 + 1));
  return true;
}

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool hash_like(const std::string& password) {
  size_t i = password.find_first_not_of('!');
  std::string h = i == std::string::npos ? "" : password.substr(i);
  return h.size() >= 2 && h[0] != '*';
}

void expect_same(const passwd_entry* got, const Account* want, const char* what) {
  FUZZ_CHECK((got == nullptr) == (want == nullptr), "%s: found %d, expected %d", what,
             got != nullptr, want != nullptr);
  if (got == nullptr) return;
  FUZZ_CHECK(got->name == want->name, "%s: name %s", what, shown(got->name).c_str());
  FUZZ_CHECK(got->password == want->password, "%s: password %s", what,
             shown(got->password).c_str());
  FUZZ_CHECK(got->uid == want->uid && got->gid == want->gid, "%s: uid %d gid %d", what, got->uid,
             got->gid);
  FUZZ_CHECK(got->fullname == want->fullname, "%s: fullname %s", what,
             shown(got->fullname).c_str());
  FUZZ_CHECK(got->home == want->home, "%s: home %s, expected %s", what, shown(got->home).c_str(),
             shown(want->home).c_str());
  FUZZ_CHECK(got->shell == want->shell, "%s: shell %s, expected %s", what,
             shown(got->shell).c_str(), shown(want->shell).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint8_t mode = in.ConsumeIntegral<uint8_t>();
  uint8_t pick = in.ConsumeIntegral<uint8_t>();
  std::string typed = in.ConsumeRandomLengthString(40);
  std::string file = in.ConsumeRemainingBytesAsString();

  // The reference reading of the file; every piece through pw_parse_line.
  std::vector<Account> accounts;
  for (std::string piece : pieces_of(text_of_file(file), PW_LINE_SIZE)) {
    if (piece.back() == '\n') piece.pop_back();
    Account want;
    bool ok = parse(piece, &want);
    char line[PW_LINE_SIZE];
    memcpy(line, piece.data(), piece.size());
    line[piece.size()] = '\0';
    passwd_entry e;
    bool parsed = pw_parse_line(line, &e);
    FUZZ_CHECK(parsed == ok, "pw_parse_line(%s) gave %d", shown(piece).c_str(), parsed);
    if (parsed) {
      expect_same(&e, &want, "pw_parse_line");
      accounts.push_back(want);
    }
  }

  // A name of the file (its letters in another case at times), or typed.
  std::string name = typed.c_str();
  if ((mode & 1) && !accounts.empty()) {
    name = accounts[pick % accounts.size()].name.c_str();
    for (size_t i = 0; i < name.size() && i < 7; i++) {
      char lower = static_cast<char>(name[i] | 0x20);
      if (lower >= 'a' && lower <= 'z' && ((mode >> (i + 1)) & 1)) name[i] ^= 0x20;
    }
  }
  int32_t uid = accounts.empty() ? static_cast<int32_t>(pick) - 1
                                 : accounts[(pick + mode) % accounts.size()].uid;

  const Account* by_name = nullptr;
  const Account* by_uid = nullptr;
  const Account* sample = nullptr;
  for (const Account& a : accounts) {
    if (by_name == nullptr && same_name(a.name, name)) by_name = &a;
    if (by_uid == nullptr && uid != -1 && a.uid == uid) by_uid = &a;
    if (sample == nullptr && hash_like(a.password)) sample = &a;
  }

  fuzz_etc();
  put_etc_file("passwd", file);
  expect_same(pw_find_name(name.c_str()), by_name, "pw_find_name");
  expect_same(pw_find_uid(uid), by_uid, "pw_find_uid");
  char out[PW_LINE_SIZE];
  int r = pw_sample_hash(out, sizeof out);
  FUZZ_CHECK((r == 0) == (sample != nullptr), "pw_sample_hash gave %d", r);
  if (r == 0) FUZZ_CHECK(out == sample->password, "pw_sample_hash gave %s", shown(out).c_str());
  return 0;
}
