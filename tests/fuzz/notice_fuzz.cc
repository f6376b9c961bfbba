// The notice display: a file of any bytes, shown on standard output (here
// a file). Checked against the model: the text rules, then pieces of 255
// characters, each written up to its first NUL, every LF as CR LF.
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "etcfiles/notice.h"
#include "platform/streams.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

/// Standard output as a file of our own, so that what is shown can be read.
int shown_output() {
  static const int fd = [] {
    int f = memfd_create("notice-output", MFD_CLOEXEC);
    if (f < 0 || dup2(f, STDOUT_FILENO) < 0) abort();
    return f;
  }();
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int out = shown_output();
  if (ftruncate(out, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) abort();
  std::string file(reinterpret_cast<const char*>(data), size);
  fuzz_etc();
  put_etc_file("issue", file);

  int r = show_file("issue");
  std_out().flush();
  FUZZ_CHECK(r == 0, "show_file gave %d", r);
  std::string want;
  for (const std::string& piece : pieces_of(text_of_file(file), 256)) {
    want += with_crlf(piece.c_str());
  }
  std::string got = read_all(out);
  FUZZ_CHECK(got == want, "shown %s, expected %s", shown(got).c_str(), shown(want).c_str());
  FUZZ_CHECK(show_file("no-such-notice") == -1, "a missing notice was shown");
  return 0;
}
