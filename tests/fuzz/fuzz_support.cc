#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string& fuzz_etc() {
  static const std::string dir = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/fuzz-etc-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    setenv("ETC", tmpl.c_str(), 1);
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
