// Buffered reading of a descriptor, raw or as text.
//
// Text rules: a CR LF pair reads as one LF (a CR not followed by LF stays),
// and, for files, a Ctrl-Z that is the last byte is not returned.
#pragma once

class TextReader {
 public:
  static constexpr int kEnd = -1;      ///< input has ended (or the descriptor is dead)
  static constexpr int kFailed = -2;   ///< the read was broken off, e.g. by a signal
  static constexpr int kTimeout = -3;  ///< nothing arrived in the time allowed

  constexpr TextReader(int fd, bool drop_final_ctrl_z)
      : fd_(fd), drop_final_ctrl_z_(drop_final_ctrl_z) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  int fd() const { return fd_; }

  /// Next byte (0..255) as it arrives, kEnd or kFailed. The byte is wiped
  /// from the buffer once taken, since it may belong to a password.
  int get_byte();

  /// Like get_byte, but when nothing is buffered waits at most timeout_ms;
  /// kTimeout when nothing came.
  int get_byte_within(int timeout_ms);

  /// Puts back the byte that the last get_byte or get_byte_within took, so
  /// that the next read, by whatever reader, gets it again.
  void unget_byte(int c);

  /// Next character under the text rules: a byte, kEnd or kFailed.
  int get_text();

  /// Reads one piece under the text rules: at most size - 1 characters,
  /// ending after the first line feed, then a terminator. Returns the number
  /// of characters stored, 0 when input had already ended, or -1 when the
  /// read failed before the piece was complete (what was stored is then
  /// unspecified).
  int read_piece(char* out, int size);

  /// True once input has ended: every later read returns kEnd at once.
  bool ended() const { return ended_ && pos_ == len_; }

 private:
  /// Makes at least one byte available. Returns 1, kEnd, kFailed or kTimeout.
  int fill(int timeout_ms);
  int peek_byte();

  int fd_;
  bool drop_final_ctrl_z_;
  bool ended_ = false;
  int pos_ = 0;
  int len_ = 0;
  char buf_[4096] = {};
};
