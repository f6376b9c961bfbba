// Prints how fast the login program puts its first prompt up, beside the
// cost of starting a trivial program, and how much memory a copy takes.
//   build/tests/startup_bench [runs]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

struct Sample {
  double us;  // from the start until `until` was read (or the end)
  long rss;   // kilobytes resident when `until` was read (0: not measured)
};

/// VmRSS of a running process, in kilobytes.
long resident_kb(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
  }
  fclose(f);
  return kb;
}

/// Starts `path` with standard input on /dev/null and standard output on a
/// pipe; measures the time until `until` appears there (or the program ends).
Sample run_once(const char* path, char* const envp[], const char* until) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path), nullptr};
  double start = now_us();
  pid_t pid;
  if (posix_spawn(&pid, path, &fa, nullptr, argv, envp) != 0) abort();
  close(out[1]);
  std::string seen;
  double end = 0;
  long rss = 0;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    seen.append(buf, static_cast<size_t>(n));
    if (until != nullptr && seen.find(until) != std::string::npos) {
      end = now_us();
      rss = resident_kb(pid);
      kill(pid, SIGKILL);  // the prompt is up: that is all we time
      break;
    }
  }
  if (end == 0) end = now_us();
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return {end - start, rss};
}

void report(const char* what, std::vector<Sample> s) {
  std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.us < b.us; });
  long rss = 0;
  for (const Sample& x : s) rss = std::max(rss, x.rss);
  printf("%-34s median %7.0f us   p90 %7.0f us", what, s[s.size() / 2].us, s[s.size() * 9 / 10].us);
  if (rss > 0) printf("   resident at the prompt %5ld kB", rss);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/tl-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string etc = std::string("ETC=") + tmpl;
  char* envp[] = {const_cast<char*>("TELNET_COMSPEC=/bin/sh"), etc.data(), nullptr};

  std::vector<Sample> trivial, login;
  for (int i = 0; i < runs; i++) {
    trivial.push_back(run_once("/bin/true", envp, nullptr));
    login.push_back(run_once(TELNET_LOGIN, envp, "login: "));
  }
  printf("%d runs each\n", runs);
  report("/bin/true (start to end)", trivial);
  report("telnet-login (start to \"login: \")", login);
  std::string cleanup = std::string("rm -rf ") + tmpl;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
