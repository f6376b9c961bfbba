// Other processes as the kernel shows them (/proc), and a program run
// under a deadline: what lets the time a client has count from its
// connection, not from whenever the telnet daemon starts the login.
#pragma once

#include <sys/types.h>

/// What the kernel tells of one process.
struct ProcessFacts {
  pid_t parent = 0;
  char name[16] = {};    // the kernel's short name of its program (comm), cut at 15 bytes
  long long age_ms = 0;  // how long ago it started
};

/// The facts of `pid`. 0, or -1 when it cannot be read (it has gone).
int process_facts(pid_t pid, ProcessFacts* out);

/// True when `pid` has a child process (a process it started that has not
/// been waited for).
bool has_child(pid_t pid);

/// Runs `path` with `argv` (ending in nullptr) as a child and waits for it.
/// This process's own standard input, output and error go to /dev/null
/// first, so that only the child holds the connection. At `deadline_ms`
/// on the monotonic clock (monotonic_ms), when the child has no child of
/// its own, it is ended (SIGTERM, SIGKILL 2 s later). The child's exit
/// status as a shell gives it (128 + the signal that ended it), or 126
/// when it could not be started (`on_exec_failure` has then run in the
/// child, with errno set, before it exits).
/// *ended_unstarted tells whether it was ended so.
int run_until_started(const char* path, char* const argv[], long long deadline_ms,
                      void (*on_exec_failure)(const char* path), bool* ended_unstarted);
