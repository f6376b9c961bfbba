// ldap-host DIR PROGRAM [ARGUMENT...]
// Runs PROGRAM (with this environment) on a host whose users come from an
// LDAP directory, as an administrator sets one up: slapd serves DIR's
// database, nslcd is pointed at it, and NSS and PAM ask nslcd. All of it
// lives in a mount namespace of this process's own, so the machine's
// /etc/nsswitch.conf, /etc/pam.d, /etc/nslcd.conf and /run are never
// changed:
//   DIR/nsswitch.conf  is /etc/nsswitch.conf
//   DIR/pam.d          is /etc/pam.d
//   DIR/nslcd.conf     is /etc/nslcd.conf
//   /run               is a fresh, empty one (the login records file
//                      /run/utmp is kept as it was), with /run/nslcd for
//                      nslcd's socket
//   DIR/slapd.conf     slapd's configuration; it listens on DIR/ldapi
// slapd and nslcd are started before PROGRAM and stopped after it, also when
// this program is sent SIGTERM, SIGINT or SIGHUP (passed on to PROGRAM
// first) or is killed (they get SIGTERM when their parent goes). Their
// output goes to DIR/slapd.log and DIR/nslcd.log, and their environment
// holds LDAP_HOST_DIR=DIR (PROGRAM's does not), so a test can find them.
// The exit status is PROGRAM's, or 125 when the host could not be set up
// (the reason is on standard error). Needs root. Plain system calls only.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kSetupFailed = 125;
constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kNslcd = "/usr/sbin/nslcd";
constexpr const char* kNslcdSocket = "/run/nslcd/socket";
// Bounds for the daemons to come up and to go; generous, since a loaded
// machine may be slow, and only reached when something is wrong.
constexpr int kStartMs = 30000;
constexpr int kStopMs = 10000;

int fail(const char* what) {
  fprintf(stderr, "ldap-host: %s: %s\n", what, strerror(errno));
  return -1;
}

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

int bind_over(const std::string& source, const char* target) {
  if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return fail(target);
  return 0;
}

/// A fresh /run: nothing of the machine's running services (an nslcd or a
/// name service cache of the machine's own would answer in place of the
/// test's), but the login records file as it was, which the records
/// namespace around this one may have replaced.
int fresh_run(const std::string& dir) {
  std::string old = dir + "/oldrun";
  if (mkdir(old.c_str(), 0700) != 0) return fail("mkdir oldrun");
  if (mount("/run", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("/run");
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
    return fail("tmpfs /run");
  }
  int r = 0;
  std::string utmp = old + "/utmp";
  if (access(utmp.c_str(), F_OK) == 0) {
    int fd = open("/run/utmp", O_CREAT | O_WRONLY | O_CLOEXEC, 0664);
    if (fd < 0) r = fail("/run/utmp");
    if (fd >= 0) close(fd);
    if (r == 0) r = bind_over(utmp, "/run/utmp");
  }
  umount2(old.c_str(), MNT_DETACH);
  rmdir(old.c_str());
  if (r != 0) return r;
  // nslcd makes its socket here as root, then runs as its own user.
  if (mkdir("/run/nslcd", 0755) != 0) return fail("/run/nslcd");
  if (const passwd* pw = getpwnam("nslcd")) {
    if (chown("/run/nslcd", pw->pw_uid, pw->pw_gid) != 0) return fail("chown /run/nslcd");
  }
  return 0;
}

int enter_host(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare");
  // Nothing mounted here may reach the machine's own mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private /");
  if (fresh_run(dir) != 0) return -1;
  if (bind_over(dir + "/nsswitch.conf", "/etc/nsswitch.conf") != 0) return -1;
  if (bind_over(dir + "/pam.d", "/etc/pam.d") != 0) return -1;
  if (bind_over(dir + "/nslcd.conf", "/etc/nslcd.conf") != 0) return -1;
  return 0;
}

sigset_t g_default_mask;

/// Starts `argv` with its output in `log` (or inherited when empty); it is
/// sent SIGTERM when this process goes, whatever way it goes.
pid_t start(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (!log.empty()) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the parent went before the request took
    int null = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null < 0 || out < 0) _exit(127);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
  }
  sigprocmask(SIG_SETMASK, &g_default_mask, nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

/// True when a stream socket at `path` takes a connection.
bool answers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

/// Waits until the daemon `pid` answers at `socket_path`; false when it
/// ends first or does not answer in time.
bool wait_until_answers(pid_t pid, const std::string& socket_path, const char* name) {
  long long deadline = now_ms() + kStartMs;
  while (!answers(socket_path)) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "ldap-host: %s ended before it answered (status %d)\n", name, status);
      return false;
    }
    if (now_ms() > deadline) {
      fprintf(stderr, "ldap-host: %s did not answer at %s\n", name, socket_path.c_str());
      return false;
    }
    usleep(10 * 1000);
  }
  return true;
}

