// The command that shows and lifts the login's per-source penalties:
// penalties [SOURCE] [--clear]. The table is the login's own, under /run;
// the settings (how fast a penalty runs out, who is exempt) are those of
// the configuration directory, as the login reads them.
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/command_line.h"
#include "admin/commands.h"
#include "admin/tool.h"
#include "login/penalties.h"
#include "login/penalty_settings.h"
#include "platform/penalty_store.h"

namespace {

/// Which records a SOURCE names: those of its network, or within it.
struct Selection {
  bool all = true;
  PenaltySource given;
};

bool selected(const PenaltyRecord& r, const void* context) {
  const auto* s = static_cast<const Selection*>(context);
  return s->all || in_network(s->given, r.source) || in_network(r.source, s->given);
}

/// The tiers an address of `family` counts for, as sources_of finds them:
/// "/32", or "address, /64 and /48".
std::string tiers_text(const PenaltySettings& s, int family) {
  PenaltySource sources[kMostTiers];
  int n = sources_of(family == 4 ? "192.0.2.1" : "2001:db8::1", s, sources);
  if (n == 1) return "/" + std::to_string(sources[0].prefix);
  std::string text = "address";
  for (int i = 1; i < n; i++) {
    text += (i + 1 == n ? " and /" : ", /") + std::to_string(sources[i].prefix);
  }
  return text;
}

/// The settings in force, in one paragraph: so that an administrator can
/// check the policy before relying on it.
void show_policy(const PenaltySettings& s) {
  if (!s.enabled) {
    printf("penalties are off (enabled no)\n");
    return;
  }
  std::string exempt;
  for (const PenaltySource& net : s.exempt) {
    if (!exempt.empty()) exempt += ' ';
    exempt += source_text(net);
  }
  const std::string v4 = tiers_text(s, 4), v6 = tiers_text(s, 6);
  printf(
      "penalties are on: %s per failure, refused from %s until it has run out, at most %s, "
      "%ds of it run out per minute; IPv4 per %s, IPv6 per %s%s; exempt: %s\n",
      duration_text(s.failure_ms).c_str(), duration_text(s.threshold_ms).c_str(),
      duration_text(s.maximum_ms).c_str(), s.decay, v4.c_str(), v6.c_str(),
      v4[0] != '/' || v6[0] != '/' ? " (each refused from twice the threshold of the one inside it)"
                                   : "",
      exempt.empty() ? "none" : exempt.c_str());
}

/// When the clock of penalties read `at`, as the wall clock's local time.
std::string local_time(int64_t at, int64_t now) {
  time_t when = time(nullptr) - static_cast<time_t>((now - at) / 1000);
  tm local;
  char text[32] = "?";
  if (localtime_r(&when, &local) != nullptr) {
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  }
  return text;
}

void show_table(const PenaltySettings& s, std::vector<PenaltyRecord> records) {
  const int64_t now = penalty_clock_ms();
  // Only current penalties; the longest first.
  records.erase(
      std::remove_if(records.begin(), records.end(),
                     [&](const PenaltyRecord& r) { return time_left_ms(s, r, now) == 0; }),
      records.end());
  std::sort(records.begin(), records.end(), [&](const PenaltyRecord& a, const PenaltyRecord& b) {
    return time_left_ms(s, a, now) > time_left_ms(s, b, now);
  });
  if (records.empty()) {
    printf("no source has a penalty\n");
    return;
  }
  std::vector<std::vector<std::string>> rows = {
      {"SOURCE", "STATE", "LEFT", "FAILURES", "REFUSED", "LAST SEEN"}};
  for (const PenaltyRecord& r : records) {
    rows.push_back({source_text(r.source), refuses(s, r, now) ? "refused" : "counting",
                    duration_text(time_left_ms(s, r, now)), std::to_string(r.failures),
                    std::to_string(r.refusals), local_time(r.updated_ms, now)});
  }
  print_columns(rows);
}

}  // namespace

int cmd_penalties(Context& ctx) {
  Selection selection;
  if (ctx.opt.name != nullptr) {
    selection.all = false;
    if (!parse_network(ctx.opt.name, &selection.given)) {
      error("'%s' is no address or network (such as 192.0.2.7, 2001:db8::/64)", ctx.opt.name);
      return kExitBadArgument;
    }
  }
  std::vector<std::string> problems;
  PenaltySettings settings = read_penalty_settings(&problems);
  for (const std::string& p : problems) warning("%s", p.c_str());
  PenaltyTable table(kPenaltyDir);
  if (ctx.opt.given & kOptClear) {
    SignalsHeld held;
    int removed = 0;
    int r = table.remove(selected, &selection, &removed);
    if (r != 0) {
      error("%s", table.problem().c_str());
      return kExitFile;
    }
    if (!table.problem().empty()) warning("%s", table.problem().c_str());
    printf("lifted %d penalt%s%s%s\n", removed, removed == 1 ? "y" : "ies",
           selection.all ? "" : " of ", selection.all ? "" : ctx.opt.name);
    return kExitOk;
  }
  std::vector<PenaltyRecord> records;
  int r = table.list(&records);
  if (r != 0) {
    error("%s", table.problem().c_str());
    return kExitFile;
  }
  if (!table.problem().empty()) warning("%s", table.problem().c_str());
  if (!selection.all) {
    records.erase(
        std::remove_if(records.begin(), records.end(),
                       [&](const PenaltyRecord& rec) { return !selected(rec, &selection); }),
        records.end());
  }
  show_policy(settings);
  show_table(settings, records);
  return kExitOk;
}
