#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in
# build-fuzz/ and runs each for SECONDS (default 30), starting from its seed
# corpus in tests/fuzz/corpus/TARGET.
#   scripts/fuzz.sh                 every target, 30 s each (as CI runs them)
#   scripts/fuzz.sh 600             every target, 10 minutes each
#   scripts/fuzz.sh 600 pw_update   only the targets named
# Inputs that find new paths collect in build-fuzz/corpus/TARGET; an input
# that fails a check is saved in build-fuzz/artifacts/ (copy it into the
# seed corpus once the fault is mended). Output of each run goes to
# build-fuzz/logs/TARGET.log. Exit status 1 when any target failed.
# Run as root on a fresh Debian machine, it first installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/install-packages.sh
install_packages cmake make clang libclang-rt-14-dev libcrypt-dev

seconds=${1:-30}
shift || true
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in tests/fuzz/*_fuzz.cc; do
    t=${f##*/}
    targets+=("${t%_fuzz.cc}")
  done
fi

cmake -S . -B build-fuzz -DFUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets >/dev/null

mkdir -p build-fuzz/artifacts build-fuzz/logs
failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  log=build-fuzz/logs/$t.log
  # -timeout: one input may take at most 10 s (a hang is a fault too).
  if build-fuzz/tests/fuzz/"fuzz_$t" -max_total_time="$seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" \
      "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz $t: ok, ${runs:-?} runs in ${seconds} s, ${cov:-cov: ?}"
  else
    echo "fuzz $t: FAILED (log: $log)"
    grep -E 'check failed|ERROR|SUMMARY|artifact' -A2 "$log" | head -20 || true
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
