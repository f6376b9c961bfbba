// Key-by-key reading of standard input, without echo.
#pragma once

#include <termios.h>

#include "platform/text_reader.h"

/// Key codes of the extended keys, as the second of their two codes.
enum ScanCode {
  kScanF1 = 59,  // F1 to F10 are 59 to 68
  kScanHome = 71,
  kScanUp = 72,
  kScanPgUp = 73,
  kScanLeft = 75,
  kScanRight = 77,
  kScanEnd = 79,
  kScanDown = 80,
  kScanPgDn = 81,
  kScanIns = 82,
  kScanDel = 83,
  kScanF11 = 133,
  kScanF12 = 134,
};

/// While it lives, the terminal behind `fd` (if it is one) is in key mode:
/// non-canonical, one byte at a time, without echo, a CR read as CR; the
/// keyboard interrupts (Ctrl-C, Ctrl-\) stay on, and no other key makes the
/// terminal act: not XOFF/XON (Ctrl-S, Ctrl-Q, which would stop the output),
/// not Ctrl-Z, nor the extended keys (Ctrl-V, Ctrl-O, Ctrl-W, Ctrl-R).
/// Output that a key stopped before is started again. The former mode
/// comes back when it goes. Modes nest: an inner one gives back the outer
/// one's mode.
///
/// With `bounded_writes`, the outermost one also makes the terminal's
/// descriptors (`fd`, and standard output and error where they are the
/// same terminal) non-blocking while it lives, so that no write waits
/// longer than its writer allows (OutStream's deadline); they are blocking
/// again when it goes (and in restore_terminal_mode), before anyone else
/// (the user's shell) gets the terminal.
///
/// While the outermost one lives, a hangup, interrupt, quit or termination
/// signal whose action is the default (which would end the run with the
/// terminal in key mode) first puts the terminal back into the mode it
/// found, then ends the run by that signal as before. Signals that the
/// program catches or ignores are left alone.
class KeyMode {
 public:
  explicit KeyMode(int fd, bool bounded_writes = false);
  ~KeyMode() { end(); }
  KeyMode(const KeyMode&) = delete;
  KeyMode& operator=(const KeyMode&) = delete;

  /// True while this object holds a terminal in key mode.
  bool on_terminal() const { return restore_; }

  /// Gives the terminal its former mode back now instead of at the end.
  void end();

 private:
  int fd_;
  bool restore_ = false;    // the mode was changed and is to be given back
  bool outermost_ = false;  // this one guards the signals
  termios saved_ = {};
};

/// Puts a terminal that a KeyMode holds back into the mode the outermost
/// one found, at once, its descriptors blocking again. For a run that ends
/// without unwinding; safe in a signal handler.
void restore_terminal_mode();

/// Before a run ends with a last message on the terminal `fd`: waits until
/// the message has left this side, then gives whoever reads the terminal's
/// other side (the telnet daemon) until the monotonic clock reaches
/// `end_ms` to take it, ending sooner when the terminal hangs up. A daemon
/// that closes the connection as soon as its program has ended, without
/// reading what is left, would otherwise drop the message; how much it has
/// read cannot be seen from this side. Not a terminal: returns at once.
void let_last_output_out(int fd, long long end_ms);

/// Drops the keys typed and not read: what `in` holds (wiped) and, on a
/// terminal, what waits in its input queue.
void drop_typed_ahead(TextReader& in);

/// Reads keys from `in`, with the terminal behind it in key mode while it
/// lives.
class KeyReader {
 public:
  static constexpr int kExtended = 224;  ///< first code of an extended key
  static constexpr int kTimedOut = -2;   ///< the input's deadline has passed

  explicit KeyReader(TextReader& in);
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  /// The next key code, waiting for it:
  /// - a byte as typed, 0 to 255;
  /// - 13 for Enter, sent as CR, CR LF or CR NUL: it is given as soon as the
  ///   CR arrives, and the LF or NUL is dropped by whichever read of the
  ///   input takes it next (TextReader::drop_rest_of_enter);
  /// - 13 for every read once input has ended (so a password prompt ends
  ///   instead of spinning): ended() tells it apart;
  /// - 27 for a lone Escape (after a short wait for the rest of a sequence);
  /// - kExtended, then the key's ScanCode, for cursor and function keys;
  /// - -1 when a keyboard interrupt (outside the login dialogue: any
  ///   signal) broke off a wait, whichever wait it was;
  /// - kTimedOut when the input's deadline has passed.
  int read_key();

  /// True once input has ended.
  bool ended() const { return in_.ended(); }
  /// True when the next key (or its first byte) has already arrived.
  bool key_waiting() const { return pending_code_ >= 0 || in_.buffered(); }
  /// True when the keys come from a terminal held in key mode.
  bool on_terminal() const { return mode_.on_terminal(); }
  /// True when the last code was kExtended and its scan code comes next
  /// (a byte 224 as typed is not followed by one).
  bool scan_code_next() const { return pending_code_ >= 0; }

 private:
  int next_byte(int timeout_ms);
  int decode_escape();
  int decode_csi();

  TextReader& in_;
  KeyMode mode_;
  int pending_code_ = -1;  // the scan code after kExtended
};
