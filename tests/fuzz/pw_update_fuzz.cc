// pw_update against a simple model of the file it should write: the lines
// whose name is exactly the entry's replaced by the entry's line (or left
// out for a deletion), the line appended when none matched, every other
// line (comments, overlong lines, lines without ':') kept whole, every line
// end CR LF; the former file kept as passwd.bak; an entry that cannot be
// stored refused with the file untouched.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "pwd/passwd.h"
#include "tests/fuzz/fuzz_support.h"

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
  std::vector<std::string> old_lines = ref_lines(text_of_file(old));
  if (!old_lines.empty() && !fields[0].empty() && fields[0][0] == '=') {
    const std::string& line = old_lines[fields[0].size() % old_lines.size()];
    fields[0] = line.substr(0, line.find(':')).c_str();
  }
  const std::string& name = fields[0];

  fuzz_etc();
  put_etc_file("passwd", old, existed);
  put_etc_file("passwd.bak", "earlier backup", true);

  passwd_entry e = {
      name.c_str(), fields[3].c_str(), fields[2].c_str(), fields[1].c_str(), fields[4].c_str(), uid,
      gid};
  const std::string line = ref_entry_line(e);
  bool refused = deleting ? strpbrk(name.c_str(), ":\r\n") != nullptr : !ref_storable(e);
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
  for (const std::string& l : existed ? old_lines : std::vector<std::string>{}) {
    std::string line_name;
    if (ref_line_name(l, &line_name) && line_name == name) {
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
