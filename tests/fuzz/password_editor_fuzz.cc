// The password editor over scripted key codes: any codes the key reader can
// give, in any order. Checked: it ends at Enter (or at a keyboard
// interrupt, with nothing kept) with a terminated text of at most
// PASSWORD_MAX characters in the caller's buffer, and for the keys whose
// rule prompts.h states (printable keys, Backspace, Delete, Ctrl-U, Escape,
// the interrupt) the text is what those rules make of them.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "login/prompts.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class ScriptedKeys : public KeySource {
 public:
  explicit ScriptedKeys(std::vector<int> codes) : codes_(std::move(codes)) {}
  int next_key() override { return next_ < codes_.size() ? codes_[next_++] : 13; }

 private:
  std::vector<int> codes_;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<int> codes;
  bool rules_known = true;
  std::string model;
  bool model_ended = false;
  bool model_interrupted = false;
  while (in.remaining_bytes() > 0) {
    // Codes -1 to 255, as KeyReader::read_key gives them.
    int code = static_cast<int>(in.ConsumeIntegralInRange<int16_t>(-1, 255));
    codes.push_back(code);
    if (model_ended) continue;
    if (code == 13 || code == 10) {
      model_ended = true;
    } else if (code == -1) {
      // A keyboard interrupt: nothing typed is kept.
      model_ended = true;
      model_interrupted = true;
      model.clear();
    } else if (code == 8 || code == 127) {
      if (!model.empty()) model.pop_back();
    } else if (code == 21 || code == 27) {
      model.clear();
    } else if (code >= 32 && code < 127) {
      if (model.size() < static_cast<size_t>(PASSWORD_MAX)) model += static_cast<char>(code);
    } else {
      rules_known = false;
    }
  }
  char buf[PASSWORD_MAX + 2];
  memset(buf, 'G', sizeof buf);
  ScriptedKeys keys(codes);
  PasswordEnd r = edit_password(keys, buf);
  FUZZ_CHECK(r != PasswordEnd::kTimedOut, "timed out without a deadline");
  if (rules_known) {
    FUZZ_CHECK((r == PasswordEnd::kInterrupted) == model_interrupted, "ended as %d",
               static_cast<int>(r));
  }
  const void* end = memchr(buf, '\0', PASSWORD_MAX + 1);
  FUZZ_CHECK(end != nullptr, "no terminator within PASSWORD_MAX + 1 bytes");
  FUZZ_CHECK(buf[PASSWORD_MAX + 1] == 'G', "written past the buffer");
  if (rules_known) {
    FUZZ_CHECK(std::string(buf) == model, "got %s, expected %s", shown(buf).c_str(),
               shown(model).c_str());
  }
  return 0;
}
