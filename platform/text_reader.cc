#include "platform/text_reader.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "platform/system.h"

TextReader::~TextReader() { explicit_bzero(buf_, sizeof buf_); }

int TextReader::wait_readable(int timeout_ms) {
  for (;;) {
    int wait = timeout_ms;
    if (deadline_ms_ != 0) {
      long long left = deadline_ms_ - monotonic_ms();
      if (left <= 0) return kTimeout;
      if (wait < 0 || left < wait) wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    if (wait < 0) return 1;  // no limit: the read itself waits
    pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r > 0) return 1;  // readable, or hung up: the read tells which
    if (r < 0) return errno == EINTR ? broken_off() : (ended_ = true, kEnd);
    // Nothing came: the caller's time is up, or the deadline's share of it
    // has run out and the loop looks at the deadline again.
    if (wait == timeout_ms) return kTimeout;
  }
}

int TextReader::broken_off() const {
  // A signal's handler may have run until the deadline (an interrupt's
  // pause does): then the time is up rather than the read broken off.
  if (deadline_ms_ != 0 && monotonic_ms() >= deadline_ms_) return kTimeout;
  return kFailed;
}

int TextReader::fill(int timeout_ms) {
  if (pos_ < len_) return 1;
  if (ended_ || fd_ < 0) return kEnd;  // a file that did not open reads as empty
  int r = wait_readable(timeout_ms);
  if (r != 1) return r;
  ssize_t n = read_(fd_, buf_, sizeof buf_);
  if (n > 0) {
    pos_ = 0;
    len_ = static_cast<int>(n);
    return 1;
  }
  if (n < 0 && errno == EINTR) return broken_off();
  if (n < 0 && is_file_) return kFailed;
  // End of input, a hung-up terminal (EIO) or any other error there: input
  // is over, and stays over so that no reader spins on it.
  ended_ = true;
  return kEnd;
}

int TextReader::get_byte_within(int timeout_ms) {
  for (;;) {
    int r = fill(timeout_ms);
    if (r != 1) return r;
    unsigned char c = static_cast<unsigned char>(buf_[pos_]);
    buf_[pos_++] = 0;
    bool rest_of_enter = drop_rest_of_enter_ && (c == '\n' || c == 0);
    drop_rest_of_enter_ = false;
    if (!rest_of_enter) return c;
  }
}

int TextReader::get_byte() { return get_byte_within(-1); }

void TextReader::unget_byte(int c) {
  if (pos_ == 0) {
    // Only after a refill that took nothing: make room at the front.
    if (len_ == static_cast<int>(sizeof buf_)) return;
    memmove(buf_ + 1, buf_, static_cast<size_t>(len_));
    len_++;
    pos_ = 1;
  }
  buf_[--pos_] = static_cast<char>(c);
}

int TextReader::peek_byte() {
  int r = fill(-1);
  return r == 1 ? static_cast<unsigned char>(buf_[pos_]) : r;
}

int TextReader::get_text() {
  int c = get_byte();
  if (c != '\r' && !(c == 26 && is_file_)) return c;
  int next = peek_byte();
  if (next == kFailed || next == kTimeout) {
    // Whether the CR starts a CR LF (or the Ctrl-Z ends the file) is not
    // known: no character can be given, and the byte waits for the next try.
    unget_byte(c);
    return next;
  }
  if (c == '\r' && next == '\n') return get_byte();
  if (c == 26 && next == kEnd) return kEnd;
  return c;
}

int TextReader::read_piece(char* out, int size) {
  int n = 0;
  while (n < size - 1) {
    int c = get_text();
    if (c == kFailed) return -1;
    if (c == kTimeout) return kTimeout;
    if (c == kEnd) break;
    out[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (size > 0) out[n] = '\0';
  return n;
}

void TextReader::discard_buffered() {
  explicit_bzero(buf_, sizeof buf_);
  pos_ = len_ = 0;
}