/// Stops the daemons: SIGTERM, and SIGKILL for those still there after a
/// while. Each is reaped.
void stop(std::vector<pid_t> pids) {
  for (pid_t p : pids) kill(p, SIGTERM);
  long long deadline = now_ms() + kStopMs;
  while (!pids.empty()) {
    for (size_t i = 0; i < pids.size();) {
      int status;
      pid_t r = waitpid(pids[i], &status, WNOHANG);
      if (r == pids[i] || (r < 0 && errno == ECHILD)) {
        pids.erase(pids.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
    if (pids.empty()) break;
    if (now_ms() > deadline) {
      for (pid_t p : pids) kill(p, SIGKILL);
      deadline = now_ms() + kStopMs;
    }
    usleep(10 * 1000);
  }
}

/// "ldapi://" and `path` with its slashes written as %2F.
std::string ldapi_url(const std::string& path) {
  std::string url = "ldapi://";
  for (char c : path) url += c == '/' ? std::string("%2F") : std::string(1, c);
  return url + "/";
}

/// Waits for `program` while passing the termination signals on to it;
/// its exit status (128 + signal number when killed).
int wait_for_program(pid_t program) {
  sigset_t waited;
  sigemptyset(&waited);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&waited, s);
  for (;;) {
    int status;
    pid_t r = waitpid(program, &status, WNOHANG);
    if (r == program) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    siginfo_t info;
    timespec tick = {0, 100 * 1000 * 1000};  // a daemon's end is not waited for here
    int sig = sigtimedwait(&waited, &info, &tick);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) kill(program, sig);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: ldap-host DIR PROGRAM [ARGUMENT...]\n");
    return kSetupFailed;
  }
  std::string dir = argv[1];
  // Held from here on, and taken by wait_for_program: a termination
  // signal that comes while the daemons start reaches the program once it
  // runs, and the daemons are stopped after it all the same.
  sigset_t held;
  sigemptyset(&held);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&held, s);
  sigprocmask(SIG_BLOCK, &held, &g_default_mask);

  if (geteuid() != 0) {
    fprintf(stderr, "ldap-host: needs root\n");
    return kSetupFailed;
  }
  if (enter_host(dir) != 0) return kSetupFailed;

  std::vector<pid_t> daemons;
  setenv("LDAP_HOST_DIR", dir.c_str(), 1);
  std::string ldapi = dir + "/ldapi";
  // -d keeps slapd in the foreground (level 0: nothing extra is logged).
  pid_t slapd = start({kSlapd, "-d", "0", "-f", dir + "/slapd.conf", "-h", ldapi_url(ldapi)},
                      dir + "/slapd.log");
  if (slapd > 0) daemons.push_back(slapd);
  bool up = slapd > 0 && wait_until_answers(slapd, ldapi, "slapd");
  if (up) {
    pid_t nslcd = start({kNslcd, "-n"}, dir + "/nslcd.log");
    if (nslcd > 0) daemons.push_back(nslcd);
    up = nslcd > 0 && wait_until_answers(nslcd, kNslcdSocket, "nslcd");
  }
  int status = kSetupFailed;
  unsetenv("LDAP_HOST_DIR");
  if (up) {
    std::vector<std::string> args(argv + 2, argv + argc);
    pid_t program = start(args, "");
    if (program > 0) status = wait_for_program(program);
  }
  stop(daemons);
  return status;
}
