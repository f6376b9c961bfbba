// A log record with any typed detail: one line, ended by the only CR LF,
// with no other control byte in it, and a detail that reads back exactly
// (each \xHH a control byte, each \\ a backslash, every other byte itself).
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
  FUZZ_CHECK(unescaped(written) == detail, "%s reads back as %s", shown(written).c_str(),
             shown(unescaped(written)).c_str());
  return 0;
}
