// The standard streams and text files, as text streams.
//
// Output: every line feed reaches the other side as CR LF exactly once. On a
// terminal that already turns LF into CR LF (OPOST and ONLCR) the LF is
// written as it is; everywhere else the stream writes CR LF itself.
// Standard output is line buffered on a terminal and fully buffered
// otherwise; standard error is line buffered. A program that waits for the
// user can hold both streams' line ends instead (hold_std_streams) and
// flush before each wait, so that everything shown before a prompt leaves
// in one write.
//
// Standard output and standard error keep the order in which they were
// written: before one of them takes text, what the other holds goes first,
// in the same write when both are the same terminal.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "platform/text_reader.h"

class OutStream {
 public:
  /// `partner`: a stream that may share this one's terminal, kept in
  /// order with it (and it with this one); see pair_with.
  constexpr OutStream(int fd, bool always_line_buffered, OutStream* partner = nullptr)
      : fd_(fd), always_line_buffered_(always_line_buffered), partner_(partner) {}
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;

  void write(const char* s, size_t n);
  void puts(const char* s);
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// Writes what this stream (or its partner) holds.
  void flush();

  /// true: line ends no longer write the buffer; only flush() or a full
  /// buffer do. false: as the kind of stream says.
  void hold_lines(bool hold) { hold_lines_ = hold; }

  /// Keeps this stream and `other` in order: before either takes text,
  /// what the other holds is written first, or, when both are the same
  /// terminal, moved in front of it so that both leave in one write.
  void pair_with(OutStream& other) {
    partner_ = &other;
    other.partner_ = this;
  }

 private:
  void set_up();
  void put(char c);
  void write_out();
  void take_partners_text();

  int fd_;
  bool always_line_buffered_;
  OutStream* partner_;
  bool set_up_ = false;
  bool write_cr_ = true;
  bool line_buffered_ = true;
  bool hold_lines_ = false;
  bool terminal_ = false;  // fd_ is a terminal, the device rdev_
  dev_t rdev_ = 0;
  size_t len_ = 0;
  char buf_[4096] = {};
};

OutStream& std_out();
OutStream& std_err();
/// Flushes standard output and standard error.
void flush_std_streams();
/// Writes `text` to standard output as it is, line feeds unchanged: for
/// what scripts read (a version line), not for the telnet user's terminal.
void write_plain_stdout(const char* text);
/// true: standard output and standard error are written only when flushed
/// (or full), not at line ends: the program flushes before every wait
/// (prompt, pause, start of another program, end). false: as before.
void hold_std_streams(bool hold);

/// From now on no write of a stream waits past `monotonic_ms` (on the clock
/// of monotonic_ms()) for room on a non-blocking descriptor (a terminal in
/// the login's key mode, KeyMode): what has no room by then is lost. 0: no
/// deadline.
void set_output_deadline(long long monotonic_ms);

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
