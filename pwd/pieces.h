// The pieces of the account file, as the lookup reads them.
//
// The file is read as text: a CR LF pair reads as one line feed, and a
// Ctrl-Z that is the file's last byte is not read. The text is then read in
// pieces of at most 255 characters, each ending after the first line feed,
// so a longer line is read as several pieces; each is parsed on its own.
//
// Inside a line the text is the file's bytes as they are (a line's only CR
// LF pair is its end), so every piece is a span of the bytes read. The
// reader hands each piece on where it lies, finding the line ends with
// memchr: no byte is copied or looked at one by one, and the caller looks
// closer only at a piece that may be the one it wants.
#pragma once

#include <stddef.h>
#include <string.h>
#include <sys/types.h>

#include <string_view>

#include "pwd/passwd.h"

/// Reads at most `n` bytes into `buf` as read(2) does: the number read, 0 at
/// the end of the file, -1 when the read failed.
using PwReadFn = ssize_t (*)(void* source, char* buf, size_t n);

class PwPieces {
 public:
  /// The most characters in a piece.
  static constexpr size_t kPiece = PW_LINE_SIZE - 1;
  /// What a read buffer holds beyond one read: the rest of a piece, and the
  /// byte after it that tells whether a CR or Ctrl-Z ends it.
  static constexpr size_t kSlack = kPiece + 1;

  /// The pieces of a file read through `read`, in `buf` (`size` bytes, more
  /// than kSlack; the larger, the fewer the reads).
  PwPieces(PwReadFn read, void* source, char* buf, size_t size)
      : p_(buf), end_(buf), read_(read), source_(source), buf_(buf), size_(size) {}

  /// The pieces of bytes already in memory. `file_rules`: they are the
  /// file's bytes, to be read under the text rules; otherwise they are text
  /// already read under them (a CR before a line feed is then a character).
  PwPieces(std::string_view data, bool file_rules)
      : p_(data.data()), end_(data.data() + data.size()), at_end_(true), text_rules_(file_rules) {}

  PwPieces(const PwPieces&) = delete;
  PwPieces& operator=(const PwPieces&) = delete;

  /// Hands each piece, in order, to visit(const char* piece, size_t n) until
  /// it returns true. The piece's n characters come without the line feed
  /// that ended it and may hold any byte, NUL included; they stay in place
  /// only until visit returns. Returns 1 when visit returned true, 0 at the
  /// end of the text, or -1 when a read failed before the end: a piece is
  /// handed on only once every byte that decides it has been read.
  template <typename Visit>
  int each(Visit visit);

 private:
  /// Whether a piece that ends with `c` just before a read's end needs the
  /// next byte: a CR may be the start of a line end, a Ctrl-Z the file's end.
  bool needs_next(char c) const { return text_rules_ && (c == '\r' || c == 26); }

  /// Reads more after the bytes not yet handed on. 0, or -1 on failure.
  int fill();

  const char* p_;             // the next piece's first byte
  const char* end_;           // the end of the bytes read
  const char* lf_ = nullptr;  // the next line feed found, or end_ when none
  bool at_end_ = false;
  bool text_rules_ = true;
  PwReadFn read_ = nullptr;
  void* source_ = nullptr;
  char* buf_ = nullptr;
  size_t size_ = 0;
};

template <typename Visit>
int PwPieces::each(Visit visit) {
  // The positions are kept in locals while the pieces go by, and stored
  // back only to read more or to return.
  const char* p = p_;
  const char* lf = lf_;  // the next line feed, or end_ when there is none
  for (;;) {
    if (lf == nullptr || lf < p) {
      lf = p != end_ ? static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end_ - p)))
                     : nullptr;
      if (lf == nullptr) lf = end_;
    }
    const char* piece = p;
    size_t k = static_cast<size_t>(lf - p);  // the bytes before the line feed
    size_t n;                                // the piece's characters, without it
    if (k < kPiece && lf != end_) {
      // The line ends in this piece: its line feed (or CR LF) ends it.
      n = text_rules_ && k > 0 && p[k - 1] == '\r' ? k - 1 : k;
      p = lf + 1;
    } else if (k == kPiece && lf != end_) {
      // 255 characters before the line feed: the line feed alone is the
      // next piece, unless a CR before it makes the pair.
      bool cr = text_rules_ && p[k - 1] == '\r';
      n = cr ? k - 1 : k;
      p = cr ? lf + 1 : p + kPiece;
    } else if (k > kPiece || (k == kPiece && !needs_next(p[kPiece - 1]))) {
      n = kPiece;  // a piece of a longer line
      p += kPiece;
    } else if (!at_end_) {
      p_ = p;
      if (fill() != 0) return -1;
      p = p_;
      lf = nullptr;
      continue;
    } else {
      // The last line, without a line feed; a Ctrl-Z that ends the file is
      // not read.
      n = text_rules_ && k > 0 && p[k - 1] == 26 ? k - 1 : k;
      p = end_;
      if (n == 0) {
        p_ = p;
        return 0;
      }
    }
    if (visit(piece, n)) {
      p_ = p;
      lf_ = lf;
      return 1;
    }
  }
}

/// The lookup over `pieces`: the first account whose name is `name` by the
/// login's rule (when not nullptr) or else whose uid is `uid` (when not -1),
/// parsed into `e` with its texts in `line` (PW_LINE_SIZE bytes); nullptr
/// when none is, or when a read failed before one was found.
const passwd_entry* pw_lookup_pieces(PwPieces& pieces, const char* name, int32_t uid,
                                     passwd_entry* e, char* line);
