// The penalties' settings file, any bytes: the reader never fails, every
// value it takes lies in its setting's range (the threshold at most the
// maximum), each line gives at most one problem (and the file one more, a
// maximum below the threshold), and the settings it took, written out
// again, read back the same without a problem.
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "login/penalty_settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Each setting goes on a line of its own, in the form "name value". The three durations are
// spelled differently, so the reading back covers a bare number of seconds, one with "s", and what
// duration_text gives: 90000 ms as a threshold becomes "threshold 90". Dividing by 1000 loses
// nothing only because the caller has already checked for whole seconds.
std::string written(const PenaltySettings& s) {
  std::string t = std::string("enabled ") + (s.enabled ? "yes" : "no") + "\n";
  t += "threshold " + std::to_string(s.threshold_ms / 1000) + "\n";
  t += "failure " + std::to_string(s.failure_ms / 1000) + "s\n";
  t += "maximum " + duration_text(s.maximum_ms) + "\n";
  t += "decay " + std::to_string(s.decay) + "\n";
  t += "ipv4_block " + std::to_string(s.ipv4_block) + "\n";
  t += "ipv6_block " + std::to_string(s.ipv6_block) + "\n";
  for (const PenaltySource& n : s.exempt) t += "exempt " + source_text(n) + "\n";
  return t;
}

// Exempt sources are compared by position, so the same sources in another order count as a
// difference. The size test comes first to keep b.exempt[i] within bounds.
bool same(const PenaltySettings& a, const PenaltySettings& b) {
  if (a.exempt.size() != b.exempt.size()) return false;
  for (size_t i = 0; i < a.exempt.size(); i++) {
    if (!(a.exempt[i] == b.exempt[i])) return false;
  }
  return a.enabled == b.enabled && a.threshold_ms == b.threshold_ms &&
         a.failure_ms == b.failure_ms && a.maximum_ms == b.maximum_ms && a.decay == b.decay &&
         a.ipv4_block == b.ipv4_block && a.ipv6_block == b.ipv6_block;
}

// Accepts 1000 to 86400000 ms, one second to one day; 1500 fails on its remainder, zero and
// negatives on the lower bound.
bool whole_seconds_in_range(int64_t ms) {
  return ms % 1000 == 0 && ms >= 1000 && ms <= 24 * 3600 * 1000LL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view spans all `size` bytes, so a NUL is ordinary input and no terminator is needed.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  PenaltySettings s = parse_penalty_settings(text, &problems);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // A last line without a line feed counts too: "a\nb" is 2 lines, "a\n" is 1, empty input 0.
  if (!text.empty() && text.back() != '\n') lines++;
  FUZZ_CHECK(problems.size() <= lines + 1, "%zu problems in %zu lines", problems.size(), lines);
  FUZZ_CHECK(s.threshold_ms <= s.maximum_ms, "threshold %lld above maximum %lld",
             (long long)s.threshold_ms, (long long)s.maximum_ms);
  // These checks must come before written(), whose division would hide a fraction of a second.
  FUZZ_CHECK(whole_seconds_in_range(s.threshold_ms), "threshold %lld", (long long)s.threshold_ms);
  FUZZ_CHECK(whole_seconds_in_range(s.failure_ms), "failure %lld", (long long)s.failure_ms);
  FUZZ_CHECK(whole_seconds_in_range(s.maximum_ms), "maximum %lld", (long long)s.maximum_ms);
  FUZZ_CHECK(s.decay >= 1 && s.decay <= 3600, "decay %d", s.decay);
  FUZZ_CHECK(s.ipv4_block >= 8 && s.ipv4_block <= 32, "ipv4_block %d", s.ipv4_block);
  FUZZ_CHECK(s.ipv6_block >= 32 && s.ipv6_block <= 128, "ipv6_block %d", s.ipv6_block);
  FUZZ_CHECK(s.exempt.size() <= kMostExempt, "%zu exempt", s.exempt.size());
  // Each source makes the round trip alone first, so a failure names the entry at fault.
  for (const PenaltySource& n : s.exempt) {
    PenaltySource again;
    FUZZ_CHECK(parse_network(source_text(n), &again) && again == n, "exempt %s",
               source_text(n).c_str());
  }
  std::vector<std::string> second;
  PenaltySettings back = parse_penalty_settings(written(s), &second);
  FUZZ_CHECK(second.empty(), "the written settings gave %zu problems: %s", second.size(),
             second.empty() ? "" : second[0].c_str());
  FUZZ_CHECK(same(s, back), "written and read back, the settings differ:\n%s", written(s).c_str());
  return 0;
}
