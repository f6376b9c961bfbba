// A stand-in for a user's shell in tests. It writes how it was started to
// the file that PROBE_OUT names (or, when that is not set, as under a login
// that gives the shell an environment of its own, to the file beside the
// probe's program file named like it with ".out" added), one item per line:
//   arg=<argument>        each argument, argument 0 first
//   cwd=<directory>
//   umask=<file mode creation mask, octal>
//   ids=<uid> <euid> <gid> <egid>
//   groups=<supplementary groups, ascending>
//   fds=<open descriptors, ascending>
//   blocked=<blocked signals>
//   ignored=<ignored signals>
//   foreground=<1 when it leads its own process group, which holds the terminal>
//   tty=<owner uid> <mode, octal>   (when standard input is a terminal)
//   env=<NAME=value>      each environment entry
// and then "[probe ran]" and a line feed on standard output.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

void print_list(FILE* f, const char* key, std::vector<long> v) {
  std::sort(v.begin(), v.end());
  fprintf(f, "%s=", key);
  for (size_t i = 0; i < v.size(); i++) fprintf(f, i ? " %ld" : "%ld", v[i]);
  fprintf(f, "\n");
}

/// Open descriptors, looked at before this program opens anything.
std::vector<long> open_fds() {
  std::vector<long> fds;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    long fd = strtol(e->d_name, nullptr, 10);
    if (fd != dirfd(d)) fds.push_back(fd);
  }
  closedir(d);
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> fds = open_fds();
  std::string out;
  if (const char* given = getenv("PROBE_OUT")) {
    out = given;
  } else {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    out = std::string(self, static_cast<size_t>(n)) + ".out";
  }
  FILE* f = fopen(out.c_str(), "w");
  if (f == nullptr) return 3;
  for (int i = 0; i < argc; i++) fprintf(f, "arg=%s\n", argv[i]);
  char cwd[4096];
  fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  mode_t creation_mask = umask(0);
  umask(creation_mask);
  fprintf(f, "umask=%o\n", static_cast<unsigned>(creation_mask));
  fprintf(f, "ids=%ld %ld %ld %ld\n", (long)getuid(), (long)geteuid(), (long)getgid(),
          (long)getegid());
  gid_t groups[256];
  int n = getgroups(256, groups);
  print_list(f, "groups", std::vector<long>(groups, groups + std::max(n, 0)));
  print_list(f, "fds", fds);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::vector<long> blocked, ignored;
  for (int s = 1; s < NSIG; s++) {
    if (sigismember(&mask, s) == 1) blocked.push_back(s);
    struct sigaction sa;
    if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ignored.push_back(s);
  }
  print_list(f, "blocked", blocked);
  print_list(f, "ignored", ignored);
  fprintf(f, "foreground=%d\n", getpgrp() == getpid() && tcgetpgrp(0) == getpgrp());
  struct stat st;
  if (isatty(0) && fstat(0, &st) == 0) {
    fprintf(f, "tty=%ld %o\n", (long)st.st_uid, (unsigned)(st.st_mode & 07777));
  }
  for (char** e = environ; *e != nullptr; e++) fprintf(f, "env=%s\n", *e);
  fclose(f);
  printf("[probe ran]\n");
  return 0;
}
