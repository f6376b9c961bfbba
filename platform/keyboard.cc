#include "platform/keyboard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/system.h"

namespace {

// How long the bytes of one key may straggle behind each other: long enough
// for a slow link, short enough that a lone Escape feels immediate.
constexpr int kStraggleMs = 50;
constexpr int kEnter = 13;
constexpr int kEscape = 27;
// A code that stands for "no key": an escape sequence we do not know.
constexpr int kNoKey = -100;
// The code of a key read that a signal broke off.
constexpr int kBroken = -1;

struct KeyCode {
  int sent;  // what the terminal sends: the number of "ESC [ n ~", or a letter
  int scan;  // the key's scan code
};

// "ESC [ n ~": editing keys and F1-F12 (xterm, VT220 and the Linux console).
constexpr KeyCode kTildeKeys[] = {
    {1, kScanHome},    {7, kScanHome},    {2, kScanIns},     {3, kScanDel},     {4, kScanEnd},
    {8, kScanEnd},     {5, kScanPgUp},    {6, kScanPgDn},    {11, kScanF1},     {12, kScanF1 + 1},
    {13, kScanF1 + 2}, {14, kScanF1 + 3}, {15, kScanF1 + 4}, {17, kScanF1 + 5}, {18, kScanF1 + 6},
    {19, kScanF1 + 7}, {20, kScanF1 + 8}, {21, kScanF1 + 9}, {23, kScanF11},    {24, kScanF12},
};

// "ESC [ x" and "ESC O x": cursor keys, Home, End and F1-F4.
constexpr KeyCode kLetterKeys[] = {
    {'A', kScanUp},  {'B', kScanDown}, {'C', kScanRight},  {'D', kScanLeft},   {'H', kScanHome},
    {'F', kScanEnd}, {'P', kScanF1},   {'Q', kScanF1 + 1}, {'R', kScanF1 + 2}, {'S', kScanF1 + 3},
};

/// The scan code that `sent` stands for in `table`, or 0.
template <size_t N>
int scan_code(const KeyCode (&table)[N], int sent) {
  for (const KeyCode& k : table) {
    if (k.sent == sent) return k.scan;
  }
  return 0;
}

int tilde_key(int n) { return scan_code(kTildeKeys, n); }
int letter_key(int x) { return scan_code(kLetterKeys, x); }

// ---- the terminal's mode, and its return on a fatal signal ------------------

// The signals whose default action ends the run while the terminal may be
// in key mode.
constexpr int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr size_t kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];

// Shared with the signal handler: the terminal the outermost KeyMode holds
// (-1: none) and the mode it found there. g_original is complete before
// g_held_fd names the terminal.
termios g_original;
volatile sig_atomic_t g_held_fd = -1;
// The actions the guard replaced, given back when it ends.
struct sigaction g_replaced[kFatalCount];
bool g_guarding[kFatalCount];

/// The terminal's mode back, then the signal's default action: the run
/// ends by the signal, as it would have without us. Async-signal-safe.
void restore_and_end(int sig) {
  restore_terminal_mode();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // pending while the handler runs with it blocked...
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);  // ...and delivered here
}

/// Installs restore_and_end for each fatal signal left at its default.
void guard_fatal_signals() {
  struct sigaction sa = {};
  sa.sa_handler = restore_and_end;
  sigemptyset(&sa.sa_mask);
  for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
  for (size_t i = 0; i < kFatalCount; i++) {
    struct sigaction old;
    g_guarding[i] = sigaction(kFatalSignals[i], nullptr, &old) == 0 &&
                    !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL &&
                    sigaction(kFatalSignals[i], &sa, &g_replaced[i]) == 0;
  }
}

void unguard_fatal_signals() {
  for (size_t i = 0; i < kFatalCount; i++) {
    if (g_guarding[i]) sigaction(kFatalSignals[i], &g_replaced[i], nullptr);
    g_guarding[i] = false;
  }
}

// The descriptors the outermost KeyMode made non-blocking (-1: none) and
// their status flags as it found them.
constexpr int kMaxNonblocking = 4;  // the terminal's and standard output's and error's
volatile sig_atomic_t g_nonblocking_fd[kMaxNonblocking] = {-1, -1, -1, -1};
volatile sig_atomic_t g_saved_flags[kMaxNonblocking];

