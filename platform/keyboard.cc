#include "platform/keyboard.h"

#include <unistd.h>

namespace {

// How long the bytes of one key may straggle behind each other: long enough
// for a slow link, short enough that a lone Escape feels immediate.
constexpr int kStraggleMs = 50;
constexpr int kEnter = 13;
constexpr int kEscape = 27;
// A code that stands for "no key": an escape sequence we do not know.
constexpr int kNoKey = -100;

/// Scan code of the key "ESC [ n ~", or 0.
int tilde_key(int n) {
  switch (n) {
    case 1: case 7: return kScanHome;
    case 2: return kScanIns;
    case 3: return kScanDel;
    case 4: case 8: return kScanEnd;
    case 5: return kScanPgUp;
    case 6: return kScanPgDn;
    case 11: case 12: case 13: case 14: case 15: return kScanF1 + (n - 11);
    case 17: case 18: case 19: case 20: case 21: return kScanF1 + 5 + (n - 17);
    case 23: return kScanF11;
    case 24: return kScanF12;
    default: return 0;
  }
}

/// Scan code of a key sent as "ESC [ x" or "ESC O x", or 0.
int letter_key(int x) {
  switch (x) {
    case 'A': return kScanUp;
    case 'B': return kScanDown;
    case 'C': return kScanRight;
    case 'D': return kScanLeft;
    case 'H': return kScanHome;
    case 'F': return kScanEnd;
    case 'P': case 'Q': case 'R': case 'S': return kScanF1 + (x - 'P');
    default: return 0;
  }
}

}  // namespace

KeyReader::KeyReader(TextReader& in) : in_(in) {
  termios t;
  if (tcgetattr(in_.fd(), &t) != 0) return;
  saved_ = t;
  // Raw bytes, one at a time, no echo; CR must arrive as CR so that a
  // telnet CR LF is one Enter and not two.
  t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  t.c_iflag &= ~(ICRNL | INLCR | IGNCR);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  restore_ = tcsetattr(in_.fd(), TCSANOW, &t) == 0;
}

KeyReader::~KeyReader() {
  if (restore_) tcsetattr(in_.fd(), TCSANOW, &saved_);
}

int KeyReader::next_byte(int timeout_ms) { return in_.get_byte_within(timeout_ms); }

int KeyReader::read_key() {
  if (pending_code_ >= 0) {
    int code = pending_code_;
    pending_code_ = -1;
    return code;
  }
  for (;;) {
    int c = next_byte(-1);
    if (c == TextReader::kEnd) return kEnter;
    if (c == TextReader::kFailed) return -1;
    if (c == '\r') {
      int next = next_byte(kStraggleMs);
      // A byte read ahead that is no part of the Enter goes back to the
      // input: it may be the next name, which a line read must see.
      if (next >= 0 && next != '\n' && next != 0) in_.unget_byte(next);
      return kEnter;
    }
    if (c != kEscape) return c;
    int code = decode_escape();
    if (code != kNoKey) return code;
  }
}

int KeyReader::decode_escape() {
  int c = next_byte(kStraggleMs);
  if (c == '[') return decode_csi();
  if (c == 'O') {
    int x = next_byte(kStraggleMs);
    int scan = x >= 0 ? letter_key(x) : 0;
    if (scan == 0) return kNoKey;
    pending_code_ = scan;
    return kExtended;
  }
  // A lone Escape, or Escape and then an ordinary key (which stays for the
  // next read).
  if (c >= 0) in_.unget_byte(c);
  return kEscape;
}

int KeyReader::decode_csi() {
  // "ESC [ params final": params are digits and ';' (a modifier such as
  // ";5" for Ctrl is dropped); the Linux console sends F1-F5 as "ESC [ [ x".
  int first = 0;
  bool in_first = true;
  for (int length = 0; length < 16; length++) {
    int c = next_byte(kStraggleMs);
    if (c < 0) return kNoKey;
    int scan = 0;
    if (c == '[' && length == 0) {
      int x = next_byte(kStraggleMs);
      if (x >= 'A' && x <= 'E') scan = kScanF1 + (x - 'A');
      if (scan == 0) return kNoKey;
    } else if (c >= '0' && c <= '9') {
      if (in_first && first < 1000) first = first * 10 + (c - '0');
      continue;
    } else if (c == ';') {
      in_first = false;
      continue;
    } else if (c == '~') {
      scan = tilde_key(first);
    } else if (c >= 0x40 && c <= 0x7e) {
      scan = letter_key(c);
    } else {
      continue;
    }
    if (scan == 0) return kNoKey;
    pending_code_ = scan;
    return kExtended;
  }
  return kNoKey;
}
