/*
 * Gives the fuzz targets a simple second reading of the account file to compare the real code
 * with, and a scratch directory for the files that code works on. File bytes become text in
 * text_of_file, pieces_of cuts the text as a reader with a fixed buffer would, and ref_parse_line
 * splits a piece into fields; ref_accounts applies the last two to a whole text. The file helpers
 * share the directory that fuzz_etc creates on its first call, so a file stays from one input to
 * the next until it is replaced.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pwd/passwd.h"

// Only one Ctrl-Z goes, and only as the last byte. A CR is dropped just when a LF follows
// directly: "a\r\r\n" becomes "a\r\n", and a lone CR stays.
std::string text_of_file(const std::string& bytes) {
  std::string raw = bytes;
  if (!raw.empty() && raw.back() == '\x1a') raw.pop_back();
  std::string text;
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return text;
}

// Cuts as fgets does with a buffer of `size` bytes: after a LF or after size - 1 characters. With
// size 4, "abcdef\n" gives "abc", "def" and "\n". No piece is empty, so callers may use back()
// unchecked.
std::vector<std::string> pieces_of(const std::string& text, size_t size) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    piece += c;
    if (c == '\n' || piece.size() == size - 1) {
      out.push_back(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

// A LF gets a CR even where one stands before it, so text_of_file restores the text exactly,
// unless it ends in Ctrl-Z.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

namespace {

// Reads as atoi does: blanks, one sign, then digits up to the first other byte; no digits give 0.
// The sum is unsigned so that overflow wraps instead of being undefined: "4294967295" gives -1.
int32_t decimal(const std::string& s, size_t at) {
  while (at < s.size() && (s[at] == ' ' || (s[at] >= '\t' && s[at] <= '\r'))) at++;
  bool negative = at < s.size() && s[at] == '-';
  if (at < s.size() && (s[at] == '-' || s[at] == '+')) at++;
  uint32_t v = 0;
  for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; at++) v = v * 10 + (s[at] - '0');
  return static_cast<int32_t>(negative ? 0u - v : v);
}

std::string colons(std::string s) {
  for (char& c : s) {
    if (c == ';') c = ':';
  }
  return s;
}

}  // namespace

// Four colons are the minimum, and *a is untouched when the result is false. An empty name is
// accepted here. The shell takes all that follows the sixth colon, further colons included.
bool ref_parse_line(std::string line, RefAccount* a) {
  line = line.c_str();  // the reader sees a terminated text
  if (!line.empty() && line[0] == '#') return false;
  size_t c1 = line.find(':');
  if (c1 == std::string::npos) return false;
  size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string::npos) return false;
  size_t c3 = line.find(':', c2 + 1);
  if (c3 == std::string::npos) return false;
  size_t c4 = line.find(':', c3 + 1);
  if (c4 == std::string::npos) return false;
  a->name = line.substr(0, c1);
  a->password = line.substr(c1 + 1, c2 - c1 - 1);
  a->uid = decimal(line.substr(0, c3), c2 + 1);
  a->gid = decimal(line.substr(0, c4), c3 + 1);
  std::string rest = line.substr(c4 + 1);
  a->home = a->shell = "";
  size_t c5 = rest.find(':');
  if (c5 == std::string::npos) {
    a->fullname = rest;
    return true;
  }
  a->fullname = rest.substr(0, c5);
  std::string after = rest.substr(c5 + 1);
  size_t c6 = after.find(':');
  if (c6 == std::string::npos) {
    a->home = after;  // without a shell field the home keeps its ';'
    return true;
  }
  a->home = colons(after.substr(0, c6));
  a->shell = colons(after.substr(c6 + 1));
  return true;
}

// Folds the ASCII letters only; bytes above 127 must be equal.
bool ref_same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  for (size_t i = 0; i < a.size(); i++) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::vector<RefAccount> ref_accounts(const std::string& text) {
  std::vector<RefAccount> accounts;
  const std::vector<std::string> pieces = pieces_of(text, PW_LINE_SIZE);
  bool line_start = true;
  for (size_t i = 0; i < pieces.size(); i++) {
    std::string piece = pieces[i];
    bool starts = line_start;
    bool ends = piece.back() == '\n';
    // Set before the skips below, so that a piece that is passed over still tells whether the next
    // one starts a line.
    line_start = ends;
    // Only a whole line is an account: not the tail of a longer one, nor
    // its start, unless what follows the piece is its line end alone (or
    // the end of the text).
    if (!starts) continue;
    // A line of exactly PW_LINE_SIZE - 1 characters fills its piece and leaves its LF as a piece
    // of its own; it still counts as whole.
    if (!ends && i + 1 < pieces.size() && pieces[i + 1] != "\n") continue;
    if (ends) piece.pop_back();
    RefAccount a;
    if (ref_parse_line(piece, &a)) accounts.push_back(a);
  }
  return accounts;
}

// The result points into `accounts` and is valid only while that vector is unchanged.
const RefAccount* ref_find_name(const std::vector<RefAccount>& accounts, const std::string& name) {
  if (name.empty()) return nullptr;  // an empty name is nobody's
  for (const RefAccount& a : accounts) {
    if (ref_same_name(a.name, name)) return &a;
  }
  return nullptr;
}

// Null on both sides is agreement: neither reading found an account.
void expect_account(const passwd_entry* got, const RefAccount* want, const char* what) {
  FUZZ_CHECK((got == nullptr) == (want == nullptr), "%s: found %d, expected %d", what,
             got != nullptr, want != nullptr);
  if (got == nullptr) return;
  FUZZ_CHECK(got->name == want->name, "%s: name %s", what, shown(got->name).c_str());
  FUZZ_CHECK(got->password == want->password, "%s: password %s", what,
             shown(got->password).c_str());
  FUZZ_CHECK(got->uid == want->uid && got->gid == want->gid, "%s: uid %d gid %d", what, got->uid,
             got->gid);
  FUZZ_CHECK(got->fullname == want->fullname, "%s: fullname %s", what,
             shown(got->fullname).c_str());
  FUZZ_CHECK(got->home == want->home, "%s: home %s, expected %s", what, shown(got->home).c_str(),
             shown(want->home).c_str());
  FUZZ_CHECK(got->shell == want->shell, "%s: shell %s, expected %s", what,
             shown(got->shell).c_str(), shown(want->shell).c_str());
}

// Unlike pieces_of this sets no length limit. Lines keep their LF, so joined together they give
// the text again.
std::vector<std::string> ref_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// A colon beyond the first PW_LINE_SIZE - 1 characters is not seen. One colon is enough here,
// where ref_parse_line wants four.
bool ref_line_name(const std::string& line, std::string* name) {
  std::string piece = line.substr(0, PW_LINE_SIZE - 1);
  if (piece.empty() || piece[0] == '#') return false;
  size_t colon = piece.find(':');
  if (colon == std::string::npos) return false;
  *name = piece.substr(0, colon);
  return true;
}

std::string ref_entry_line(const passwd_entry& e) {
  auto semicolons = [](std::string s) {
    for (char& c : s) {
      if (c == ':') c = ';';
    }
    return s;
  };
  return std::string(e.name) + ":" + e.password + ":" + std::to_string(e.uid) + ":" +
         std::to_string(e.gid) + ":" + e.fullname + ":" + semicolons(e.home) + ":" +
         semicolons(e.shell) + "\n";
}

// Refuses what would not read back as one account: a separator inside a field, a leading '#', or a
// line too long for one piece with its LF counted. Home and shell may hold colons, since
// ref_entry_line writes those as semicolons.
bool ref_storable(const passwd_entry& e) {
  auto has = [](const char* s, const char* bytes) { return strpbrk(s, bytes) != nullptr; };
  return !has(e.name, ":\r\n") && e.name[0] != '#' && !has(e.password, ":\r\n") &&
         !has(e.fullname, ":\r\n") && !has(e.home, "\r\n") && !has(e.shell, "\r\n") &&
         ref_entry_line(e).size() <= PW_LINE_SIZE - 1;
}

const std::string& fuzz_etc() {
  static const std::string dir = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/fuzz-etc-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    setenv("ETC", tmpl.c_str(), 1);
    // atexit takes a plain function, so the lambda can capture nothing and finds the directory
    // through ETC again. The error code keeps remove_all from throwing during exit.
    atexit([] {
      std::error_code ec;
      if (const char* etc = getenv("ETC")) std::filesystem::remove_all(etc, ec);
    });
    return tmpl;
  }();
  return dir;
}

void put_etc_file(const std::string& name, const std::string& bytes, bool exists) {
  std::string path = fuzz_etc() + "/" + name;
  // Unlinking first makes a new file with mode 0600, whatever the last input left under this name.
  unlink(path.c_str());
  if (!exists) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  close(fd);
}

std::string read_etc_file(const std::string& name) {
  std::string path = fuzz_etc() + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// A NUL becomes \x00, so the result can be printed whole through %s.
std::string shown(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 32 && c < 127 && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

// The write end is closed, so poll finds this descriptor ready at once and a read returns 0, the
// end of input. Callers share the one descriptor and must not close it.
int ready_fd() {
  static const int fd = [] {
    int p[2];
    if (pipe(p) != 0) abort();
    close(p[1]);
    return p[0];
  }();
  return fd;
}
