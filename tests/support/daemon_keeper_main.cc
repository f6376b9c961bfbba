// daemon-keeper PROGRAM [ARGUMENT...]
// Runs PROGRAM, a daemon that a test starts, in a process group of its own,
// and keeps every process that it starts: as a child subreaper, this
// process inherits each one whose parent ends (a login whose daemon has
// gone, a shell whose login has gone). PROGRAM's process id is written on
// descriptor 3, which is then closed.
//
// On SIGTERM, SIGINT or SIGHUP (a test that goes without stopping it sends
// SIGTERM too: the parent-death signal it is started with), PROGRAM's
// group is sent SIGTERM and PROGRAM is waited for (and killed after a
// while); then every process that is left of what it started is killed,
// however deep it lies, until none is. So nothing a test's daemon started
// outlives the test: not a login held at its exit, not a shell that
// ignores hangups.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "tests/support/processes.h"

namespace {

constexpr int kStopMs = 10000;  // for PROGRAM to end after SIGTERM
constexpr long kTickNs = 20 * 1000 * 1000;

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

/// Reaps every child that has ended. Sets *program_ended when `program`
/// was among them; false once no child is left at all.
bool reap(pid_t program, bool* program_ended) {
  for (;;) {
    int status;
    pid_t r = waitpid(-1, &status, WNOHANG);
    if (r == program) *program_ended = true;
    if (r > 0) continue;
    return !(r < 0 && errno == ECHILD);
  }
}

/// Waits for SIGCHLD, at most one tick.
void wait_a_tick() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  timespec tick = {0, kTickNs};
  sigtimedwait(&child, nullptr, &tick);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: daemon-keeper PROGRAM [ARGUMENT...]\n");
    return 126;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    perror("daemon-keeper: PR_SET_CHILD_SUBREAPER");
    return 126;
  }
  // Taken by sigwaitinfo below, and given back to PROGRAM as they were.
  sigset_t waited, original;
  sigemptyset(&waited);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&waited, s);
  sigprocmask(SIG_BLOCK, &waited, &original);

  pid_t program = fork();
  if (program < 0) {
    perror("daemon-keeper: fork");
    return 126;
  }
  if (program == 0) {
    setpgid(0, 0);
    close(3);
    sigprocmask(SIG_SETMASK, &original, nullptr);
    execv(argv[1], argv + 1);
    perror(argv[1]);
    _exit(127);
  }
  setpgid(program, program);  // also here, so the group exists before it runs
  dprintf(3, "%d\n", static_cast<int>(program));
  close(3);

  // Until told to stop, whatever ends is reaped: orphans that come here
  // end too, and PROGRAM may end early.
  bool program_ended = false;
  for (;;) {
    int sig = sigwaitinfo(&waited, nullptr);
    if (sig == SIGCHLD) {
      reap(program, &program_ended);
    } else if (sig > 0) {
      break;
    }
  }

  kill(-program, SIGTERM);
  long long deadline = now_ms() + kStopMs;
  while (!program_ended && reap(program, &program_ended)) {
    if (now_ms() > deadline) kill(-program, SIGKILL);
    wait_a_tick();
  }
  // What is left: each process whose parent has ended comes here, so this
  // goes down the tree until nothing is left.
  do {
    for (pid_t p : children_of(getpid())) kill(p, SIGKILL);
    wait_a_tick();
  } while (reap(program, &program_ended));
  return 0;
}
