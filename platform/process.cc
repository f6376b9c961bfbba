#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/streams.h"

extern char** environ;

namespace {

// Where a hangup goes while a program runs, in kill()'s terms: minus the
// program's process group, or its process id when it shares ours; 0 when no
// program runs. The hangup handler reads it, so it is the one piece of state
// shared with a signal handler; pid_t is an int, as sig_atomic_t is.
volatile sig_atomic_t g_hangup_target = 0;
// Set by the hangup handler once it has passed a hangup on: the session is
// over, and whatever still holds the terminal is hung up with it.
volatile sig_atomic_t g_hung_up = 0;

/// SIGHUP or SIGTERM while the user's program runs: a dropped connection
/// hangs up only the terminal's session leader, which is this process; the
/// program, in a group of its own, would stay blocked on a dead terminal for
/// ever. So the hangup is passed on, with SIGCONT in case the group is
/// stopped. A termination request ends the session the same way, so that
/// this process lives on to record the logout and give the terminal back.
/// The program's shell may have put a job of its own group in the
/// terminal's foreground: that group is hung up too, or it would go on
/// with the terminal (and the connection) after the session has ended.
/// Outside the wait there is no target, and the signal is dropped.
void pass_on_hangup(int) {
  int saved_errno = errno;
  pid_t target = g_hangup_target;
  if (target != 0) {
    g_hung_up = 1;
    kill(target, SIGHUP);
    kill(target, SIGCONT);
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground > 0 && foreground != getpgrp() && -foreground != target) {
      kill(-foreground, SIGHUP);
      kill(-foreground, SIGCONT);
    }
  }
  errno = saved_errno;
}

/// After a hangup was passed on and the program has ended: no process of
/// the session may keep the terminal, not even one that ignores SIGHUP or
/// left the foreground. As root, the terminal itself is hung up (vhangup):
/// every descriptor of it that anyone holds, this process's too, is dead
/// from then on. Otherwise the foreground group gets the hangup again.
void hang_up_terminal() {
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  if (foreground > 0 && foreground != getpgrp()) {
    kill(-foreground, SIGHUP);
    kill(-foreground, SIGCONT);
  }
  if (geteuid() == 0 && isatty(STDIN_FILENO)) vhangup();
}

/// The signals that are passed on to the program as a hangup.
constexpr std::initializer_list<int> kPassedOn = {SIGHUP, SIGTERM};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

/// A signal's action, replaced for the life of the object.
class ScopedSignalAction {
 public:
  ScopedSignalAction(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    installed_ = sigaction(signal, &sa, &saved_) == 0;
  }
  ~ScopedSignalAction() {
    if (installed_) sigaction(signal_, &saved_, nullptr);
  }
  ScopedSignalAction(const ScopedSignalAction&) = delete;
  ScopedSignalAction& operator=(const ScopedSignalAction&) = delete;

 private:
  int signal_;
  bool installed_;
  struct sigaction saved_ = {};
};

/// Signals blocked for the life of the object; the former mask comes back
/// when it goes.
class ScopedSignalBlock {
 public:
  explicit ScopedSignalBlock(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~ScopedSignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  ScopedSignalBlock(const ScopedSignalBlock&) = delete;
  ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

  static void change(int how, std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    sigprocmask(how, &set, nullptr);
  }

 private:
  sigset_t saved_;
};

/// The terminal on standard input, owned by the user (mode 0620, as login
/// terminals are) for the life of the object; its owner and mode come back
/// when it goes.
class TerminalLoan {
 public:
  TerminalLoan(bool wanted, uid_t uid) {
    if (!wanted || !isatty(STDIN_FILENO) || fstat(STDIN_FILENO, &saved_) != 0) return;
    // Not lent, the terminal stays the daemon's: the session still runs,
    // only without the user's own write access to it.
    if (fchown(STDIN_FILENO, uid, static_cast<gid_t>(-1)) != 0) return;
    lent_ = true;
    fchmod(STDIN_FILENO, 0620);
  }
  ~TerminalLoan() {
    if (!lent_) return;
    // Should the owner not come back, the mode still must: the next user of
    // the terminal must not find it open to this one.
    if (fchown(STDIN_FILENO, saved_.st_uid, saved_.st_gid) != 0) {
      fchmod(STDIN_FILENO, 0600);
      return;
    }
    fchmod(STDIN_FILENO, saved_.st_mode & 07777);
  }
  TerminalLoan(const TerminalLoan&) = delete;
  TerminalLoan& operator=(const TerminalLoan&) = delete;

 private:
  bool lent_ = false;
  struct stat saved_ = {};
};

/// The terminal's foreground handed to the program's group for the life of
/// the object, then taken back. SIGTTOU must be blocked meanwhile: a
/// background process that sets the foreground would be stopped by it.
class ForegroundLoan {
 public:
  ForegroundLoan(bool wanted, pid_t group) : lent_(wanted) {
    if (lent_) tcsetpgrp(STDIN_FILENO, group);
  }
  ~ForegroundLoan() {
    if (lent_) tcsetpgrp(STDIN_FILENO, getpgrp());
  }
  ForegroundLoan(const ForegroundLoan&) = delete;
  ForegroundLoan& operator=(const ForegroundLoan&) = delete;

