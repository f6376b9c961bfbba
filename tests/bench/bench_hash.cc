// What checking a password costs with each hash method libxcrypt offers, at
// libxcrypt's default cost (what telnet-passwd writes): it dominates the
// time of a login. Google Benchmark; after its own table, one result row
// per method for scripts/bench.sh.
//
//   bench_hash [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "login/password_check.h"
#include "tests/bench/bench_support.h"

namespace {

struct Method {
  const char* name;
  const char* prefix;  // crypt_gensalt's prefix; "" is the traditional DES form
};

constexpr Method kMethods[] = {
    {"descrypt", ""},       {"md5crypt", "$1$"}, {"sha256crypt", "$5$"},
    {"sha512crypt", "$6$"}, {"bcrypt", "$2b$"},  {"yescrypt", "$y$"},
};

constexpr char kPassword[] = "correct horse";

/// A stored hash of kPassword with `prefix` at the default cost; empty
/// when libxcrypt cannot make one.
std::string stored_hash(const char* prefix) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data = {};
  const char* hash = crypt_rn(kPassword, setting, &data, sizeof data);
  return hash != nullptr && hash[0] != '*' ? hash : "";
}

void check_password(benchmark::State& state, std::string stored) {
  for (auto _ : state) {
    bool ok = password_matches(kPassword, stored.c_str());
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("the password did not match its own hash");
  }
}

/// Whether a run ended without a time: Google Benchmark 1.8 says so in
/// `skipped` (with or without an error), earlier versions in
/// `error_occurred`.
template <typename R>
bool run_has_no_time(const R& r) {
  if constexpr (requires { r.skipped; }) {
    return r.skipped != 0;
  } else {
    return r.error_occurred;
  }
}

/// Google Benchmark's table, plus each run's time kept for the result rows.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (run_has_no_time(r) || r.run_type != Run::RT_Iteration) continue;
      double us = r.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      times.push_back({r.benchmark_name(), us});
    }
  }
  std::vector<std::pair<std::string, double>> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Plain text unless asked otherwise: the output is usually kept in a log.
  char no_colour[] = "--benchmark_color=false";
  char quick[] = "--benchmark_min_time=0.01";
  std::vector<char*> args = {argv[0], no_colour};
  if (quick_run()) args.push_back(quick);
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  for (const Method& m : kMethods) {
    std::string stored = stored_hash(m.prefix);
    if (stored.empty()) {
      printf("%s: libxcrypt cannot make this hash here\n", m.name);
      continue;
    }
    benchmark::RegisterBenchmark((std::string("password check/") + m.name).c_str(), check_password,
                                 stored)
        ->Unit(benchmark::kMicrosecond);
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printf("\n");
  for (const auto& [name, us] : reporter.times) print_row(name, format_us(us), "", 0);
  return 0;
}
