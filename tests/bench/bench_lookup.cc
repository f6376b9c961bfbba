// Finding the last of a million accounts, beside a plain scanner that reads
// the file in 64 KiB blocks and looks at each line start found by memchr.
//   build/tests/bench_lookup [Google Benchmark flags]
// BENCH_ACCOUNTS (1000000) sets the file's size, BENCH_ROUNDS (11) the
// number of whole-process rounds, TMPDIR where the file is made.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strncmp(argv[1], "--probe-", 8) == 0) return probe(argc, argv);
  int count = bench::env_count("BENCH_ACCOUNTS", 1000000);
  int rounds = bench::env_count("BENCH_ROUNDS", 11);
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
  snprintf(goal, sizeof goal, "lookup: last of %d accounts (%.1f MB) by name, whole process", count,
           size / 1e6);
  bench::compare(
      goal, rounds,
      [&] {
        return bench::time_probe({"--probe-find-name", g_dir, g_last});
      },
      [&] {
        return bench::time_probe({"--probe-scan", g_dir, g_last});
      });
  snprintf(goal, sizeof goal, "lookup: last of %d accounts by uid, whole process", count);
  bench::compare(
      goal, rounds,
      [&] {
        return bench::time_probe({"--probe-find-uid", g_dir, uid});
      },
      [&] {
        return bench::time_probe({"--probe-scan", g_dir, g_last});
      });

  // In-process figures.
  setenv("ETC", g_dir.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