 private:
  bool lent_;
};

/// Both ends of a pipe, closed when the object goes.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fd[0] >= 0; }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

/// Everything the child needs, prepared before the fork so that the child
/// only makes system calls.
struct Launch {
  const char* path;
  char** argv;
  char** envp;
  const char* directory;  // entered after the switch; nullptr: stay
  const char* no_directory_notice;
  int umask;         // -1: keep
  bool switch_user;  // set groups, gid and uid before the start
  uid_t uid;
  gid_t gid;
  const gid_t* groups;  // supplementary groups
  size_t group_count;
  bool own_group;  // a process group of its own in the foreground
  int report_fd;   // gets the errno of a failed start; closed by exec
};

/// "NAME=value" texts as the array execve takes.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

/// `path` as the caller means it: the child changes directory before it
/// starts the program, so a relative path is made to start from the
/// current directory of now.
std::string path_from_here(const char* path, bool changes_directory) {
  if (!changes_directory || path[0] == '/' || path[0] == '\0') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string full = cwd;
  if (full.back() != '/') full += '/';
  return full + path;
}

/// Exit status as the caller sees it: the code, or 128 + the signal.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kNotStarted;
}

// ---- in the child, between fork and exec: system calls only ----

/// Takes the user's groups and ids for good. Returns 0, or -1 when any of
/// them did not take.
int become_user(const Launch& l) {
  if (setgroups(l.group_count, l.groups) != 0) return -1;
  if (setgid(l.gid) != 0 || setuid(l.uid) != 0) return -1;
  if (getuid() != l.uid || geteuid() != l.uid) return -1;
  if (getgid() != l.gid || getegid() != l.gid) return -1;
  // A user who is not root must not be able to become root again.
  if (l.uid != 0 && setuid(0) == 0) return -1;
  return 0;
}

/// Closes descriptors first..last (inclusive).
void close_descriptors(unsigned first, unsigned last) {
  if (first > last) return;
  if (close_range(first, last, 0) == 0) return;
  rlimit lim;
  unsigned end = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                     ? static_cast<unsigned>(lim.rlim_cur)
                     : 65536;
  for (unsigned fd = first; fd <= last && fd < end; fd++) close(static_cast<int>(fd));
}

/// Leaves standard input, output and error and `keep` (which closes itself
/// at exec): whatever else the daemon that started us left open must not
/// reach the user's program.
void close_other_descriptors(int keep) {
  unsigned k = static_cast<unsigned>(keep);
  if (keep < 3) {
    close_descriptors(3, ~0U);
    return;
  }
  close_descriptors(3, k - 1);
  close_descriptors(k + 1, ~0U);
}

/// Every signal back to its default action, none blocked: the program must
/// not inherit what this process or its daemon set up.
void reset_signals() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s = 1; s < NSIG; s++) sigaction(s, &sa, nullptr);  // some refuse: fine
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

