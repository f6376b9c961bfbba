#include "platform/watch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/system.h"

namespace {

// How long a daemon asked to end may take before it is killed.
constexpr long long kEndGraceMs = 2000;

/// Reads up to `size` - 1 bytes of `path` into `buf`, ending it with NUL.
/// The count read, or -1.
ssize_t read_small(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return n;
}

long long boottime_ms() {
  timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

/// Waits for `pid` until `deadline_ms` (monotonic) at most, with SIGCHLD
/// held (`chld`). True with *status set when it ended.
bool wait_until(pid_t pid, const sigset_t& chld, long long deadline_ms, int* status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      *status = 0;
      return true;  // not ours to wait for any more
    }
    long long left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    timespec wait = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    sigtimedwait(&chld, nullptr, &wait);
  }
}

int shell_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int process_facts(pid_t pid, ProcessFacts* out) {
  char path[40], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (read_small(path, buf, sizeof buf) <= 0) return -1;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses,
  // so the fields are counted from its last ')'.
  char* open_paren = strchr(buf, '(');
  char* close_paren = strrchr(buf, ')');
  if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return -1;
  size_t name_len = static_cast<size_t>(close_paren - open_paren - 1);
  if (name_len >= sizeof out->name) name_len = sizeof out->name - 1;
  memcpy(out->name, open_paren + 1, name_len);
  out->name[name_len] = '\0';
  // Field 3 is the state; 4 the parent; 22 the start, in clock ticks after boot.
  char* p = close_paren + 1;
  long long values[20] = {};
  for (int field = 3; field <= 22; field++) {
    while (*p == ' ') p++;
    if (*p == '\0') return -1;
    char* end = p;
    if (field != 3) values[field - 3] = strtoll(p, &end, 10);
    while (*end != ' ' && *end != '\0') end++;
    p = end;
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  out->parent = static_cast<pid_t>(values[4 - 3]);
  long long started_ms = values[22 - 3] * 1000 / ticks;
  out->age_ms = boottime_ms() - started_ms;
  if (out->age_ms < 0) out->age_ms = 0;
  return 0;
}

bool has_child(pid_t pid) {
  char path[64], buf[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
           static_cast<int>(pid));
  return read_small(path, buf, sizeof buf) > 0;
}

int run_until_started(const char* path, char* const argv[], long long deadline_ms,
                      void (*on_exec_failure)(const char* path), bool* ended_unstarted) {
  *ended_unstarted = false;
  sigset_t chld, saved;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &saved);
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    execv(path, argv);
    on_exec_failure(path);
    _exit(126);
  }
  if (pid < 0) {
    on_exec_failure(path);
    return 126;
  }
  int null = open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
  for (int fd = 0; fd <= 2 && null >= 0; fd++) dup2(null, fd);
  if (null > 2) close(null);
  int status = 0;
  if (wait_until(pid, chld, deadline_ms, &status)) return shell_status(status);
  // A daemon that has started its program by now leaves the deadline to
  // it (the program counts it from the connection too), and the session
  // after it. One that has not is still negotiating with a client that
  // never gets to a prompt.
  if (!has_child(pid)) {
    *ended_unstarted = true;
    kill(pid, SIGTERM);
    if (wait_until(pid, chld, monotonic_ms() + kEndGraceMs, &status)) return shell_status(status);
    kill(pid, SIGKILL);
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return shell_status(status);
}
