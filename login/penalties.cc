#include "login/penalties.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "etcfiles/event_log.h"
#include "login/peer_command.h"
#include "login/remote_client.h"
#include "login/system_records.h"
#include "login/timeout.h"
#include "platform/login_records.h"
#include "platform/slot_lock.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "platform/system_log.h"
#include "platform/waits.h"

namespace {

// A refused source is logged at most this often, so that a flood of
// connections cannot fill the disk.
constexpr int64_t kLogEveryMs = 60'000;

/// What this run counts, once refuse_penalised_source has let it in.
struct Run {
  bool counted = false;  // the source is known, not exempt, and penalties are on
  PenaltySettings settings;
  PenaltySource sources[kMostTiers];  // the address's tiers, narrowest first
  int tiers = 0;
  bool problem_told = false;  // a fault of the table went to the system log
};
Run g_run;

// This connection's slot among its source's (refuse_source_at_its_limit),
// held until the run ends.
Slot g_source_slot;

/// Tells the system log, once per run, what is wrong with the table.
void tell_problem(PenaltyTable& table) {
  if (table.problem().empty() || g_run.problem_told) return;
  system_log(LogLevel::kError, table.problem());
  g_run.problem_told = true;
}

/// Adds penalty to the source's record.
class AddPenalty : public PenaltyChange {
 public:
  AddPenalty(const PenaltySettings& s, int64_t now, int64_t add_ms, bool failure)
      : s_(s), now_(now), add_ms_(add_ms), failure_(failure) {}
  int64_t worth(const PenaltyRecord& r) const override { return penalty_left_ms(s_, r, now_); }
  void apply(PenaltyRecord& r) const override { add_penalty(s_, r, now_, add_ms_, failure_); }
  // A flood of new sources must not wash a refused one out of the table:
  // it would be let in again, its penalty forgotten.
  bool keeps(const PenaltyRecord& r) const override { return refuses(s_, r, now_); }

