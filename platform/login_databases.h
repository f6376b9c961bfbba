// The release's own databases of logins, where its tools look: wtmpdb
// (past sessions: `last`) and lastlog2 (each user's last login: `lastlog2`,
// and pam_lastlog2's "Last login" line), through the libraries those tools
// ship (libwtmpdb, liblastlog2). Only telnet-login-records links this: the
// libraries are shared ones, which the static login program cannot load
// (see platform/records_helper.h for how it asks).
#pragma once

#include <stdint.h>

#include <string>

/// The files the libraries keep, as messages name them.
constexpr char kWtmpdbPath[] = "/var/lib/wtmpdb/wtmp.db";
constexpr char kLastlog2Path[] = "/var/lib/lastlog/lastlog2.db";

/// Records `user` logged in on the terminal `line` (pts/3) from `host`
/// (empty: unknown) now, by the service telnet-login. Returns the record's
/// id for the logout, or -1 with the library's reason in *error.
int64_t wtmpdb_add_login(const char* user, const char* line, const char* host,
                         std::string* error);

/// Records the end, now, of the session whose login got `id`. 0, or -1
/// with the reason in *error.
int wtmpdb_add_logout(int64_t id, std::string* error);

/// A last login as lastlog2 keeps it.
struct Lastlog2Entry {
  int64_t time = 0;  // seconds since the epoch; 0: none
  std::string line;
  std::string host;
};

/// Reads the last login of `user` into *before (time 0 when none is kept)
/// and writes `now` in its place. 0, or -1 with the reason in *error
/// (nothing read counts then).
int lastlog2_swap(const char* user, const Lastlog2Entry& now, Lastlog2Entry* before,
                  std::string* error);

/// Opens a logind session for `uid` (the system user `user`) on the
/// terminal `line` from `host`, led by the process `leader`, as pam_systemd
/// opens one; the descriptor that holds it goes to *hold (logind ends the
/// session once it is closed). 0; 1 when there is no logind to ask; -1
/// with the reason in *error.
int logind_open_session(const char* user, uint32_t uid, int leader, const char* line,
                        const char* host, int* hold, std::string* error);