/// Makes the terminal `fd`, and standard output and error where they are
/// the same terminal, non-blocking, keeping their flags for
/// restore_blocking. They often share one open file description (the
/// daemon's dups): every flag is read before any is changed, so that each
/// one kept is the flags as found.
void make_nonblocking(int fd) {
  struct stat term;
  if (fstat(fd, &term) != 0) return;
  int fds[kMaxNonblocking] = {fd, -1, -1, -1};
  for (int i = STDIN_FILENO; i <= STDERR_FILENO; i++) {
    struct stat st;
    if (i != fd && fstat(i, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == term.st_rdev) {
      fds[i + 1] = i;
    }
  }
  int flags[kMaxNonblocking];
  for (int i = 0; i < kMaxNonblocking; i++) flags[i] = fds[i] >= 0 ? fcntl(fds[i], F_GETFL) : -1;
  for (int i = 0; i < kMaxNonblocking; i++) {
    if (flags[i] < 0 || fcntl(fds[i], F_SETFL, flags[i] | O_NONBLOCK) != 0) continue;
    g_saved_flags[i] = flags[i];
    g_nonblocking_fd[i] = fds[i];
  }
}

/// Gives the descriptors that make_nonblocking changed their flags back.
/// Async-signal-safe.
void restore_blocking() {
  for (int i = 0; i < kMaxNonblocking; i++) {
    int fd = g_nonblocking_fd[i];
    g_nonblocking_fd[i] = -1;
    if (fd >= 0) fcntl(fd, F_SETFL, static_cast<int>(g_saved_flags[i]));
  }
}

}  // namespace

KeyMode::KeyMode(int fd, bool bounded_writes) : fd_(fd) {
  termios t;
  if (tcgetattr(fd_, &t) != 0) return;
  saved_ = t;
  if (g_held_fd < 0) {
    // The handler may run as soon as it is installed: what it restores is
    // in place first, and the terminal changes last.
    outermost_ = true;
    g_original = t;
    if (bounded_writes) make_nonblocking(fd_);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_held_fd = fd_;
    guard_fatal_signals();
  }
  // Raw bytes, one at a time, no echo; CR must arrive as CR so that a
  // telnet CR LF is one Enter and not two.
  t.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN | FLUSHO);
  t.c_iflag &= ~(ICRNL | INLCR | IGNCR);
  // No key may stop the program's output (XOFF, Ctrl-S; or 0x93, which
  // inetutils telnetd turns into it), nor suspend it (Ctrl-Z): they are
  // plain keys. The keyboard interrupts stay (ISIG).
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  restore_ = tcsetattr(fd_, TCSANOW, &t) == 0;
  if (!restore_) {
    end();
    return;
  }
  // Output that a key stopped before key mode began goes on.
  tcflow(fd_, TCOON);
}

void KeyMode::end() {
  if (restore_) tcsetattr(fd_, TCSANOW, &saved_);
  restore_ = false;
  if (outermost_) {
    // The mode is back before the guard goes: a signal in between still
    // finds the terminal as it should be left.
    restore_blocking();
    unguard_fatal_signals();
    g_held_fd = -1;
    outermost_ = false;
  }
}

void restore_terminal_mode() {
  int fd = g_held_fd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_original);
  restore_blocking();
}

void let_last_output_out(int fd, long long end_ms) {
  if (!isatty(fd)) return;
  // Until the output has left this side (what tcdrain waits for, but
  // bounded: a line whose output is stopped would hold it for ever)...
  for (int queued; ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 && monotonic_ms() < end_ms;) {
    poll(nullptr, 0, 5);
  }
  // ...then while the other side may still be reading it. Only a hangup
  // ends the wait early: keys that arrive are left alone.
  for (long long left; (left = end_ms - monotonic_ms()) > 0;) {
    pollfd p = {fd, 0, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    if (r < 0 && errno != EINTR) return;
  }
}

void drop_typed_ahead(TextReader& in) {
  in.discard_buffered();
  tcflush(in.fd(), TCIFLUSH);  // not a terminal: nothing to drop
}

KeyReader::KeyReader(TextReader& in) : in_(in), mode_(in.fd()) {}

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
    if (c == TextReader::kFailed) return kBroken;
    if (c == TextReader::kTimeout) return kTimedOut;  // no other limit here
    if (c == '\r') {
      // Answered at once; an LF or NUL after it is no key of its own.
      in_.drop_rest_of_enter();
      return kEnter;
    }
    if (c != kEscape) return c;
    int code = decode_escape();
    if (code != kNoKey) return code;
  }
}

int KeyReader::decode_escape() {
  int c = next_byte(kStraggleMs);
  if (c == TextReader::kFailed) return kBroken;
  if (c == '[') return decode_csi();
  if (c == 'O') {
    int x = next_byte(kStraggleMs);
    if (x == TextReader::kFailed) return kBroken;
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
    if (c == TextReader::kFailed) return kBroken;
    if (c < 0) return kNoKey;
    int scan = 0;
    if (c == '[' && length == 0) {
      int x = next_byte(kStraggleMs);
      if (x == TextReader::kFailed) return kBroken;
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