 protected:
  PenaltySettings s_;
  int64_t now_;
  int64_t add_ms_;
  bool failure_;
};

/// A refused connection: one more try, counted as a refusal, and the time
/// it is logged when the last log line of the source is a minute old.
class CountRefusal : public AddPenalty {
 public:
  CountRefusal(const PenaltySettings& s, int64_t now) : AddPenalty(s, now, s.failure_ms, false) {}
  void apply(PenaltyRecord& r) const override {
    // The penalty may have run out since it was read.
    still_refused = count_refusal(s_, r, now_);
    if (!still_refused) return;
    log_now = r.logged_ms == 0 || now_ - r.logged_ms >= kLogEveryMs;
    if (log_now) r.logged_ms = now_;
  }
  mutable bool still_refused = false;
  mutable bool log_now = false;
};

int64_t minutes_up(int64_t ms) { return std::max<int64_t>(1, (ms + 59'999) / 60'000); }

std::string minutes_text(int64_t minutes) {
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

/// Records the refusal when it is due, says it, and lets the message out.
/// Recorded first: a client that hangs up at the message must not get
/// away unrecorded.
void refuse(const PenaltyRecord& r, int64_t now, bool log, const std::string& address) {
  int64_t minutes = minutes_up(time_left_ms(g_run.settings, r, now));
  if (log) {
    EndSignalsHeld held;
    std::string network;
    if (r.source.prefix != (r.source.family == 4 ? 32 : 128)) {
      network = " of " + source_text(r.source);
    }
    record_source_refused("penalty" + network + ": " + std::to_string(r.failures) + " failures, " +
                          minutes_text(minutes) + " left");
    log_event(LOG_FAILURE, "telnet login refused after too many failed logins", address.c_str());
  }
  std_out().printf("\nToo many failed logins from your address; try again in %s.\n",
                   minutes_text(minutes).c_str());
  let_last_message_out();
}

void penalise(int64_t add_ms, bool failure) {
  if (!g_run.counted) return;
  PenaltyTable table(kPenaltyDir);
  add_to_sources(table, g_run.settings, g_run.sources, g_run.tiers, penalty_clock_ms(), add_ms,
                 failure);
  tell_problem(table);
}

}  // namespace

int64_t penalty_left_ms(const PenaltySettings& s, const PenaltyRecord& r, int64_t now) {
  // A record from the future was written before a reboot that kept /run
  // (the clock starts over at boot): it counts as written now.
  int64_t elapsed = std::max<int64_t>(0, now - r.updated_ms);
  int64_t run_out = elapsed * s.decay / 60;
  return std::max<int64_t>(0, r.penalty_ms - run_out);
}

int64_t time_left_ms(const PenaltySettings& s, const PenaltyRecord& r, int64_t now) {
  int64_t left = penalty_left_ms(s, r, now);
  return (left * 60 + s.decay - 1) / s.decay;
}

bool refuses(const PenaltySettings& s, const PenaltyRecord& r, int64_t now) {
  return r.refusing && penalty_left_ms(s, r, now) > 0;
}

void add_penalty(const PenaltySettings& s, PenaltyRecord& r, int64_t now, int64_t add_ms,
                 bool failure) {
  int64_t left = penalty_left_ms(s, r, now);
  if (left == 0) {
    // The former penalty has run out: the source starts afresh.
    r.refusing = false;
    r.failures = 0;
    r.refusals = 0;
  }
  r.penalty_ms = std::min(left + add_ms, s.maximum_ms);
  r.updated_ms = now;
  if (r.penalty_ms >= s.threshold_ms) r.refusing = true;
  if (failure && r.failures < UINT32_MAX) r.failures++;
}

bool count_refusal(const PenaltySettings& s, PenaltyRecord& r, int64_t now) {
  if (!refuses(s, r, now)) return false;
  add_penalty(s, r, now, s.failure_ms, false);
  if (r.refusals < UINT32_MAX) r.refusals++;
  return true;
}

int add_to_sources(PenaltyTable& table, const PenaltySettings& s, const PenaltySource* sources,
                   int tiers, int64_t now, int64_t add_ms, bool failure) {
  AddPenalty changes[kMostTiers] = {{tier_settings(s, 0), now, add_ms, failure},
                                    {tier_settings(s, 1), now, add_ms, failure},
                                    {tier_settings(s, 2), now, add_ms, failure}};
  const PenaltyChange* each[kMostTiers] = {&changes[0], &changes[1], &changes[2]};
  return table.update_each(sources, each, std::min(tiers, kMostTiers));
}

bool refuse_penalised_source() {
  std::vector<std::string> settings_problems;
  g_run.settings = read_penalty_settings(&settings_problems);
  // The connection's own address: a host name (or a name that looks like an
  // address, such as a reverse DNS answer) is never counted. Asked only
  // when penalties are on: under busybox telnetd it takes a read of utmp.
  const std::string address = g_run.settings.enabled ? remote_address() : std::string();
  g_run.tiers = g_run.settings.enabled ? sources_of(address, g_run.settings, g_run.sources) : 0;
  g_run.counted = g_run.tiers > 0 && !exempt(g_run.settings, g_run.sources[0]);
  PenaltyTable table(kPenaltyDir);
  PenaltyRecord found[kMostTiers];
  bool in_table[kMostTiers] = {};
  const int64_t now = penalty_clock_ms();
  // Refused when any tier is: the address, its block or its site.
  PenaltySource refused[kMostTiers];
  int n = 0;
  if (g_run.counted && table.find_each(g_run.sources, g_run.tiers, found, in_table) == 0) {
    for (int i = 0; i < g_run.tiers; i++) {
      if (in_table[i] && refuses(g_run.settings, found[i], now)) refused[n++] = g_run.sources[i];
    }
  }
  if (n > 0) {
    CountRefusal refusals[kMostTiers] = {{g_run.settings, now}, {g_run.settings, now},
                                         {g_run.settings, now}};
    const PenaltyChange* each[kMostTiers] = {&refusals[0], &refusals[1], &refusals[2]};
    PenaltyRecord after[kMostTiers];
    bool failed;
    {
      EndSignalsHeld held;
      failed = table.update_each(refused, each, n, after) != 0;
    }
    // The refusal the client is told of: the one that lasts longest, and
    // the record that names it. A table that could not be written still
    // refuses what it was read to refuse.
    int longest = -1;
    bool log = false;
    for (int i = 0; i < n; i++) {
      if (failed) {
        refusals[i].still_refused = true;
        for (int j = 0; j < g_run.tiers; j++) {
          if (g_run.sources[j] == refused[i]) after[i] = found[j];
        }
      }
      if (!refusals[i].still_refused) continue;
      log = log || refusals[i].log_now;
      if (longest < 0 || time_left_ms(g_run.settings, after[i], now) >
                             time_left_ms(g_run.settings, after[longest], now)) {
        longest = i;
      }
    }
    // A fault here is not told: that would be a line per refused
    // connection. The next run that is let in tells it.
    if (longest >= 0) {
      refuse(after[longest], now, log, address);
      return true;
    }
  }
  for (const std::string& p : settings_problems) system_log(LogLevel::kError, p);
  tell_problem(table);
  return false;
}

bool refuse_source_at_its_limit() {
  if (!g_run.settings.enabled || g_run.settings.connections == 0) return false;
  const std::string name = per_source_name(remote_address(), g_run.settings);
  // telnet-login-peer holds the connection's slot already. Asked last:
  // where the deadline has not looked for it, it takes two reads of /proc.
  if (name.empty() || started_by_peer()) return false;
  mkdir(kPenaltyDir, 0700);  // the penalty table's, as it makes it
  // When the slots cannot be used, nobody is turned away for it.
  if (take_slot(std::string(kPenaltyDir) + "/sources", name, g_run.settings.connections,
                &g_source_slot) != 0) {
    return false;
  }
  std_out().puts("\nToo many connections from your address; try again later.\n");
  let_last_message_out();
  return true;
}

void penalise_failed_attempt() { penalise(g_run.settings.failure_ms, true); }

void penalise_ended_login() { penalise(g_run.settings.failure_ms, false); }

void penalise_unstarted_connection(const std::string& address, const PenaltySettings& settings) {
  PenaltySource source, host;
  if (!settings.enabled || !source_of(address, settings, &source) ||
      !parse_network(address, &host) || exempt(settings, host)) {
    return;
  }
  PenaltyTable table(kPenaltyDir);
  AddPenalty change(settings, penalty_clock_ms(), settings.failure_ms, false);
  table.update(source, change);
}
