// The account-line parser and the lookup, against a reference reader of the
// account file written from the rules in pwd/passwd.h: whole lines of at
// most 255 characters after the CR LF rule (a final Ctrl-Z not read), the
// letters A-Z matched in either case, no empty name, the first match wins.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "pwd/hash_cost.h"
#include "pwd/passwd.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint8_t mode = in.ConsumeIntegral<uint8_t>();
  uint8_t pick = in.ConsumeIntegral<uint8_t>();
  std::string typed = in.ConsumeRandomLengthString(40);
  std::string file = in.ConsumeRemainingBytesAsString();

  // Every piece of the file through pw_parse_line, against the reference's
  // parse; the lookup's reference takes whole lines only.
  for (std::string piece : pieces_of(text_of_file(file), PW_LINE_SIZE)) {
    if (piece.back() == '\n') piece.pop_back();
    RefAccount want;
    bool ok = ref_parse_line(piece, &want);
    char line[PW_LINE_SIZE];
    memcpy(line, piece.data(), piece.size());
    line[piece.size()] = '\0';
    passwd_entry e;
    bool parsed = pw_parse_line(line, &e);
    FUZZ_CHECK(parsed == ok, "pw_parse_line(%s) gave %d", shown(piece).c_str(), parsed);
    if (parsed) expect_account(&e, &want, "pw_parse_line");
  }
  const std::vector<RefAccount> accounts = ref_accounts(text_of_file(file));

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

  const RefAccount* by_name = nullptr;
  const RefAccount* by_uid = nullptr;
  const RefAccount* sample = nullptr;
  for (const RefAccount& a : accounts) {
    if (by_name == nullptr && !name.empty() && ref_same_name(a.name, name)) by_name = &a;
    if (by_uid == nullptr && uid != -1 && a.uid == uid) by_uid = &a;
    // The first of the dearest hashes: the ranking is pw_hash_cost's own
    // (its table is tested in tests/pwd), the choice among lines is checked.
    uint64_t cost = pw_hash_cost(a.password.c_str());
    if (cost > (sample != nullptr ? pw_hash_cost(sample->password.c_str()) : 0)) sample = &a;
  }

  fuzz_etc();
  put_etc_file("passwd", file);
  expect_account(pw_find_name(name.c_str()), by_name, "pw_find_name");
  expect_account(pw_find_uid(uid), by_uid, "pw_find_uid");
  char out[PW_LINE_SIZE];
  int r = pw_sample_hash(out, sizeof out);
  FUZZ_CHECK((r == 0) == (sample != nullptr), "pw_sample_hash gave %d", r);
  if (r == 0) FUZZ_CHECK(out == sample->password, "pw_sample_hash gave %s", shown(out).c_str());
  return 0;
}
