// PwTransaction, the read-check-change-write under one lock that pw_update
// and the admin tool use: lookups and several queued changes against the
// reference reader and a model of the file: each changed name's lines
// replaced by its last change (or left out for a removal), the changes of
// names no line had appended in the order first queued, everything else
// kept; committed as one rewrite, the former file kept as passwd.bak.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "pwd/passwd.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A queued change in the model: the line for the name, or "" to remove it.
struct Change {
  std::string name;
  std::string line;
  bool found = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool existed = in.ConsumeBool();
  const size_t ops = in.ConsumeIntegralInRange<size_t>(0, 6);
  struct Op {
    uint8_t kind;
    std::string fields[5];
    int32_t uid, gid;
  };
  std::vector<Op> script(ops);
  for (Op& op : script) {
    op.kind = in.ConsumeIntegral<uint8_t>();
    for (std::string& f : op.fields) f = in.ConsumeRandomLengthString(60).c_str();
    op.uid = in.ConsumeIntegral<int32_t>();
    op.gid = in.ConsumeIntegral<int32_t>();
  }
  const std::string old = in.ConsumeRemainingBytesAsString();
  const std::string text = existed ? text_of_file(old) : "";
  const std::vector<RefAccount> accounts = ref_accounts(text);
  const std::vector<std::string> lines = ref_lines(text);

  fuzz_etc();
  put_etc_file("passwd", old, existed);
  put_etc_file("passwd.bak", "earlier backup", true);
  PwTransaction t;
  FUZZ_CHECK(t.begin() == 0, "begin failed: errno %d", errno);
  FUZZ_CHECK(t.existed() == existed, "existed() is %d", t.existed());
  FUZZ_CHECK(std::string(t.text()) == text, "text() is %s", shown(std::string(t.text())).c_str());

  std::vector<Change> changes;
  for (Op& op : script) {
    std::string& name = op.fields[0];
    // A name of the file at times (in another case for a lookup).
    if (!lines.empty() && (op.kind & 0x80)) {
      std::string line_name;
      if (ref_line_name(lines[op.kind % lines.size()], &line_name)) name = line_name.c_str();
    }
    switch (op.kind % 3) {
      case 0: {
        std::string asked = name;
        if (op.kind & 0x40) {
          for (char& c : asked) {
            char lower = static_cast<char>(c | 0x20);
            if (lower >= 'a' && lower <= 'z') c ^= 0x20;
          }
        }
        expect_account(t.find_name(asked.c_str()), ref_find_name(accounts, asked), "find_name");
        break;
      }
      case 1: {
        if (op.uid == -1) op.uid = 0;
        passwd_entry e = {name.c_str(),
                          op.fields[3].c_str(),
                          op.fields[2].c_str(),
                          op.fields[1].c_str(),
                          op.fields[4].c_str(),
                          op.uid,
                          op.gid};
        bool storable = ref_storable(e);
        errno = 0;
        int r = t.put(e);
        FUZZ_CHECK(storable ? r == 0 : (r == -1 && errno == EINVAL), "put gave %d (errno %d)", r,
                   errno);
        if (!storable) break;
        Change* c = nullptr;
        for (Change& k : changes) c = k.name == name ? &k : c;
        if (c == nullptr) c = &changes.emplace_back(Change{name, "", false});
        c->line = ref_entry_line(e);
        break;
      }
      default: {
        bool removable = strpbrk(name.c_str(), ":\r\n") == nullptr;
        errno = 0;
        int r = t.remove(name.c_str());
        FUZZ_CHECK(removable ? r == 0 : (r == -1 && errno == EINVAL), "remove gave %d", r);
        if (!removable) break;
        Change* c = nullptr;
        for (Change& k : changes) c = k.name == name ? &k : c;
        if (c == nullptr) c = &changes.emplace_back(Change{name, "", false});
        c->line = "";
        break;
      }
    }
  }

  FUZZ_CHECK(t.commit() == 0, "commit failed: errno %d", errno);
  std::string want;
  for (const std::string& l : lines) {
    std::string line_name;
    Change* c = nullptr;
    if (ref_line_name(l, &line_name)) {
      for (Change& k : changes) c = k.name == line_name ? &k : c;
    }
    if (c == nullptr) {
      want += l;
    } else {
      c->found = true;
      want += c->line;
    }
  }
  for (const Change& c : changes) {
    if (c.found || c.line.empty()) continue;
    if (!want.empty() && want.back() != '\n') want += '\n';
    want += c.line;
  }
  std::string got = read_etc_file("passwd");
  FUZZ_CHECK(got == with_crlf(want), "wrote %s\nexpected %s", shown(got).c_str(),
             shown(with_crlf(want)).c_str());
  FUZZ_CHECK(read_etc_file("passwd.bak") == (existed ? old : "<missing>"),
             "the backup is not the former file");
  FUZZ_CHECK(read_etc_file("passwd.new") == "<missing>", "a copy was left behind");
  return 0;
}
