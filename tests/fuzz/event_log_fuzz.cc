// A log record with any typed detail: one line, ended by the only CR LF,
// with no other control byte in it, C1 controls included, only valid UTF-8,
// and a detail that reads back exactly (each \xHH a byte, each \\ a
// backslash, every other byte itself).
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "etcfiles/event_log.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

/// The detail back from its written form, or "<bad>" for a form the
/// writer never makes (a lone backslash, hex digits not two lower-case).
std::string unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      i++;
    } else if (i + 3 < s.size() && s[i + 1] == 'x' &&
               s.substr(i + 2, 2).find_first_not_of("0123456789abcdef") == std::string::npos) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      return "<bad>";
    }
  }
  return out;
}

/// The first byte of `s` that starts no valid UTF-8 character, or starts a
/// C1 control (U+0080..U+009F); npos when there is none.
size_t first_bad_byte(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xc2 && c <= 0xdf ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return i;
    uint32_t code = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; k++) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return i;
      code = code << 6 | (b & 0x3f);
    }
    const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMin[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
        (code >= 0x80 && code <= 0x9f)) {
      return i;
    }
    i += n;
  }
  return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string detail(reinterpret_cast<const char*>(data), size);
  detail = detail.c_str();
  fuzz_etc();
  put_etc_file("login.bad", "", false);
  FUZZ_CHECK(log_event(LOG_FAILURE, "no such user", detail.c_str()) == 0, "not logged");
  std::string record = read_etc_file("login.bad");
  const std::string head = ": no such user: ";
  FUZZ_CHECK(record.size() >= 17 + head.size() + 2 && record.ends_with("\r\n"), "record %s",
             shown(record).c_str());
  FUZZ_CHECK(record.compare(17, head.size(), head) == 0, "record %s", shown(record).c_str());
  std::string written = record.substr(17 + head.size(), record.size() - 17 - head.size() - 2);
  for (unsigned char c : written) {
    FUZZ_CHECK(c >= 32 && c != 127, "byte %d in the record %s", c, shown(record).c_str());
  }
  FUZZ_CHECK(first_bad_byte(written) == std::string::npos, "no text at %zu of %s",
             first_bad_byte(written), shown(record).c_str());
  FUZZ_CHECK(unescaped(written) == detail, "%s reads back as %s", shown(written).c_str(),
             shown(unescaped(written)).c_str());
  return 0;
}
