// pw_update against a simple model of the file it should write: the lines
// whose name is exactly the entry's replaced by the entry's line (or left
// out for a deletion), the line appended when none matched, every other
// line (comments, overlong lines, lines without ':') kept whole, every line
// end CR LF; the former file kept as passwd.bak; an entry that cannot be
// stored refused with the file untouched.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pwd/passwd.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string semicolons(std::string s) {
  for (char& c : s) {
    if (c == ':') c = ';';
  }
  return s;
}

bool has_any(const std::string& s, const char* bytes) {
  return s.find_first_of(bytes) != std::string::npos;
}

/// The lines of `text`, each with its line feed (the last may lack one).
std::vector<std::string> lines_of(const std::string& text) {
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

/// Whether a line is an account line of exactly `name`, judged as the
/// rewrite reads it: by its first piece of at most 255 characters.
bool names(const std::string& line, const std::string& name) {
  std::string piece = line.substr(0, PW_LINE_SIZE - 1);
  if (piece.empty() || piece[0] == '#') return false;
  size_t colon = piece.find(':');
  return colon != std::string::npos && piece.substr(0, colon) == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool existed = in.ConsumeBool();
  const bool deleting = in.ConsumeIntegral<uint8_t>() < 64;
  std::string fields[5];  // name, password, full name, home, shell
  for (std::string& f : fields) f = in.ConsumeRandomLengthString(80).c_str();
  int32_t uid = in.ConsumeIntegral<int32_t>();
  if (deleting) {
    uid = -1;
  } else if (uid == -1) {
    uid = 0;
  }
  int32_t gid = in.ConsumeIntegral<int32_t>();
  std::string old = in.ConsumeRemainingBytesAsString();
  // Now and then a name of the file, so that lines are replaced.
  std::vector<std::string> old_lines = lines_of(text_of_file(old));
  if (!old_lines.empty() && !fields[0].empty() && fields[0][0] == '=') {
    const std::string& line = old_lines[fields[0].size() % old_lines.size()];
    fields[0] = line.substr(0, line.find(':')).c_str();
  }
  const std::string& name = fields[0];

  fuzz_etc();
  put_etc_file("passwd", old, existed);
  put_etc_file("passwd.bak", "earlier backup", true);

  std::string line = name + ":" + fields[1] + ":" + std::to_string(uid) + ":" +
                     std::to_string(gid) + ":" + fields[2] + ":" + semicolons(fields[3]) + ":" +
                     semicolons(fields[4]) + "\n";
  bool storable = !has_any(name, ":\r\n") && (name.empty() || name[0] != '#') &&
                  !has_any(fields[1], ":\r\n") && !has_any(fields[2], ":\r\n") &&
                  !has_any(fields[3], "\r\n") && !has_any(fields[4], "\r\n") &&
                  line.size() <= PW_LINE_SIZE - 1;
  bool refused = deleting ? has_any(name, ":\r\n") : !storable;

  passwd_entry e = {
      name.c_str(), fields[3].c_str(), fields[2].c_str(), fields[1].c_str(), fields[4].c_str(), uid,
      gid};
  errno = 0;
  int r = pw_update(e);
  if (refused) {
    FUZZ_CHECK(r == -1 && errno == EINVAL, "an entry that cannot be stored gave %d (errno %d)", r,
               errno);
    FUZZ_CHECK(read_etc_file("passwd") == (existed ? old : "<missing>"), "the file changed");
    return 0;
  }
  FUZZ_CHECK(r == 0, "pw_update failed: errno %d", errno);

  std::string want;
  bool found = false;
  std::vector<std::string> in_lines = existed ? old_lines : std::vector<std::string>{};
  for (const std::string& l : in_lines) {
    if (names(l, name)) {
      found = true;
      if (!deleting) want += line;
    } else {
      want += l;
    }
  }
  if (!found && !deleting) {
    if (!want.empty() && want.back() != '\n') want += '\n';
    want += line;
  }
  std::string got = read_etc_file("passwd");
  FUZZ_CHECK(got == with_crlf(want), "wrote %s\nexpected %s", shown(got).c_str(),
             shown(with_crlf(want)).c_str());
  FUZZ_CHECK(read_etc_file("passwd.bak") == (existed ? old : "<missing>"),
             "the backup is not the former file: %s", shown(read_etc_file("passwd.bak")).c_str());
  FUZZ_CHECK(read_etc_file("passwd.new") == "<missing>", "a copy was left behind");
  return 0;
}
