#include "platform/system_log.h"

#include <syslog.h>
#include <unistd.h>

namespace {

/// The tag of every message: the program's name, whatever file it was
/// started from, so that a filter can rely on it.
constexpr char kIdent[] = "telnet-login";

int priority(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return LOG_INFO;
    case LogLevel::kNotice:
      return LOG_NOTICE;
    case LogLevel::kError:
      return LOG_ERR;
  }
  return LOG_NOTICE;
}

}  // namespace

std::string escape_controls(const char* text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char* p = text; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c == 127) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void system_log(LogLevel level, const std::string& text) {
  if (geteuid() != 0) return;
  static bool opened = false;
  if (!opened) {
    // Connects at the first message; the C library's socket closes on exec.
    openlog(kIdent, LOG_PID, LOG_AUTHPRIV);
    opened = true;
  }
  syslog(priority(level), "%s", escape_controls(text.c_str()).c_str());
}
