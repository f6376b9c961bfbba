// Finding the last of a million accounts, beside a plain scanner that reads
// the file in 64 KiB blocks and looks at each line start found by memchr;
// then the lookup's differential test over many more generated files than
// the test suite runs.
//   build/tests/bench/bench_lookup [Google Benchmark flags]
// BENCH_ACCOUNTS (1000000) sets the file's size, BENCH_ROUNDS (11) the
// number of whole-process rounds, TMPDIR where the file is made;
// BENCH_QUICK=1 a short run (100000 accounts, 3 rounds, 1000 files).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pwd/passwd.h"
#include "tests/bench/account_file_bench.h"

namespace {

/// The floor: 64 KiB reads, memchr for each line feed, a compare at each
/// line start. No text rules, no pieces, no letter case.
bool plain_scan(const std::string& path, const std::string& name) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string key = name + ":";
  static char buf[2 * 65536];
  size_t have = 0;
  bool found = false;
  ssize_t n;
  while (!found && (n = read(fd, buf + have, 65536)) > 0) {
    have += static_cast<size_t>(n);
    const char* p = buf;
    const char* end = buf + have;
    const char* lf;
    while ((lf = static_cast<const char*>(memchr(p, '\n', end - p))) != nullptr) {
      if (static_cast<size_t>(lf - p) > key.size() && memcmp(p, key.data(), key.size()) == 0) {
        found = true;
        break;
      }
      p = lf + 1;
    }
    have = static_cast<size_t>(end - p);
    memmove(buf, p, have);
  }
  close(fd);
  return found;
}

int probe(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string dir = argv[2], name = argv[3];
  if (strcmp(argv[1], "--probe-scan") == 0) return plain_scan(dir + "/passwd", name) ? 0 : 1;
  setenv("ETC", dir.c_str(), 1);
  if (strcmp(argv[1], "--probe-find-name") == 0) return pw_find_name(name.c_str()) ? 0 : 1;
  if (strcmp(argv[1], "--probe-find-uid") == 0) return pw_find_uid(atoi(name.c_str())) ? 0 : 1;
  return 2;
}

std::string g_dir;
std::string g_last;

void BM_FindName(benchmark::State& state) {
  for (auto _ : state) {
    if (pw_find_name(g_last.c_str()) == nullptr) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_FindName)->Unit(benchmark::kMillisecond);

void BM_PlainScan(benchmark::State& state) {
  for (auto _ : state) {
    if (!plain_scan(g_dir + "/passwd", g_last)) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond);

void BM_FindUid(benchmark::State& state) {
  const passwd_entry* e = pw_find_name(g_last.c_str());
  int32_t uid = e != nullptr ? e->uid : -1;
  for (auto _ : state) {
    if (pw_find_uid(uid) == nullptr) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_FindUid)->Unit(benchmark::kMillisecond);

void BM_TransactionFindName(benchmark::State& state) {
  for (auto _ : state) {
    PwTransaction t;
    if (t.begin() != 0 || t.find_name(g_last.c_str()) == nullptr) state.SkipWithError("failed");
  }
}
BENCHMARK(BM_TransactionFindName)->Unit(benchmark::kMillisecond);

/// Runs the differential test of the lookup (tests/pwd/pieces_test.cc)
/// over `files` generated files from a seed of this run's own, and prints
/// its line. False when it found a difference.
bool run_differential(int files) {
  std::string seed = std::to_string(time(nullptr) % 1000000 * 100 + 7);
  std::string count = std::to_string(files);
  setenv("PW_DIFFERENTIAL_FILES", count.c_str(), 1);
  setenv("PW_DIFFERENTIAL_SEED", seed.c_str(), 1);
  std::string filter = "--gtest_filter=PiecesTest.*", brief = "--gtest_brief=1";
  char* argv[] = {const_cast<char*>(LOGIN_TESTS), filter.data(), brief.data(), nullptr};
  double start = bench::now_ms();
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, LOGIN_TESTS, nullptr, nullptr, argv, environ) == 0) {
    waitpid(pid, &status, 0);
  }
  bool same = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  printf(
      "lookup: answers of %d generated files beside the byte-by-byte reader, seeds from %s "
      "(goal 1) | %s in %.0f s | - | -\n",
      files, seed.c_str(), same ? "identical" : "DIFFERENT (see above)",
      (bench::now_ms() - start) / 1000);
  fflush(stdout);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strncmp(argv[1], "--probe-", 8) == 0) return probe(argc, argv);
  const bool quick = bench::quick_run();
  int count = bench::env_count("BENCH_ACCOUNTS", quick ? 100000 : 1000000);
  int rounds = bench::env_count("BENCH_ROUNDS", quick ? 3 : 11);
  const char* tmp = getenv("TMPDIR");
  bench::ScratchDir dir(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  size_t size = bench::write_account_file(dir.file("passwd"), count);
  g_dir = dir.path();
  g_last = bench::account_name(count - 1);
  std::string uid = std::to_string(10000 + count - 1);

  // One run of each first, so that both find the file in the page cache.
  bench::time_probe({"--probe-find-name", g_dir, g_last});
  bench::time_probe({"--probe-scan", g_dir, g_last});
  char goal[160];
  snprintf(goal, sizeof goal, "lookup by name of the last of %d accounts (%.1f MB), whole process",
           count, size / 1e6);
  bench::compare(
      goal, 1, rounds,
      [&] {
        return bench::time_probe({"--probe-find-name", g_dir, g_last});
      },
      [&] {
        return bench::time_probe({"--probe-scan", g_dir, g_last});
      });
  snprintf(goal, sizeof goal, "lookup by uid of the last of %d accounts, whole process", count);
  bench::compare(
      goal, 1, rounds,
      [&] {
        return bench::time_probe({"--probe-find-uid", g_dir, uid});
      },
      [&] {
        return bench::time_probe({"--probe-scan", g_dir, g_last});
      });

  // In-process figures.
  setenv("ETC", g_dir.c_str(), 1);
  bench::run_google_benchmarks(argc, argv);

  return run_differential(quick ? 1000 : 20000) ? 0 : 1;
}
