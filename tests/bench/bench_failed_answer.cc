// How long a failed login against the account file takes to answer, for an
// unknown name, a known one with a wrong password, a locked one and one
// whose field the hash library refuses, in files that mix hash costs: the
// figures should be equal within each file (the reference: the unknown
// name's). Each figure is the median of runs of five failed attempts of
// the program without its pauses, divided by five.
//
//   bench_failed_answer
#include <crypt.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/bench/bench_support.h"

namespace {

std::string hash_of(const char* prefix, unsigned long count) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data = {};
  const char* h = crypt_rn("secret", setting, &data, sizeof data);
  return h != nullptr && h[0] != '*' ? h : "";
}

/// Microseconds of one run of five failed attempts as `name`.
double one_run(const std::string& etc, const std::string& name) {
  int in[2];
  if (pipe(in) != 0) return 0;
  double start = now_us();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(in[1]);
    std::string e = "ETC=" + etc;
    char* const argv[] = {const_cast<char*>("telnet-login"), nullptr};
    char* const envp[] = {const_cast<char*>(e.c_str()), const_cast<char*>("TELNET_COMSPEC=x"),
                          nullptr};
    execve(TELNET_LOGIN_NOPAUSE, argv, envp);
    _exit(127);
  }
  close(in[0]);
  std::string input = name + "\nwrong\n";
  if (write(in[1], input.data(), input.size()) < 0) perror("write");
  close(in[1]);
  int status;
  waitpid(pid, &status, 0);
  return now_us() - start;
}

}  // namespace

int main() {
  const std::string yescrypt = hash_of("$y$", 0);
  struct File {
    const char* what;
    std::string dear;
  } files[] = {
      {"uniform yescrypt", yescrypt},
      {"yescrypt + bcrypt-11", hash_of("$2b$", 11)},
      {"yescrypt + yescrypt of cost 7", hash_of("$y$", 7)},
      {"yescrypt + a refused $7$C", "$7$C"},
  };
  const char* const names[] = {"nobody", "known", "locked", "odd"};
  const int runs = quick_run() ? 1 : 7;
  for (const File& f : files) {
    ScratchDir dir;
    dir.write("passwd", "odd:$7$C/..:1:1::/h:/bin/sh\ndear:" + f.dear + ":2:2::/h:/bin/sh\n" +
                            "known:" + yescrypt + ":3:3::/h:/bin/sh\nlocked:!" + yescrypt +
                            ":4:4::/h:/bin/sh\n");
    std::vector<double> took[4];
    for (int r = 0; r < runs; r++) {
      for (int i = 0; i < 4; i++) took[i].push_back(one_run(dir.path(), names[i]) / 5);
    }
    double reference = median(took[0]);
    for (int i = 1; i < 4; i++) {
      double ours = median(took[i]);
      print_row(std::string("failed answer, ") + f.what + ": " + names[i] + " vs nobody",
                format_us(ours), format_us(reference), reference > 0 ? ours / reference : 0);
    }
  }
  return 0;
}