/// Tells the parent why the start failed (the errno of the failed step)
/// and ends the child.
[[noreturn]] void fail_start(int report_fd, int error) {
  if (error == 0) error = EIO;
  ssize_t ignored = write(report_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

/// Enters the program's directory with the user's ids, so that a
/// directory the user may not enter is not entered for them. One that
/// cannot be entered is said so, and "/" is taken instead.
void enter_directory(const Launch& l) {
  if (l.directory == nullptr || chdir(l.directory) == 0) return;
  std_out().puts(l.no_directory_notice);
  std_out().flush();
  int ignored = chdir("/");
  (void)ignored;
}

[[noreturn]] void start_in_child(const Launch& l) {
  if (l.own_group) {
    // SIGTTOU is still blocked, as in the parent, so a background group may
    // take the foreground. Both sides do it, so that neither order races.
    setpgid(0, 0);
    tcsetpgrp(STDIN_FILENO, getpid());
  }
  if (l.switch_user && become_user(l) != 0) fail_start(l.report_fd, errno);
  enter_directory(l);
  if (l.umask >= 0) umask(static_cast<mode_t>(l.umask));
  close_other_descriptors(l.report_fd);
  reset_signals();
  execve(l.path, l.argv, l.envp);
  fail_start(l.report_fd, errno);
}

// ---- in the parent ----

/// 0 when the child reached exec (the report pipe closed without a word),
/// or the errno of the step that failed.
int start_result(Pipe& report) {
  report.close_end(1);
  int error = 0;
  ssize_t n;
  while ((n = read(report.fd[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == 0) return 0;
  return n == sizeof error && error != 0 ? error : EIO;
}

/// Waits until the program has ended, leaving it unreaped: until it is
/// reaped its process id, and so its group id, cannot name another process.
void wait_for_end(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kNotStarted;
  }
  return decode_status(status);
}

/// Forks and starts the program as `l` says, then waits for it. The caller
/// has SIGHUP, SIGTERM and SIGTTOU blocked.
int start_and_wait(Launch& l, int* start_error) {
  Pipe report;
  if (!report.ok()) {
    *start_error = errno;
    return kNotStarted;
  }
  l.report_fd = report.fd[1];
  // What this process wrote reaches the terminal before anything the
  // program writes, and the child's copy of the buffers holds nothing that
  // it could write a second time.
  flush_std_streams();
  pid_t pid = fork();
  if (pid < 0) {
    *start_error = errno;
    return kNotStarted;
  }
  if (pid == 0) start_in_child(l);

  if (l.own_group) setpgid(pid, pid);
  ForegroundLoan foreground(l.own_group, pid);
  *start_error = start_result(report);
  if (*start_error != 0) {
    reap(pid);
    return kNotStarted;
  }
  g_hung_up = 0;
  g_hangup_target = l.own_group ? -pid : pid;
  ScopedSignalBlock::change(SIG_UNBLOCK, kPassedOn);
  wait_for_end(pid);
  ScopedSignalBlock::change(SIG_BLOCK, kPassedOn);
  g_hangup_target = 0;
  // Still unreaped, so the program's group id names no other group.
  if (g_hung_up) hang_up_terminal();
  return reap(pid);
}

}  // namespace

std::vector<std::string> split_arguments(const char* text) {
  std::vector<std::string> args;
  const char* p = text;
  for (;;) {
    while (is_blank(*p)) p++;
    if (*p == '\0') return args;
    std::string arg;
    bool quoted = false;
    for (; *p != '\0' && (quoted || !is_blank(*p)); p++) {
      if (*p == '"') {
        quoted = !quoted;
      } else {
        arg += *p;
      }
    }
    args.push_back(std::move(arg));
  }
}

int replace_program(const char* path, char* const* argv) {
  execve(path, argv, environ);
  return errno;
}

int run_program_and_wait(const ProgramStart& start, int* start_error) {
  *start_error = 0;
  const ProcessUser* user = start.user;
  bool switch_user = user != nullptr && geteuid() == 0;
  // (uid_t)-1 means "leave unchanged" to the kernel: no account may have it.
  if (switch_user && (user->uid < 0 || user->gid < 0)) {
    *start_error = EINVAL;
    return kNotStarted;
  }

  std::string path = path_from_here(start.path, start.directory != nullptr);
  std::vector<std::string> args = split_arguments(start.arg_text);
  args.insert(args.begin(), start.argv0 != nullptr ? start.argv0 : start.path);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp;
  if (start.env != nullptr) envp = c_strings(*start.env);
  std::vector<gid_t> groups;
  if (switch_user) {
    groups = user->groups;
    if (groups.empty()) groups.push_back(static_cast<gid_t>(user->gid));
  }

  Launch l = {};
  l.path = path.c_str();
  l.argv = argv.data();
  l.envp = start.env != nullptr ? envp.data() : environ;
  l.directory = start.directory;
  l.no_directory_notice = start.no_directory_notice;
  l.umask = start.umask;
  l.switch_user = switch_user;
  if (switch_user) {
    l.uid = static_cast<uid_t>(user->uid);
    l.gid = static_cast<gid_t>(user->gid);
  }
  l.groups = groups.data();
  l.group_count = groups.size();
  // The foreground dance only when we hold the terminal on standard input.
  l.own_group = tcgetpgrp(STDIN_FILENO) == getpgrp();

  // Declared in this order so that they go in reverse: the mask comes back
  // before the handlers go, so a hangup that came after the program ended
  // is taken by the handler (which then has nothing to pass on) rather than
  // ending this process before the caller is done.
  TerminalLoan terminal(switch_user, l.uid);
  ScopedSignalAction hangup(SIGHUP, pass_on_hangup);
  ScopedSignalAction terminate(SIGTERM, pass_on_hangup);
  ScopedSignalAction child(SIGCHLD, SIG_DFL);  // an ignored SIGCHLD would reap it for us
  ScopedSignalBlock blocked({SIGHUP, SIGTERM, SIGTTOU});
  return start_and_wait(l, start_error);
}

ProgramSignalGuard::ProgramSignalGuard() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kPassedOn) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, &saved_mask_);
  struct sigaction sa = {};
  sa.sa_handler = pass_on_hangup;
  sigemptyset(&sa.sa_mask);
  installed_[0] = sigaction(SIGHUP, &sa, &saved_[0]) == 0;
  installed_[1] = sigaction(SIGTERM, &sa, &saved_[1]) == 0;
}

ProgramSignalGuard::~ProgramSignalGuard() {
  // The mask first: a signal held meanwhile meets the handler, which drops
  // it, and not the former action.
  sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  if (installed_[0]) sigaction(SIGHUP, &saved_[0], nullptr);
  if (installed_[1]) sigaction(SIGTERM, &saved_[1], nullptr);
}
