// Signals held back, plain pauses and the system version.
#pragma once

#include <signal.h>

/// Holds two signals back for the life of the object: one that arrives
/// meanwhile is delivered when the object goes.
class SignalsHeld {
 public:
  SignalsHeld(int first, int second);
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

/// Holds the two keyboard-interrupt signals back. For work that a handler
/// of theirs must not stretch, such as a write under a lock that other
/// copies of the program wait for.
class InterruptsHeld : public SignalsHeld {
 public:
  InterruptsHeld() : SignalsHeld(SIGINT, SIGQUIT) {}
};

/// Pauses for `ms` milliseconds, resuming after signals until the whole
/// pause has passed: it ends `ms` after the call on the monotonic clock,
/// so a signal handler that runs meanwhile (and pauses itself) does not
/// lengthen it. Safe to call from a signal handler.
void sleep_ms(unsigned ms);

/// Pauses until monotonic_ms() reaches `monotonic_end`, resuming after
/// signals; returns at once when it already has. Safe to call from a
/// signal handler.
void sleep_until_ms(long long monotonic_end);

/// Milliseconds on a clock that only goes forward (not the time of day).
long long monotonic_ms();

/// Microseconds on the clock of monotonic_ms, for timing work that takes a
/// few milliseconds.
long long monotonic_us();

/// As sleep_until_ms, to the microsecond of monotonic_us().
void sleep_until_us(long long monotonic_end);

/// Takes the flock(2) lock `how` (LOCK_EX or LOCK_SH) on `fd`, waiting at
/// most `wait_ms` for the copies that hold it: a copy that is stuck
/// holding a shared file must not hang every later login. 0, or -1 with
/// errno set (flock's EWOULDBLOCK when the wait ran out).
int flock_within(int fd, int how, unsigned wait_ms);

/// The system's version as the banner shows it: the major number times ten
/// and the minor number (kernel 6.1 gives 60 and 1). Returns 0, or -1 when
/// the version cannot be read (both are then 0).
int os_version(int* major_x10, int* minor);

/// The file whose presence refuses every login but root's, as the system's
/// login honours it: /run/nologin (which systemd makes while the system
/// shuts down), else /etc/nologin; nullptr when neither exists.
const char* nologin_file();

/// This host's own name (the kernel's node name, as uname(1) -n and
/// hostname(1) show it) in `buf` of `size` bytes, cut to fit. Returns 0, or
/// -1 when it cannot be read (`buf` is then empty).
int host_name(char* buf, unsigned size);
