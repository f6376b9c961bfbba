#include "platform/text_reader.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "platform/system.h"
#include "platform/waits.h"

TextReader::~TextReader() { explicit_bzero(buf_, sizeof buf_); }

int TextReader::wait_readable(int timeout_ms) {
  // A file is always readable; a terminal or pipe is waited for, never
  // read blocking: only the wait lets the dialogue's signals in.
  if (is_file_) return 1;
  // Past the deadline nothing more is read, not even what is there.
  if (deadline_ms_ != 0 && monotonic_ms() >= deadline_ms_) return kTimeout;
  long long own_end = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
  long long end = own_end;
  if (deadline_ms_ != 0 && (end == 0 || deadline_ms_ < end)) end = deadline_ms_;
  switch (wait_for(fd_, POLLIN, end, true)) {
    case Wake::kReady:
      return 1;  // readable, or hung up: the read tells which
    case Wake::kTimedOut:
      return kTimeout;
    case Wake::kInterrupted:
      return broken_off();
    case Wake::kEnded:
      break;
  }
  // The run ends once its attempt is recorded: no more input is taken.
  ended_ = true;
  return kEnd;
}

int TextReader::broken_off() const {
  // A signal that came as the deadline passed: the time is up rather than
  // the read broken off.
  if (deadline_ms_ != 0 && monotonic_ms() >= deadline_ms_) return kTimeout;
  return kFailed;
}

int TextReader::fill(int timeout_ms) {
  if (pos_ < len_) return 1;
  if (ended_ || fd_ < 0) return kEnd;  // a file that did not open reads as empty
  for (;;) {
    int r = wait_readable(timeout_ms);
    if (r != 1) return r;
    ssize_t n = read_(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<int>(n);
      return 1;
    }
    // A terminal made non-blocking that had nothing after all: wait again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno == EINTR) return broken_off();
    if (n < 0 && is_file_) return kFailed;
    // End of input, a hung-up terminal (EIO) or any other error there: input
    // is over, and stays over so that no reader spins on it.
    ended_ = true;
    return kEnd;
  }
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
