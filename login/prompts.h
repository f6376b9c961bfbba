// The two prompts: the name as a line, the password key by key.
#pragma once

#include <stddef.h>

/// Most characters a password keeps; later keys are ignored.
constexpr int PASSWORD_MAX = 128;

/// Writes `prompt` to standard output, flushes it and reads one line of at
/// most 255 characters from standard input, without its line feed. When
/// input has ended, or has failed once (a signal broke off the wait), the
/// previous line is returned again at once. The text lives in a static
/// buffer that the next call overwrites.
const char* read_line(const char* prompt);

/// Writes `prompt` to standard error and reads keys without echo until
/// Enter. Backspace and Delete remove the last character, Ctrl-U and Escape
/// everything typed so far. Ends the line on standard error. The text lives
/// in a static buffer that the next call overwrites; forget_password()
/// wipes it.
const char* read_password(const char* prompt);

/// Wipes the password prompt's buffer.
void forget_password();

/// Where the password editor gets its keys from (a keyboard, or a script in
/// tests): the next key code, as KeyReader::read_key gives it.
class KeySource {
 public:
  virtual int next_key() = 0;

 protected:
  ~KeySource() = default;
};

/// The editing rules of read_password, applied to the keys of `keys`,
/// collected into `buf` (PASSWORD_MAX + 1 bytes). Returns buf.
const char* edit_password(KeySource& keys, char* buf);
