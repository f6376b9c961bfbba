#!/usr/bin/env bash
# Prints telnet-login's speed and memory figures beside their references,
# goal by goal, measured side by side in one run on this machine. Figures
# only: a slow machine makes worse figures, never a failure.
#   scripts/bench.sh            the full run (a few minutes)
#   scripts/bench.sh --quick    a short run that shows everything works
# Run as root on a fresh Debian machine, it first installs what it needs.
#
# It builds Release into build-bench/ and runs every benchmark program:
# every executable target named bench_* (they live in tests/bench/ and are
# built by the normal test build too, so they keep compiling). A benchmark
# program
#   - runs without arguments; BENCH_QUICK=1 in its environment asks for a
#     short run;
#   - prints whatever details it likes, and each figure as one line of
#     four cells split by " | " (the outer bars may be left out):
#         | what (goal N) | ours | reference | ratio |
#     where ratio is ours divided by the reference (lower is better) and
#     "-" stands where there is no reference;
#   - exits 0 even when a figure misses its goal.
# The summary at the end gathers those lines into one table, which is also
# written to build-bench/bench-results.md (README's table is a copy).
set -uo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1
if [ $quick = 1 ]; then
  # The account file benchmarks' own knobs: a smaller file, fewer rounds.
  export BENCH_ACCOUNTS=${BENCH_ACCOUNTS:-100000} BENCH_ROUNDS=${BENCH_ROUNDS:-3}
fi

. scripts/install-packages.sh
# libpam0g-dev and libpam-wrapper: the figures of LOGIN_AUTH=pam beside the
# account file's (telnet-login-pam, and its session under pam_wrapper).
install_packages cmake g++ make binutils libcrypt-dev libgtest-dev libbenchmark-dev busybox-static \
  libpam0g-dev libpam-wrapper

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null || exit 1
benches=$(cmake --build "$build" --target help | grep -oE '(^|[ .])bench_[A-Za-z0-9_]+' |
  grep -oE 'bench_[A-Za-z0-9_]+' | sort -u)
# shellcheck disable=SC2086  # one target name per word
cmake --build "$build" -j"$(nproc)" --target telnet-login $benches >/dev/null || exit 1

results=$build/bench-results.md
log=$build/bench-log.txt
: >"$log"
login=$build/telnet-login
if readelf -l "$login" | grep -q INTERP; then
  linkage=dynamic
elif readelf -h "$login" | grep -q 'Type: *DYN'; then
  linkage="static (PIE)"
else
  linkage=static
fi
{
  echo "machine:  $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores, Linux $(uname -r)"
  echo "compiler: $("$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")" --version | head -1)"
  echo "build:    Release, telnet-login linked $linkage"
  echo "run:      $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)$([ $quick = 1 ] && echo ', quick run')"
} | tee "$log"

for name in $benches; do
  program=$(find "$build" -path '*/CMakeFiles' -prune -o -type f -executable -name "$name" -print | head -1)
  [ -n "$program" ] || continue
  echo
  echo "== $name"
  BENCH_QUICK=$quick "$program" 2>&1 | tee -a "$log"
  status=${PIPESTATUS[0]}
  [ "$status" = 0 ] || echo "($name ended with status $status; its figures may be missing)" | tee -a "$log"
done

{
  head -4 "$log" | sed 's/$/  /'
  echo
  echo "| what | ours | reference | ratio |"
  echo "|---|---|---|---|"
  # Result rows, with or without their outer bars, as table rows.
  sed -n -E 's/^\| (.*) \|$/\1/; /^[^|]+( \| [^|]+){3}$/s/.*/| & |/p' "$log"
} >"$results"
echo
echo "== summary (also in $results)"
cat "$results"
exit 0
