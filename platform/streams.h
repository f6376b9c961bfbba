// The standard streams and text files, as text streams.
//
// Output: every line feed reaches the other side as CR LF exactly once. On a
// terminal that already turns LF into CR LF (OPOST and ONLCR) the LF is
// written as it is; everywhere else the stream writes CR LF itself.
// Standard output is line buffered on a terminal and fully buffered
// otherwise; standard error is line buffered.
#pragma once

#include <stddef.h>

#include "platform/text_reader.h"

class OutStream {
 public:
  constexpr OutStream(int fd, bool always_line_buffered)
      : fd_(fd), always_line_buffered_(always_line_buffered) {}
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;

  void write(const char* s, size_t n);
  void puts(const char* s);
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void flush();

 private:
  void set_up();
  void put(char c);

  int fd_;
  bool always_line_buffered_;
  bool set_up_ = false;
  bool write_cr_ = true;
  bool line_buffered_ = true;
  size_t len_ = 0;
  char buf_[4096] = {};
};

OutStream& std_out();
OutStream& std_err();
/// Flushes standard output and standard error.
void flush_std_streams();

/// Standard input, one buffer shared by line reads and key reads, so that a
/// line read never swallows the keys typed after it.
TextReader& std_in();

/// A text file open for reading, closed when the object goes. The
/// descriptor is not inherited by started programs.
class TextFile {
 public:
  explicit TextFile(const char* path);
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  bool is_open() const { return reader_.fd() >= 0; }
  /// As TextReader::read_piece.
  int read_piece(char* out, int size) { return reader_.read_piece(out, size); }

 private:
  TextReader reader_;
};
