// The settings of the per-source penalties: the file "penalties" in the
// configuration directory, and the addresses and networks they speak of.
//
// The file holds one setting per line, its name and its value separated by
// blanks; '#' starts a comment. A line the reader does not understand is
// reported and its setting keeps the default: a mistyped line must never
// refuse everyone, nor switch the penalties off.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/penalty_store.h"

/// The settings in force. The defaults are those of a missing file.
struct PenaltySettings {
  bool enabled = true;
  int64_t threshold_ms = 90'000;      // a source whose penalty reaches this is refused
  int64_t failure_ms = 15'000;        // added for each failed attempt (and each ending, refusal)
  int64_t maximum_ms = 600'000;       // no penalty grows past this
  int decay = 60;                     // seconds of penalty that run out per minute
  int ipv4_block = 32;                // the leading bits of an IPv4 address that name its block
  int ipv6_block = 64;                // and of an IPv6 address
  int ipv6_site_block = 48;           // and of the site an IPv6 block lies in
  int connections = 10;  // at once per source, where the program counts them; 0: no limit
  std::vector<PenaltySource> exempt;  // never penalised
};

/// The most sources one address counts for: itself, its block, its site.
constexpr int kMostTiers = 3;

/// The most a `connections` line may allow.
constexpr int kMostConnections = 10000;

/// The most exempt networks one file may list.
constexpr size_t kMostExempt = 256;
/// The largest settings file read: a larger one is not a settings file.
constexpr size_t kMostSettingsBytes = 64 * 1024;

/// Reads settings from `text`, the file's bytes. Each line that cannot be
/// used adds one message to `problems` ("line 3: unknown setting
/// 'treshold'; ignored"), and its setting keeps its default.
PenaltySettings parse_penalty_settings(std::string_view text, std::vector<std::string>* problems);

/// Reads the file "penalties" of the configuration directory (ETC). A
/// missing file, or ETC unset, gives the defaults without a problem; a
/// file that cannot be read gives them with one. Problems name the file.
PenaltySettings read_penalty_settings(std::vector<std::string>* problems);

/// Reads `text` as an address ("192.0.2.7", "2001:db8::1") or a network
/// ("192.0.2.0/24", "2001:db8::/48"); an IPv4 address mapped into IPv6
/// ("::ffff:192.0.2.7") is the IPv4 address. Bits past the prefix are
/// cleared. False when it is neither (a host name is never looked up).
bool parse_network(std::string_view text, PenaltySource* out);

/// The source that `address` (a numeric address, as parse_network reads
/// it, without a prefix) counts for under `settings`: its /32 or /128 cut
/// to the block size. False when `address` is none.
bool source_of(std::string_view address, const PenaltySettings& settings, PenaltySource* out);

/// The sources that `address` (as source_of reads it) counts for, its
/// tiers, narrowest first: the address itself; its block (ipv4_block,
/// ipv6_block) when that is wider; for IPv6, its site (ipv6_site_block)
/// when that is wider still. How many there are; 0 when `address` is none.
int sources_of(std::string_view address, const PenaltySettings& settings,
               PenaltySource (&out)[kMostTiers]);

/// The settings under which an address's source of tier `tier` (its place
/// in sources_of's list) is counted: each tier is refused from twice the
/// threshold of the one inside it (never past the maximum), so that a
/// wider source is refused only when failures come from more than one of
/// the sources within it.
PenaltySettings tier_settings(const PenaltySettings& settings, int tier);

/// True when the address `host` (a whole address, as parse_network gives
/// it) lies in `network`.
bool in_network(const PenaltySource& host, const PenaltySource& network);

/// True when the address `host` lies in one of the exempt networks.
bool exempt(const PenaltySettings& settings, const PenaltySource& host);

/// A source as people write it: "192.0.2.7" for one address,
/// "2001:db8::/64" for a network.
std::string source_text(const PenaltySource& s);

/// "15s", "10m", "1h30m": a duration as the settings file writes it.
std::string duration_text(int64_t ms);
