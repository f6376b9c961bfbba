// What the account file benchmarks share: a large generated account file in
// a directory of its own, whole-process timing of this very program in a
// probe mode, and the figure lines they print.
//
// Each figure is a line "what (goal N) | ours | reference | ratio": our
// median, the reference's median, and ours divided by the reference's
// (scripts/bench.sh gathers these lines). Rounds alternate the two
// programs so that a machine that slows down mid-run slows both.
// BENCH_ACCOUNTS and BENCH_ROUNDS set the file's size and the rounds;
// BENCH_QUICK=1 asks for a short run.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/// A fresh directory under `parent`, removed with its files when it goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent) {
    std::string tmpl = parent + "/tl-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror(parent.c_str());
      exit(1);
    }
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// The name of account number i of a generated file.
inline std::string account_name(int i) {
  char name[32];
  snprintf(name, sizeof name, "user%06d", i);
  return name;
}

/// One account line as the administrators' tool writes it, CR LF ended:
/// 73 bytes on average, so a million of them make about 73 MB.
inline std::string account_line(int i, const char* fullname = "Account") {
  char line[256];
  snprintf(line, sizeof line, "%s:abJnggxhB/yWI:%d:%d:%s %d:/home/%s:/bin/sh\r\n",
           account_name(i).c_str(), 10000 + i, 100 + i % 50, fullname, i % 1000,
           account_name(i).c_str());
  return line;
}

/// Writes `count` accounts as `path`. Returns the file's size in bytes.
inline size_t write_account_file(const std::string& path, int count) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    exit(1);
  }
  size_t size = 0;
  for (int i = 0; i < count; i++) {
    std::string line = account_line(i);
    fwrite(line.data(), 1, line.size(), f);
    size += line.size();
  }
  if (fclose(f) != 0) {
    perror(path.c_str());
    exit(1);
  }
  return size;
}

/// One run's figures: in milliseconds from its start to its end, and the
/// processor time it used (user and system), which a busy machine changes
/// less; and its peak memory (resident set) in kilobytes.
struct Times {
  double wall;
  double cpu;
  double peak_kb;
};

/// Runs `program` with `args` (standard output to /dev/null when `quiet`)
/// and times it. Exits when the run fails: a figure of a failed run is no
/// figure.
inline Times time_run(const char* program, const std::vector<std::string>& args,
                      bool quiet = false) {
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double start = now_ms();
  pid_t pid;
  if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0) {
    perror("posix_spawn");
    exit(1);
  }
  int status = 0;
  rusage ru;
  wait4(pid, &status, 0, &ru);
  double end = now_ms();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s %s failed (status %d)\n", program, args[0].c_str(), status);
    exit(1);
  }
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {end - start, ms(ru.ru_utime) + ms(ru.ru_stime), static_cast<double>(ru.ru_maxrss)};
}

/// Runs this program again with `args` and times it.
inline Times time_probe(const std::vector<std::string>& args) {
  return time_run("/proc/self/exe", args);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/// Times `ours` and `reference` in `rounds` alternating rounds (the order
/// swaps every round) and prints the goal's lines: the medians of the
/// whole runs' times, then of their processor times. `goal` is the line's
/// first cell, `number` the goal's number. Returns our rounds' figures.
template <typename Ours, typename Reference>
std::vector<Times> compare(const std::string& goal, int number, int rounds, Ours ours,
                           Reference reference) {
  std::vector<Times> a, b;
  for (int r = 0; r < rounds; r++) {
    if (r % 2 == 0) {
      a.push_back(ours());
      b.push_back(reference());
    } else {
      b.push_back(reference());
      a.push_back(ours());
    }
  }
  auto line = [&](const char* what, double Times::*field) {
    std::vector<double> x, y;
    for (const Times& t : a) x.push_back(t.*field);
    for (const Times& t : b) y.push_back(t.*field);
    double mx = median(x), my = median(y);
    printf("%s, %s (goal %d) | %.2f ms | %.2f ms | %.2fx\n", goal.c_str(), what, number, mx, my,
           mx / my);
  };
  line("wall time", &Times::wall);
  line("processor time", &Times::cpu);
  fflush(stdout);
  return a;
}

/// A count from the environment, or `fallback`.
inline int env_count(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

/// Whether a short run is asked for (BENCH_QUICK=1): it shows that the
/// program works, its figures are rough.
inline bool quick_run() {
  const char* v = getenv("BENCH_QUICK");
  return v != nullptr && strcmp(v, "1") == 0;
}

/// Runs the Google Benchmark figures; a quick run gives each little time.
inline void run_google_benchmarks(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string short_time = "--benchmark_min_time=0.05";
  if (quick_run()) args.insert(args.begin() + 1, short_time.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace bench
