#include "platform/system_log.h"

#include <signal.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/keyboard.h"
#include "platform/system.h"
#include "platform/waits.h"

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

namespace {

long long g_log_deadline = 0;  // the login's deadline; 0: none

/// The logger took no message in time: the run ends, as the user's
/// terminal needs it left. Async-signal-safe.
void log_stalled(int) {
  restore_terminal_mode();
  int signal = end_signal_received();
  if (signal != 0) die_by_signal(signal);
  _exit(1);
}

/// A timer that ends the run at the bound while it is armed.
class StalledLogWatch {
 public:
  StalledLogWatch() {
    static timer_t timer;
    static bool made = false;
    if (!made) {
      struct sigaction sa = {};
      sa.sa_handler = log_stalled;
      sigfillset(&sa.sa_mask);
      sigevent ev = {};
      ev.sigev_notify = SIGEV_SIGNAL;
      ev.sigev_signo = SIGRTMIN;
      made =
          sigaction(SIGRTMIN, &sa, nullptr) == 0 && timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
      if (!made) return;
    }
    timer_ = &timer;
    long long now = monotonic_ms();
    long long bound = (g_log_deadline > now ? g_log_deadline : now) + STALLED_LOG_GRACE_MS;
    itimerspec at = {};
    at.it_value = {static_cast<time_t>(bound / 1000), static_cast<long>(bound % 1000) * 1000000L};
    armed_ = timer_settime(*timer_, TIMER_ABSTIME, &at, nullptr) == 0;
  }
  ~StalledLogWatch() {
    itimerspec off = {};
    if (armed_) timer_settime(*timer_, 0, &off, nullptr);
  }
  StalledLogWatch(const StalledLogWatch&) = delete;
  StalledLogWatch& operator=(const StalledLogWatch&) = delete;

 private:
  timer_t* timer_ = nullptr;
  bool armed_ = false;
};

}  // namespace

void set_log_deadline(long long monotonic_ms) { g_log_deadline = monotonic_ms; }

void system_log(LogLevel level, const std::string& text) {
  if (geteuid() != 0) return;
  static bool opened = false;
  if (!opened) {
    // Connects at the first message; the C library's socket closes on exec.
    openlog(kIdent, LOG_PID, LOG_AUTHPRIV);
    opened = true;
  }
  std::string escaped = escape_controls(text.c_str());
  StalledLogWatch watch;
  syslog(priority(level), "%s", escaped.c_str());
}

void report_write_failure(const char* path, int error) {
  report_write_failure_text(path, strerror(error));
}

void report_write_failure_text(const char* path, const std::string& reason) {
  static std::vector<std::string> reported;  // made at the first failure
  for (const std::string& p : reported) {
    if (p == path) return;
  }
  reported.push_back(path);
  system_log(LogLevel::kError, std::string("cannot write ") + path + ": " + reason);
}
