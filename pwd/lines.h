// The whole lines of the account file, each read where it lies.
//
// Under the text rules a CR LF pair reads as one line feed and a Ctrl-Z that
// is the file's last byte is not read. Inside a line the text is the file's
// bytes as they are, so each line of the text is a span of the bytes: its
// line feed, and a CR just before it, are all that is left out. Reading
// them in place spares a copy of the whole file, which for a large file
// costs as much memory again as the file and a pass over every byte.
#pragma once

#include <stddef.h>
#include <string.h>

#include <string_view>

class PwLines {
 public:
  /// The lines of `data`. `file_rules`: it is the file's bytes, read under
  /// the text rules; otherwise it is text already read under them (a CR
  /// before a line feed is then a character).
  PwLines(std::string_view data, bool file_rules)
      : p_(data.data()), end_(data.data() + data.size()), file_rules_(file_rules) {
    if (file_rules && p_ != end_ && end_[-1] == 26) end_--;
  }

  /// The next line, without its line end, in `line`; false after the last.
  /// A text that ends in a line end has no empty line after it.
  bool next(std::string_view* line) {
    if (p_ == end_) return false;
    const char* lf = static_cast<const char*>(memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
    if (lf == nullptr) {
      *line = std::string_view(p_, static_cast<size_t>(end_ - p_));
      p_ = end_;
      return true;
    }
    size_t n = static_cast<size_t>(lf - p_);
    if (file_rules_ && n > 0 && lf[-1] == '\r') n--;
    *line = std::string_view(p_, n);
    p_ = lf + 1;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
  bool file_rules_;
};
