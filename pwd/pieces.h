// The pieces of the account file, as the lookup reads them.
//
// The file is read as text: a CR LF pair reads as one line feed, and a
// Ctrl-Z that is the file's last byte is not read. The text is then read in
// pieces of at most 255 characters, each ending after the first line feed,
// so a longer line is read as several pieces. Only a whole line holds an
// account: a piece that does not start its line never does, and neither
// does the first piece of a longer line (its last field may be cut short).
// So the pieces that matter are the lines of at most 255 characters, each
// of them one piece.
//
// Inside a line the text is the file's bytes as they are (a line's only CR
// LF pair is its end), so every line is a span of the bytes read. The
// reader hands each such line on where it lies, finding the line ends with
// memchr, and passes over the bytes of a longer line unseen: no byte is
// copied or looked at one by one, and the caller looks closer only at a
// line that may be the one it wants.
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
  /// The most characters in a piece, and so in a line that holds an account.
  static constexpr size_t kPiece = PW_LINE_SIZE - 1;
  /// What a read buffer holds beyond one read: the rest of a line of a
  /// piece, and the byte after it that tells whether a CR or Ctrl-Z ends it.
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

  /// Hands each line of at most kPiece characters (a whole piece), in
  /// order, to visit(const char* line, size_t n) until it returns true;
  /// longer lines are passed over. The line's n characters come without its
  /// line end and may hold any byte, NUL included; they stay in place only
  /// until visit returns. Returns 1 when visit returned true, 0 at the end
  /// of the text, or -1 when a read failed before the end: a line is handed
  /// on only once every byte that decides it has been read.
  template <typename Visit>
  int each_line(Visit visit);

 private:
  /// Reads more after the bytes not yet handed on. 0, or -1 on failure.
  int fill();

  const char* p_;    // the next line's first byte
  const char* end_;  // the end of the bytes read
  bool at_end_ = false;
  bool text_rules_ = true;
  PwReadFn read_ = nullptr;
  void* source_ = nullptr;
  char* buf_ = nullptr;
  size_t size_ = 0;
};

template <typename Visit>
int PwPieces::each_line(Visit visit) {
  // The position and the end of the bytes read are kept in locals while the
  // lines go by (visit may call out, after which the compiler would fetch
  // members again), and stored back only to read more or to return.
  const char* p = p_;
  const char* end = end_;
  const bool text_rules = text_rules_;
  for (;;) {
    const char* lf = p != end
                         ? static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)))
                         : nullptr;
    if (lf != nullptr) {
      const char* line = p;
      p = lf + 1;
      size_t n = static_cast<size_t>(lf - line);
      if (text_rules && n > 0 && lf[-1] == '\r') n--;
      if (n <= kPiece && visit(line, n)) {
        p_ = p;
        return 1;
      }
      continue;
    }
    // No line feed in the bytes read.
    size_t k = static_cast<size_t>(end - p);
    if (at_end_) {
      // The last line, without a line feed; a Ctrl-Z that ends the file is
      // not read.
      size_t n = text_rules && k > 0 && p[k - 1] == 26 ? k - 1 : k;
      p_ = end;
      return n > 0 && n <= kPiece && visit(p, n) ? 1 : 0;
    }
    if (k <= kSlack) {
      // Room for the rest of a line of a piece, and for the CR or Ctrl-Z
      // after it that may end it.
      p_ = p;
      if (fill() != 0) return -1;
    } else {
      // More than a piece and a CR: too long, whatever follows. Its bytes
      // are passed over, read after read, up to its line feed.
      do {
        p_ = end_;
        if (fill() != 0) return -1;
        lf = static_cast<const char*>(memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
      } while (lf == nullptr && !at_end_);
      p_ = lf != nullptr ? lf + 1 : end_;
    }
    p = p_;
    end = end_;
  }
}

/// The lookup over `pieces`: the first account whose name is `name` by the
/// login's rule (when not nullptr) or else whose uid is `uid` (when not -1),
/// parsed into `e` with its texts in `line` (PW_LINE_SIZE bytes); nullptr
/// when none is, or when a read failed before one was found.
const passwd_entry* pw_lookup_pieces(PwPieces& pieces, const char* name, int32_t uid,
                                     passwd_entry* e, char* line);
