// Buffered reading of a descriptor, raw or as text.
//
// Text rules: a CR LF pair reads as one LF (a CR not followed by LF stays),
// and, for files, a Ctrl-Z that is the last byte is not returned.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

class TextReader {
 public:
  static constexpr int kEnd = -1;      ///< input has ended (or the descriptor is dead)
  static constexpr int kFailed = -2;   ///< the read was broken off by a signal, or failed
  static constexpr int kTimeout = -3;  ///< nothing arrived in the time allowed

  using ReadFn = ssize_t (*)(int fd, void* buf, size_t n);

  /// `is_file`: the descriptor is a file, not a terminal or pipe: a final
  /// Ctrl-Z is not read, and a failed read is a failure (a copy made from
  /// what was read would be incomplete), where on a terminal it means the
  /// line is dead and input has ended. `buffer`: where the bytes read
  /// wait to be taken, kept apart from the reader so that it costs memory
  /// only once something is read into it. `read` is the read(2) to use
  /// (nullptr: read(2) itself).
  template <size_t N>
  constexpr TextReader(int fd, bool is_file, char (&buffer)[N], ReadFn read = nullptr)
      : fd_(fd), is_file_(is_file), read_(read), buf_(buffer), size_(static_cast<int>(N)) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  int fd() const { return fd_; }

  /// Next byte (0..255) as it arrives, kEnd, kFailed or, past the deadline,
  /// kTimeout (also for a wait that a signal broke off after it). The byte is wiped from the buffer
  /// once taken, since it may belong to a password.
  int get_byte();

  /// Like get_byte, but when nothing is buffered waits at most timeout_ms;
  /// kTimeout when nothing came.
  int get_byte_within(int timeout_ms);

  /// Puts back the byte that the last get_byte or get_byte_within took, so
  /// that the next read, by whatever reader, gets it again.
  void unget_byte(int c);

  /// Says that the CR just taken ended a line (an Enter): an LF or NUL that
  /// comes right after it is the rest of a CR LF or CR NUL Enter, and the
  /// next read that takes it drops it, whenever it arrives. Nobody waits
  /// for it.
  void drop_rest_of_enter() { drop_rest_of_enter_ = true; }

  /// Next character under the text rules: a byte, kEnd, kFailed or
  /// kTimeout. A read that fails while looking at the byte after a CR (or a
  /// file's Ctrl-Z) fails the character; the CR (or Ctrl-Z) stays unread.
  int get_text();

  /// Reads one piece under the text rules: at most size - 1 characters,
  /// ending after the first line feed, then a terminator. Returns the number
  /// of characters stored, 0 when input had already ended, -1 when the read
  /// failed before the piece was complete, or kTimeout when the deadline
  /// passed first (what was stored is then unspecified).
  int read_piece(char* out, int size);

  /// True when a byte is buffered: the next read takes it without waiting.
  bool buffered() const { return pos_ < len_; }

  /// True once input has ended: every later read returns kEnd at once.
  bool ended() const { return ended_ && pos_ == len_; }

  /// From now on no read waits beyond `monotonic_ms` (on the clock of
  /// monotonic_ms()), and once it has passed, reads take only what is
  /// already buffered: a read that needs the descriptor gives kTimeout (so
  /// a stream of bytes cannot hold a reader past its deadline either). 0:
  /// no deadline.
  void set_deadline(long long monotonic_ms) { deadline_ms_ = monotonic_ms; }

  /// Drops (and wipes) whatever is buffered and not yet taken.
  void discard_buffered();

 private:
  /// Makes at least one byte available. Returns 1, kEnd, kFailed or kTimeout.
  int fill(int timeout_ms);
  /// Waits until a read would not block, at most timeout_ms (-1: as long
  /// as it takes) and never past the deadline. 1, kEnd, kFailed or kTimeout.
  int wait_readable(int timeout_ms);
  int peek_byte();
  /// What a wait that a signal broke off gives: kFailed, or kTimeout once
  /// the deadline has passed.
  int broken_off() const;

  int fd_;
  bool is_file_;
  bool ended_ = false;
  bool drop_rest_of_enter_ = false;  // the last byte taken was a CR that ended a line
  ReadFn read_;
  long long deadline_ms_ = 0;  // no wait goes past it; 0: none
  char* buf_;
  int size_;
  int pos_ = 0;
  int len_ = 0;
};
