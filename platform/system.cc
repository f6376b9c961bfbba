#include "platform/system.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

SignalsHeld::SignalsHeld(int first, int second) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, first);
  sigaddset(&set, second);
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void sleep_ms(unsigned ms) { sleep_until_ms(monotonic_ms() + ms); }

int flock_within(int fd, int how, unsigned wait_ms) {
  const long long end = monotonic_ms() + wait_ms;
  for (;;) {
    if (flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (monotonic_ms() >= end) return -1;  // errno still says why: EWOULDBLOCK
    // Holders keep these locks for microseconds: look again soon.
    timespec pause = {0, 200 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void sleep_until_ms(long long monotonic_end) {
  timespec end = {static_cast<time_t>(monotonic_end / 1000),
                  static_cast<long>(monotonic_end % 1000) * 1000000L};
  // The end is absolute: a resumed wait does not start over.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

long long monotonic_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

long long monotonic_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

void sleep_until_us(long long monotonic_end) {
  timespec end = {static_cast<time_t>(monotonic_end / 1000000),
                  static_cast<long>(monotonic_end % 1000000) * 1000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

int os_version(int* major_x10, int* minor) {
  *major_x10 = 0;
  *minor = 0;
  utsname u;
  if (uname(&u) != 0) return -1;
  char* end;
  long major = strtol(u.release, &end, 10);
  long min = *end == '.' ? strtol(end + 1, nullptr, 10) : 0;
  if (major < 0 || major > 100000 || min < 0 || min > 100000) return -1;
  *major_x10 = static_cast<int>(major * 10);
  *minor = static_cast<int>(min);
  return 0;
}

const char* nologin_file() {
  static const char* const kFiles[] = {"/run/nologin", "/etc/nologin"};
  for (const char* f : kFiles) {
    if (access(f, F_OK) == 0) return f;
  }
  return nullptr;
}

int host_name(char* buf, unsigned size) {
  if (size == 0) return -1;
  buf[0] = '\0';
  utsname u;
  if (uname(&u) != 0) return -1;
  // The node name is NUL-terminated within its field; a longer one than
  // `buf` holds is cut rather than overrun.
  strncpy(buf, u.nodename, size - 1);
  buf[size - 1] = '\0';
  return 0;
}
