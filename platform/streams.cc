#include "platform/streams.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constinit OutStream g_out(STDOUT_FILENO, false);
constinit OutStream g_err(STDERR_FILENO, true);
constinit TextReader g_in(STDIN_FILENO, false);

/// Writes all of s; a descriptor that fails (a hung-up terminal) loses it.
void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

OutStream& std_out() { return g_out; }
OutStream& std_err() { return g_err; }
TextReader& std_in() { return g_in; }

void flush_std_streams() {
  g_out.flush();
  g_err.flush();
}

void OutStream::set_up() {
  set_up_ = true;
  termios t;
  bool terminal = tcgetattr(fd_, &t) == 0;
  write_cr_ = !(terminal && (t.c_oflag & OPOST) && (t.c_oflag & ONLCR));
  line_buffered_ = always_line_buffered_ || terminal;
}

void OutStream::put(char c) {
  if (len_ == sizeof buf_) flush();
  buf_[len_++] = c;
}

void OutStream::write(const char* s, size_t n) {
  if (!set_up_) set_up();
  bool line_end = false;
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '\n') {
      if (write_cr_) put('\r');
      line_end = true;
    }
    put(s[i]);
  }
  if (line_end && line_buffered_) flush();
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

void OutStream::flush() {
  write_all(fd_, buf_, len_);
  len_ = 0;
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
