#include "platform/login_defs.h"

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

/// The value of a UMASK line's value text [begin, end), or -1.
int mask_value(const char* begin, const char* end) {
  while (end > begin && is_blank(end[-1])) end--;
  if (begin == end || *begin < '0' || *begin > '9') return -1;  // no sign, no blank
  std::string value(begin, end);
  char* rest = nullptr;
  long mask = strtol(value.c_str(), &rest, 0);
  if (*rest != '\0' || mask < 0 || mask > 0777) return -1;
  return static_cast<int>(mask);
}

}  // namespace

int login_defs_umask(const char* text, size_t size) {
  static const char kName[] = "UMASK";
  int mask = kDefaultLoginUmask;
  const char* end = text + size;
  for (const char* line = text; line < end;) {
    const char* line_end = static_cast<const char*>(memchr(line, '\n', end - line));
    if (line_end == nullptr) line_end = end;
    const char* p = line;
    while (p < line_end && is_blank(*p)) p++;
    size_t name_size = sizeof kName - 1;
    if (static_cast<size_t>(line_end - p) > name_size && memcmp(p, kName, name_size) == 0 &&
        is_blank(p[name_size])) {
      p += name_size;
      while (p < line_end && is_blank(*p)) p++;
      int value = mask_value(p, line_end);
      mask = value >= 0 ? value : kDefaultLoginUmask;
    }
    line = line_end + 1;
  }
  return mask;
}

void take_login_defs_umask() {
  int mask = kDefaultLoginUmask;
  int fd = open(kLoginDefs, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text(static_cast<size_t>(st.st_size) < kMostRead ? st.st_size : kMostRead, '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    mask = login_defs_umask(text.data(), got);
  }
  if (fd >= 0) close(fd);
  umask(static_cast<mode_t>(mask));
}
