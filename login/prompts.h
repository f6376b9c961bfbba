// The two prompts: the name as a line, the password key by key.
#pragma once

#include <stddef.h>

#include "platform/keyboard.h"
#include "platform/streams.h"

/// Most characters a password keeps; later keys are ignored.
constexpr int PASSWORD_MAX = 128;

/// Writes `prompt` to standard output, flushes it and reads one line of at
/// most 255 characters from standard input, without its line end. The text
/// lives in a static buffer that the next call overwrites.
///
/// On a terminal the line is read key by key in the terminal's key mode,
/// as the password is, and the program echoes it itself (edit_name), so
/// that keys typed ahead are read, echoed and ended exactly as if typed
/// after the prompt. Elsewhere (a pipe, a file) it is read under the text
/// rules: a CR LF or LF ends it, a lone CR is part of it, and what is longer
/// than 255 characters is read by the next call.
///
/// When input has ended, the previous line is returned again at once. A
/// keyboard interrupt (Ctrl-C, Ctrl-\), whenever it comes, drops what was
/// typed: the line end is shown, the dialogue pauses (pause_for_interrupt)
/// and the prompt starts over. When standard input's deadline passes, the
/// run ends (login_time_up); when it does not end there, or an end signal
/// came while the endings are held, the prompt is cut off
/// (prompt_cut_off). With `timed_out` given, a deadline that passes at the
/// prompt does not end the run: *timed_out is set and the prompt cut off,
/// for a caller that has work of its own to undo before it ends the run.
const char* read_line(const char* prompt, bool* timed_out = nullptr);

/// Writes `prompt` to standard error and reads keys without echo until
/// Enter. Backspace and Delete remove the last character, Ctrl-U and Escape
/// everything typed so far. Ends the line on standard error (flushed with
/// whatever is shown next). The text lives in a static buffer that the next
/// call overwrites; forget_password() wipes it. A keyboard interrupt drops
/// what was typed, pauses and asks again, as at read_line. When standard
/// input's deadline passes, the buffer is wiped and the run ends
/// (login_time_up), or the prompt is cut off as at read_line (and with
/// `timed_out` given, as there).
const char* read_password(const char* prompt, bool* timed_out = nullptr);

/// Wipes the password prompt's buffer.
void forget_password();

/// True when the last read_line or read_password got no answer: the time
/// ran out, or an end signal came, while an attempt's endings were held
/// (hold_endings). What it returned is then no answer of the user's.
bool prompt_cut_off();

/// Where the editors get their keys from (a keyboard, or a script in
/// tests): the next key code, as KeyReader::read_key gives it, except for
/// the two codes below.
class KeySource {
 public:
  static constexpr int kEnded = -3;           ///< input has ended (for good)
  static constexpr int kExtendedKey = 0x1e0;  ///< kExtended of a cursor or function key
  virtual int next_key() = 0;
  /// True when the next key has already arrived (typed ahead, or with the
  /// last one in a burst).
  virtual bool key_waiting() const { return false; }

 protected:
  ~KeySource() = default;
};

/// How a password read key by key ended.
enum class PasswordEnd {
  kEnter,        ///< Enter, or input has ended: the password is in the buffer
  kInterrupted,  ///< a keyboard interrupt broke off the wait; nothing kept
  kTimedOut,     ///< standard input's deadline passed; nothing kept
};

/// The editing rules of read_password, applied to the keys of `keys`,
/// collected into `buf` (PASSWORD_MAX + 1 bytes, always terminated).
PasswordEnd edit_password(KeySource& keys, char* buf);

/// How a name line read key by key ended.
enum class NameEnd {
  kEnter,     ///< Enter: the line is in the buffer
  kAskAgain,  ///< Ctrl-D on an empty line: the prompt is to be asked again
  kFailed,    ///< a keyboard interrupt broke off the wait: the line end is shown, nothing kept
  kEnded,     ///< input has ended; nothing was kept
  kTimedOut,  ///< standard input's deadline passed; nothing was kept
};

/// Reads a name line from `keys` into `buf` (`size` bytes, terminated),
/// echoing it on `echo`: a printable key (or a byte above 127) is kept and
/// shown as typed, another control key (Tab, Ctrl-A) kept and shown as ^I,
/// ^A, as a line through a pipe keeps it; Backspace and Delete take back
/// the last character (the whole of a UTF-8 one), Ctrl-U and Escape all of
/// them; Enter (CR, CR LF, CR NUL or LF) ends the line, and its line end is
/// left in `echo` to go out with the next prompt; Ctrl-D on an empty line
/// asks for the line again, elsewhere it does nothing, like a NUL and the
/// cursor and function keys; keys beyond size - 1 characters are ignored.
/// The echo is flushed whenever the next key has not arrived yet: keys that
/// came together are echoed in one write. After an interrupt the line end
/// is shown too.
NameEnd edit_name(KeySource& keys, OutStream& echo, char* buf, int size);

/// The terminal held for the whole login dialogue, from the greeting until
/// the login is decided: standard input's terminal stays in key mode
/// between the prompts too, so keys typed ahead (in a burst after an
/// Enter, during the pause) are neither echoed nor edited by the terminal,
/// and the prompt that reads them treats them as if typed after it. No key
/// stops its output, and no write to it waits past the output's deadline
/// (its descriptors are non-blocking: KeyMode's bounded writes). The
/// terminal's mode (and blocking descriptors) come back when it goes, at
/// end(), and whenever the run ends early (restore_terminal_mode); keys
/// typed and not read are then dropped: they were never shown, and the
/// next reader would get them unprocessed.
class PromptTerminal {
 public:
  PromptTerminal();
  ~PromptTerminal() { end(); }
  PromptTerminal(const PromptTerminal&) = delete;
  PromptTerminal& operator=(const PromptTerminal&) = delete;

  void end();

 private:
  KeyMode mode_;
  bool held_ = true;
};
