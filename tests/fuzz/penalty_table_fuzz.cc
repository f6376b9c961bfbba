// The penalty table's file, any bytes where the table belongs: the first
// input byte chooses whether the rest is the file as it is (any size, any
// header) or the beginning of a file of the table's size (a header and
// records of the input's choosing, zeros after). Whatever is found, the
// table reads only records this program could have written, a change
// leaves a sound file of the table's size with the change in it, and the
// table never grows.
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/penalty_store.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

class Add : public PenaltyChange {
 public:
  int64_t worth(const PenaltyRecord& r) const override { return r.penalty_ms; }
  void apply(PenaltyRecord& r) const override {
    r.penalty_ms = 1000;
    r.updated_ms = 5;
    r.failures++;
  }
};

bool sound(const PenaltyRecord& r) {
  const PenaltySource& s = r.source;
  if (s.family != 4 && s.family != 6) return false;
  if (s.prefix > (s.family == 4 ? 32 : 128)) return false;
  for (int bit = s.prefix; bit < 128; bit++) {
    if (s.address[bit / 8] & (0x80 >> (bit % 8))) return false;
  }
  return r.penalty_ms >= 0 && r.updated_ms >= 0 && r.logged_ms >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string dir = fuzz_etc() + "/table";
  const std::string file = dir + "/" + kPenaltyFile;
  mkdir(dir.c_str(), 0700);
  chmod(dir.c_str(), 0700);
  unlink(file.c_str());
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot make %s", file.c_str());
  const bool whole_table = data[0] & 1;
  size_t n = size - 1;
  if (whole_table && n > static_cast<size_t>(kPenaltyTableSize)) n = kPenaltyTableSize;
  FUZZ_CHECK(write(fd, data + 1, n) == static_cast<ssize_t>(n), "cannot write");
  if (whole_table) FUZZ_CHECK(ftruncate(fd, kPenaltyTableSize) == 0, "cannot size");
  close(fd);

  PenaltyTable table(dir);
  std::vector<PenaltyRecord> all;
  FUZZ_CHECK(table.list(&all) == 0, "list failed: %s", table.problem().c_str());
  FUZZ_CHECK(all.size() <= kPenaltyTableCapacity, "%zu records", all.size());
  for (const PenaltyRecord& r : all) FUZZ_CHECK(sound(r), "an unsound record was read");

  PenaltySource s;
  s.family = 4;
  s.prefix = 32;
  for (int i = 0; i < 4; i++) s.address[i] = static_cast<uint8_t>(size >> (8 * i));
  PenaltyRecord before, after;
  int had = table.find(s, &before);
  FUZZ_CHECK(had == 0 || had == 1, "find gave %d: %s", had, table.problem().c_str());
  FUZZ_CHECK(table.update(s, Add()) == 0, "update failed: %s", table.problem().c_str());
  FUZZ_CHECK(table.find(s, &after) == 1, "the change is not found");
  FUZZ_CHECK(after.penalty_ms == 1000 && after.failures == (had == 1 ? before.failures + 1 : 1),
             "the change is not what was written");
  struct stat st;
  FUZZ_CHECK(lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 st.st_size == kPenaltyTableSize && (st.st_mode & 077) == 0,
             "the file is not sound after a change");
  return 0;
}
