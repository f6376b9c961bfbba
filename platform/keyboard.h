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

/// Reads keys from `in`. While it lives, a terminal behind `in` is in
/// non-canonical mode without echo; keyboard signals (Ctrl-C, Ctrl-\) stay
/// on. The former mode comes back when it goes.
class KeyReader {
 public:
  static constexpr int kExtended = 224;  ///< first code of an extended key

  explicit KeyReader(TextReader& in);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  /// The next key code, waiting for it:
  /// - a byte as typed, 0 to 255;
  /// - 13 for Enter, sent as CR, CR LF or CR NUL, and for every read once
  ///   input has ended (so a password prompt ends instead of spinning);
  /// - 27 for a lone Escape;
  /// - kExtended, then the key's ScanCode, for cursor and function keys;
  /// - -1 when a signal broke off the wait.
  /// On a terminal, an LF or NUL that is waiting before the first key is
  /// dropped: it is the rest of the CR LF or CR NUL Enter that ended the
  /// line read before, whose CR the terminal took as that line's end.
  int read_key();

 private:
  int next_byte(int timeout_ms);
  void drop_enter_residue();
  int decode_escape();
  int decode_csi();

  TextReader& in_;
  bool restore_ = false;
  termios saved_ = {};
  bool first_key_ = true;  // no key read yet
  int pending_code_ = -1;  // the scan code after kExtended
};
