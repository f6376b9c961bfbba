// Changing the last of a million accounts as the administrators' tool does
// (one transaction: lock, read the file once, find the account, write the
// new file with its backup), beside a plain rewrite that reads the file,
// writes the changed copy as passwd.new, syncs it and renames it over.
//   build/tests/bench/bench_rewrite [Google Benchmark flags]
// The tool itself (telnet-passwd mod --shell) is timed beside the same
// floor, started as the floor's probe is (a process of its own, from this
// one), and its peak memory is shown beside the file's size.
// BENCH_ACCOUNTS (1000000) sets the file's size, BENCH_ROUNDS (7) the
// number of whole-process rounds, TMPDIR where the disk's file is made;
// the same is measured in /dev/shm, where a sync costs nothing.
// BENCH_QUICK=1 asks for a short run (100000 accounts, 3 rounds).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "pwd/passwd.h"
#include "tests/bench/account_file_bench.h"

namespace {

constexpr size_t kBlock = 65536;

/// The floor: read all, write the copy with the one line changed (three
/// writes), fsync, close, rename. No lock, no backup, no text rules.
bool plain_rewrite(const std::string& dir, const std::string& name) {
  std::string path = dir + "/passwd", fresh = dir + "/passwd.new";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  size_t cap = static_cast<size_t>(st.st_size) + kBlock, len = 0;
  std::unique_ptr<char[]> buf(new char[cap]);
  ssize_t n;
  while (len < cap && (n = read(fd, buf.get() + len, std::min(kBlock, cap - len))) > 0) {
    len += static_cast<size_t>(n);
  }
  close(fd);
  std::string_view text(buf.get(), len);
  std::string key = "\n" + name + ":";
  size_t at = text.find(key);
  if (at == std::string_view::npos) return false;
  size_t start = at + 1, end = text.find('\n', start) + 1;
  std::string line(text.substr(start, end - start));
  line[line.size() - 3] = line[line.size() - 3] == 'h' ? 'H' : 'h';  // "/bin/sh" or "/bin/sH"
  int out = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  bool ok = write(out, text.data(), start) == static_cast<ssize_t>(start) &&
            write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
            write(out, text.data() + end, len - end) == static_cast<ssize_t>(len - end) &&
            fsync(out) == 0;
  ok = close(out) == 0 && ok;
  return ok && rename(fresh.c_str(), path.c_str()) == 0;
}

/// As the administrators' tool changes an account: find it and write it
/// back with the shell changed, in one transaction.
bool transaction_rewrite(const std::string& name) {
  PwTransaction t;
  if (t.begin() != 0) return false;
  const passwd_entry* e = t.find_name(name.c_str());
  if (e == nullptr) return false;
  std::string shell = e->shell;
  shell.back() = shell.back() == 'h' ? 'H' : 'h';
  passwd_entry changed = *e;
  changed.shell = shell.c_str();
  return t.put(changed) == 0 && t.commit() == 0;
}

/// The administrators' tool changing the account's shell, run as an
/// administrator runs it (the account file in `dir`), and timed as the
/// probes are: its own process, started from this one.
bench::Times tool_rewrite(const std::string& dir, const std::string& name) {
  static int round = 0;
  std::string shell = "/bin/sh" + std::to_string(round++ % 2);
  return bench::time_run(TELNET_PASSWD, {"mod", name, "--shell", shell, "--etc", dir}, true);
}

int probe(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string dir = argv[2], name = argv[3];
  if (strcmp(argv[1], "--probe-plain") == 0) return plain_rewrite(dir, name) ? 0 : 1;
  setenv("ETC", dir.c_str(), 1);
  if (strcmp(argv[1], "--probe-transaction") == 0) return transaction_rewrite(name) ? 0 : 1;
  return 2;
}

std::string g_dir;
std::string g_last;

void BM_TransactionRewrite(benchmark::State& state) {
  for (auto _ : state) {
    if (!transaction_rewrite(g_last)) state.SkipWithError("failed");
  }
}
BENCHMARK(BM_TransactionRewrite)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainRewrite(benchmark::State& state) {
  for (auto _ : state) {
    if (!plain_rewrite(g_dir, g_last)) state.SkipWithError("failed");
  }
}
BENCHMARK(BM_PlainRewrite)->Unit(benchmark::kMillisecond)->Iterations(5);

/// Times both on a fresh file in a directory under `parent`.
void compare_in(const char* where, const std::string& parent, int count, int rounds) {
  bench::ScratchDir dir(parent);
  size_t size = bench::write_account_file(dir.file("passwd"), count);
  std::string last = bench::account_name(count - 1);
  bench::time_probe({"--probe-transaction", dir.path(), last});
  bench::time_probe({"--probe-plain", dir.path(), last});
  char goal[200];
  snprintf(goal, sizeof goal, "rewrite of one account of %d (%.1f MB), whole process, %s", count,
           size / 1e6, where);
  bench::compare(
      goal, 2, rounds,
      [&] {
        return bench::time_probe({"--probe-transaction", dir.path(), last});
      },
      [&] {
        return bench::time_probe({"--probe-plain", dir.path(), last});
      });
  tool_rewrite(dir.path(), last);
  snprintf(goal, sizeof goal, "telnet-passwd mod of the last of %d accounts, %s", count, where);
  std::vector<bench::Times> tool = bench::compare(
      goal, 2, rounds, [&] { return tool_rewrite(dir.path(), last); },
      [&] {
        return bench::time_probe({"--probe-plain", dir.path(), last});
      });
  // Its memory beside the floor: the file's bytes, held once.
  std::vector<double> peaks;
  for (const bench::Times& t : tool) peaks.push_back(t.peak_kb);
  double peak_mb = bench::median(peaks) * 1024 / 1e6;
  printf(
      "telnet-passwd mod of the last of %d accounts, %s, peak memory (goal 2) | %.1f MB | "
      "%.1f MB, the file | %.2fx\n",
      count, where, peak_mb, size / 1e6, peak_mb / (size / 1e6));
  fflush(stdout);
}

bool is_tmpfs(const char* path) {
  struct statfs fs;
  return statfs(path, &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strncmp(argv[1], "--probe-", 8) == 0) return probe(argc, argv);
  const bool quick = bench::quick_run();
  int count = bench::env_count("BENCH_ACCOUNTS", quick ? 100000 : 1000000);
  int rounds = bench::env_count("BENCH_ROUNDS", quick ? 3 : 7);
  const char* tmp = getenv("TMPDIR");
  std::string disk = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  compare_in(("in " + disk).c_str(), disk, count, rounds);
  bool shm = is_tmpfs("/dev/shm");
  if (shm) compare_in("in /dev/shm (memory)", "/dev/shm", count, rounds);

  // In-process figures, where the syncs cost least.
  bench::ScratchDir dir(shm ? "/dev/shm" : disk);
  bench::write_account_file(dir.file("passwd"), count);
  g_dir = dir.path();
  g_last = bench::account_name(count - 1);
  setenv("ETC", g_dir.c_str(), 1);
  bench::run_google_benchmarks(argc, argv);
  return 0;
}
