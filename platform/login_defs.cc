/*
 * Looks up single numeric settings in the text of login.defs. The file is loaded into a string,
 * the last line naming the setting supplies its value text, and that text must parse as a whole
 * number. A missing file, setting or valid number leads to the caller's fallback or the default
 * mask. Nothing is cached: each lastlog_uid_max or take_login_defs_umask call reads the file
 * again.
 */
#include "platform/login_defs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr char kLoginDefs[] = "/etc/login.defs";
/// More than any login.defs holds (Debian's is some 13 kB): a larger file
/// is read this far.
constexpr size_t kMostRead = 1 << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

/// The number a login.defs value text holds, read as login.defs(5) reads
/// numbers (decimal, octal after a leading 0, hexadecimal after 0x): no
/// sign, no blank, nothing after it. False when it holds none.
bool number_value(const std::string& value, uint64_t* number) {
  // strtoull would itself skip leading blanks and accept a sign, turning "-1" into a huge number.
  if (value.empty() || value[0] < '0' || value[0] > '9') return false;
  char* rest = nullptr;
  errno = 0;
  unsigned long long n = strtoull(value.c_str(), &rest, 0);
  // "022" gives 18, while "08" stops at the 8 and is refused; overflow shows only in errno, hence
  // its reset above.
  if (*rest != '\0' || errno != 0) return false;
  *number = n;
  return true;
}

}  // namespace

bool login_defs_value(const char* text, size_t size, const char* name, std::string* value) {
  const size_t name_size = strlen(name);
  bool found = false;
  const char* end = text + size;
  for (const char* line = text; line < end;) {
    const char* line_end = static_cast<const char*>(memchr(line, '\n', end - line));
    if (line_end == nullptr) line_end = end;
    const char* p = line;
    while (p < line_end && is_blank(*p)) p++;
    // The strict > keeps p[name_size] inside the line; the blank required there stops UMASK from
    // matching a longer name.
    if (static_cast<size_t>(line_end - p) > name_size && memcmp(p, name, name_size) == 0 &&
        is_blank(p[name_size])) {
      p += name_size;
      while (p < line_end && is_blank(*p)) p++;
      const char* v_end = line_end;
      while (v_end > p && is_blank(v_end[-1])) v_end--;
      // A name followed only by blanks yields an empty value, which still replaces an earlier
      // line's.
      value->assign(p, v_end);
      found = true;
    }
    line = line_end + 1;
  }
  return found;
}

int login_defs_umask(const char* text, size_t size) {
  std::string value;
  uint64_t mask;
  if (!login_defs_value(text, size, "UMASK", &value) || !number_value(value, &mask) ||
      mask > 0777) {
    return kDefaultLoginUmask;
  }
  return static_cast<int>(mask);
}

std::string read_login_defs() {
  std::string text;
  int fd = open(kLoginDefs, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(static_cast<size_t>(st.st_size) < kMostRead ? st.st_size : kMostRead);
    size_t got = 0;
    // A read may return less than asked; the final resize drops whatever was not filled.
    while (got < text.size()) {
      ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  if (fd >= 0) close(fd);
  return text;
}

uint64_t lastlog_uid_max(uint64_t fallback) {
  std::string text = read_login_defs();
  std::string value;
  uint64_t max;
  if (!login_defs_value(text.data(), text.size(), "LASTLOG_UID_MAX", &value) ||
      !number_value(value, &max)) {
    return fallback;
  }
  return max;
}

void take_login_defs_umask() {
  std::string text = read_login_defs();
  umask(static_cast<mode_t>(login_defs_umask(text.data(), text.size())));
}
