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

namespace {

/// The length of the valid UTF-8 sequence at `p` for a character above
/// U+007F (the shortest form, no surrogate, at most U+10FFFF), or 0 when
/// the bytes there are none.
size_t utf8_length(const unsigned char* p) {
  unsigned char c = p[0];
  size_t n;
  unsigned min;
  unsigned code;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, code = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, code = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; i++) {
    // A NUL ends the text: it is no continuation byte either.
    if ((p[i] & 0xc0) != 0x80) return 0;
    code = code << 6 | (p[i] & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

void add_hex(std::string* out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[c >> 4];
  *out += kHex[c & 15];
}

}  // namespace

size_t escape_one(const char* text, std::string* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  unsigned char c = p[0];
  if (c < 32 || c == 127) {
    add_hex(out, c);
    return 1;
  }
  if (c == '\\') {
    *out += "\\\\";
    return 1;
  }
  if (c < 128) {
    *out += static_cast<char>(c);
    return 1;
  }
  size_t n = utf8_length(p);
  if (n == 0) {
    add_hex(out, c);  // not UTF-8: a byte of its own
    return 1;
  }
  // U+0080..U+009F, the C1 controls, which terminals act on as they do on
  // Escape sequences: each byte escaped.
  bool c1 = c == 0xc2 && p[1] <= 0x9f;
  for (size_t i = 0; i < n; i++) {
    if (c1) {
      add_hex(out, p[i]);
    } else {
      *out += static_cast<char>(p[i]);
    }
  }
  return n;
}

std::string escape_controls(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0';) p += escape_one(p, &out);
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
