// Per-source penalties: a source (an address, an IPv6 network) that fails
// too often is refused for a while by the program itself, before it can
// make the program do any work.
//
// Accounting: penalty time, counted per failed attempt. Each failed attempt
// adds `failure` to its source's penalty, and so does a connection that
// ends with five failures or at the login timeout (it held a connection
// for nothing), and a connection refused meanwhile (a source that keeps
// trying stays refused). The penalty runs out at `decay` seconds per
// minute and never grows past `maximum`. Once it reaches `threshold` the
// source is refused until it has run out entirely. A successful login
// changes nothing: an account of the guesser's own does not wash it off.
//
// Tiers: an address counts for itself, for its block (ipv4_block,
// ipv6_block: the /64 that one IPv6 client or one LAN has) and, for IPv6,
// for its site (ipv6_site_block, a /48), each with a penalty of its own.
// Failures and endings add to every tier; a refusal to the tiers that
// refused it. Each tier is refused from twice the threshold of the one
// inside it: one guesser is refused alone, its LAN only once failures
// come from more than one of its addresses, its site only once they come
// from more than one of its /64s, as from a guesser that moves between
// the addresses and networks it owns.
//
// Per attempt rather than per connection: a guess is what the penalty
// prices, and a connection may hold one guess or five; counted per attempt,
// a guesser cannot guess more cheaply by hanging up early, and the count is
// made where the attempt's other records are written, before the user is
// told, where a hangup cannot skip it.
#pragma once

#include <stdint.h>

#include <string>

#include "login/penalty_settings.h"
#include "platform/penalty_store.h"

/// The penalty of `r` left at `now` (0 once it has run out).
int64_t penalty_left_ms(const PenaltySettings& s, const PenaltyRecord& r, int64_t now);

/// How long until `r`'s penalty has run out, at `now`: the time a refused
/// source waits.
int64_t time_left_ms(const PenaltySettings& s, const PenaltyRecord& r, int64_t now);

/// True when `r`'s source is refused at `now`.
bool refuses(const PenaltySettings& s, const PenaltyRecord& r, int64_t now);

/// Adds `add_ms` to `r` at `now`, as one more failure when `failure` (its
/// counts start over when the former penalty had run out).
void add_penalty(const PenaltySettings& s, PenaltyRecord& r, int64_t now, int64_t add_ms,
                 bool failure);

/// A connection of `r`'s source at `now`: when the source is refused,
/// counts it as one more try (a source that keeps trying stays refused)
/// and returns true; otherwise changes nothing and returns false.
bool count_refusal(const PenaltySettings& s, PenaltyRecord& r, int64_t now);

/// Adds `add_ms` at `now` to each of `sources` (an address's tiers, as
/// sources_of lists them) in `table`, each under its tier's settings, as
/// one more failure when `failure`. A source that is refused is never
/// pushed out of the table to make room for another. 0, or -1.
int add_to_sources(PenaltyTable& table, const PenaltySettings& s, const PenaltySource* sources,
                   int tiers, int64_t now, int64_t add_ms, bool failure);

/// At the start of a run, before any work a client could make it do:
/// reads the settings and, when the connection's source is refused, says
/// "Too many failed logins from your address; try again in N minutes.",
/// counts the refusal and records it (at most once a minute per source) in
/// the system log and login.bad. Returns true when refused: the caller
/// ends the run with status 1. Otherwise reports what is wrong with the
/// settings or the table to the system log, and the run's failures are
/// counted from then on.
bool refuse_penalised_source();

/// After refuse_penalised_source has let the run in, when no
/// telnet-login-peer began the connection (busybox telnetd starts the
/// program itself) and penalties are on: takes one of the `connections`
/// slots of the connection's source (the same table of sources under
/// kPenaltyDir as telnet-login-peer's, login/peer_command.h), held until
/// the run ends.
/// When every one is held, says "Too many connections from your address;
/// try again later." and returns true: the caller ends the run with
/// status 1. An exempt or unknown source, or a table that cannot be used,
/// is never turned away.
bool refuse_source_at_its_limit();

/// One failed attempt of this run. Called with the attempt's other records,
/// before the user is told, with the end signals held.
void penalise_failed_attempt();

/// This run ends with five failures or at the login timeout.
void penalise_ended_login();

/// A connection from `address` that telnet-login-peer ended at the login's
/// deadline before the daemon had started the program (the client never
/// finished the telnet negotiation): counted against its source as a login
/// that ends at the deadline is, under `settings`. Nothing is logged: a
/// client that never got to a prompt made no attempt.
void penalise_unstarted_connection(const std::string& address, const PenaltySettings& settings);
