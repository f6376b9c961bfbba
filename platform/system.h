// Signals, pauses and the system version.
#pragma once

#include <signal.h>

using SignalHandler = void (*)(int);

/// Installs `handler` for the two keyboard-interrupt signals (Ctrl-C and
/// Ctrl-\). A wait for a line or a key that a signal breaks off fails
/// instead of resuming. The handler stays installed after it has run.
/// Returns 0, or -1 when a signal could not be caught.
int catch_interrupts(SignalHandler handler);

/// Holds the two keyboard-interrupt signals back for the life of the object:
/// one that arrives meanwhile is delivered when the object goes. For work
/// that the interrupt handler's pause must not stretch, such as a write
/// under a lock that other copies of the program wait for.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_;
};

/// Pauses for `ms` milliseconds, resuming after signals until the whole
/// pause has passed. Safe to call from a signal handler.
void sleep_ms(unsigned ms);

/// Milliseconds on a clock that only goes forward (not the time of day).
long long monotonic_ms();

/// The system's version as the banner shows it: the major number times ten
/// and the minor number (kernel 6.1 gives 60 and 1). Returns 0, or -1 when
/// the version cannot be read (both are then 0).
int os_version(int* major_x10, int* minor);

/// This host's own name (the kernel's node name, as uname(1) -n and
/// hostname(1) show it) in `buf` of `size` bytes, cut to fit. Returns 0, or
/// -1 when it cannot be read (`buf` is then empty).
int host_name(char* buf, unsigned size);
