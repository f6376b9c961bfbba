#include "platform/streams.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/waits.h"

namespace {

// Standard output and standard error, each the other's partner.
struct StdStreams {
  OutStream out{STDOUT_FILENO, false, &err};
  OutStream err{STDERR_FILENO, true, &out};
};

constinit StdStreams g_std;
constinit TextReader g_in(STDIN_FILENO, false);
long long g_output_deadline = 0;  // no write waits past it; 0: none

/// Writes all of s; a descriptor that fails (a hung-up terminal) loses it,
/// and so does one that has no room for it by the output's deadline.
void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A non-blocking terminal whose reader takes nothing: waited for, as
      // long as the deadline allows.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Wake wake = wait_for(fd, POLLOUT, g_output_deadline, false);
        if (wake == Wake::kReady || wake == Wake::kInterrupted) continue;
      }
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

OutStream& std_out() { return g_std.out; }
OutStream& std_err() { return g_std.err; }
TextReader& std_in() { return g_in; }

void set_output_deadline(long long monotonic_ms) { g_output_deadline = monotonic_ms; }

void write_plain_stdout(const char* text) {
  g_std.out.flush();
  write_all(STDOUT_FILENO, text, strlen(text));
}

void flush_std_streams() {
  g_std.out.flush();
  g_std.err.flush();
}

void hold_std_streams(bool hold) {
  g_std.out.hold_lines(hold);
  g_std.err.hold_lines(hold);
}

void OutStream::set_up() {
  set_up_ = true;
  termios t;
  terminal_ = tcgetattr(fd_, &t) == 0;
  struct stat st;
  if (terminal_) rdev_ = fstat(fd_, &st) == 0 ? st.st_rdev : 0;
  write_cr_ = !(terminal_ && (t.c_oflag & OPOST) && (t.c_oflag & ONLCR));
  line_buffered_ = always_line_buffered_ || terminal_;
}

void OutStream::put(char c) {
  if (len_ == sizeof buf_) write_out();
  buf_[len_++] = c;
}

void OutStream::take_partners_text() {
  OutStream* p = partner_;
  if (p == nullptr || p->len_ == 0) return;
  // The partner's text is older than anything this stream holds (only one
  // of the two ever holds text), so it goes first.
  if (terminal_ && p->terminal_ && rdev_ == p->rdev_ && rdev_ != 0) {
    for (size_t i = 0; i < p->len_; i++) put(p->buf_[i]);
    p->len_ = 0;
  } else {
    p->write_out();
  }
}

void OutStream::write(const char* s, size_t n) {
  if (!set_up_) set_up();
  take_partners_text();
  bool line_end = false;
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '\n') {
      if (write_cr_) put('\r');
      line_end = true;
    }
    put(s[i]);
  }
  if (line_end && line_buffered_ && !hold_lines_) flush();
}

void OutStream::puts(const char* s) { write(s, strlen(s)); }

void OutStream::printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    write(small, static_cast<size_t>(n));
    return;
  }
  char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) return;
  va_start(args, format);
  vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  write(big, static_cast<size_t>(n));
  free(big);
}

void OutStream::write_out() {
  write_all(fd_, buf_, len_);
  len_ = 0;
}

void OutStream::flush() {
  if (partner_ != nullptr) partner_->write_out();
  write_out();
}

namespace {

/// Opens a file for reading; a directory is no file to read.
int open_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TextFile::TextFile(const char* path) : reader_(open_file(path), true) {}

TextFile::~TextFile() {
  if (reader_.fd() >= 0) close(reader_.fd());
}
