// The key reader over a pipe, through a read function that the input
// drives (chunk sizes, interrupted reads), and the password editor over
// the keys it gives. Checked: every key code is one keyboard.h names,
// an extended key's second code is a scan code, plain text (no Escape, no
// CR) comes through key for key, and the editor ends with a terminated
// text of at most PASSWORD_MAX characters.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "login/prompts.h"
#include "platform/keyboard.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Source {
  std::string data;
  size_t at = 0;
  std::vector<uint8_t> script;  // per read: 0 is interrupted (EINTR), n > 0 gives n
  size_t step = 0;
  bool interrupted = false;
} g_src;

ssize_t scripted_read(int, void* buf, size_t n) {
  uint8_t op = g_src.step < g_src.script.size() ? g_src.script[g_src.step++] : 255;
  if (op == 0) {
    g_src.interrupted = true;
    errno = EINTR;
    return -1;
  }
  size_t give = std::min({n, static_cast<size_t>(op), g_src.data.size() - g_src.at});
  memcpy(buf, g_src.data.data() + g_src.at, give);
  g_src.at += give;
  return static_cast<ssize_t>(give);
}

bool is_scan_code(int c) {
  static const int kCodes[] = {kScanHome, kScanUp,   kScanPgUp, kScanLeft, kScanRight, kScanEnd,
                               kScanDown, kScanPgDn, kScanIns,  kScanDel,  kScanF11,   kScanF12};
  if (c >= kScanF1 && c < kScanF1 + 10) return true;
  for (int k : kCodes) {
    if (c == k) return true;
  }
  return false;
}

class ReaderKeys : public KeySource {
 public:
  explicit ReaderKeys(KeyReader& keys) : keys_(keys) {}
  int next_key() override {
    // Enough keys for every byte and every read of the script, then an
    // end, so that a reader that never ends is found rather than hung on.
    FUZZ_CHECK(++count_ < 100000, "the editor never ended");
    return keys_.read_key();
  }

 private:
  KeyReader& keys_;
  int count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool edit = in.ConsumeBool();
  g_src = Source();
  g_src.script = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
  g_src.data = in.ConsumeRemainingBytesAsString();

  TextReader text(ready_fd(), false, scripted_read);
  KeyReader keys(text);
  if (edit) {
    char buf[PASSWORD_MAX + 2];
    memset(buf, 'G', sizeof buf);
    ReaderKeys source(keys);
    PasswordEnd r = edit_password(source, buf);
    FUZZ_CHECK(r != PasswordEnd::kTimedOut, "timed out without a deadline");
    FUZZ_CHECK(memchr(buf, '\0', PASSWORD_MAX + 1) != nullptr, "no terminator");
    FUZZ_CHECK(buf[PASSWORD_MAX + 1] == 'G', "written past the buffer");
    return 0;
  }

  std::vector<int> got;
  const size_t bound = g_src.data.size() + g_src.script.size() + 8;
  for (size_t i = 0; i < bound; i++) {
    int k = keys.read_key();
    FUZZ_CHECK(k >= -1 && k <= 255, "key code %d", k);
    got.push_back(k);
  }
  // Without Escape or CR every byte is a key of its own, and the end of
  // input reads as Enter. Otherwise extended keys come as two codes, the
  // second a scan code (checked when no byte 224 can pass for the first).
  bool plain = g_src.data.find('\x1b') == std::string::npos &&
               g_src.data.find('\r') == std::string::npos && !g_src.interrupted;
  if (plain) {
    for (size_t i = 0; i < got.size(); i++) {
      int want = i < g_src.data.size() ? static_cast<unsigned char>(g_src.data[i]) : 13;
      FUZZ_CHECK(got[i] == want, "key %zu is %d, expected %d", i, got[i], want);
    }
  } else if (g_src.data.find('\xe0') == std::string::npos) {
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i] == KeyReader::kExtended) {
        FUZZ_CHECK(i + 1 < got.size() && is_scan_code(got[i + 1]),
                   "extended key without a scan code");
        i++;
      }
    }
  }
  return 0;
}
