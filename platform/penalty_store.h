// The table of per-source penalties that every copy of the login shares.
//
// Each connection starts a copy of the program, so what one copy learns of
// a source must be where the next one looks: a file of fixed size in a
// directory of root's under /run (a memory file system that the system
// empties at boot), read and changed under a lock on that directory.
//
// The table is a fixed number of buckets of a few records each. A source's
// bucket is chosen by a keyed hash whose key is made at random when the
// file is made and never leaves it (the file is root's, mode 0600): nobody
// outside can tell which sources share a bucket, so a flood of sources
// cannot be aimed at one. When a bucket is full, the record the caller
// values least (for the login: the least penalty left) makes room, but
// never one the caller keeps (for the login: a refused source).
//
// The store never logs: a call that meets a fault returns what it found
// in problem(), for the caller to report.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

/// Where the login keeps the table.
constexpr char kPenaltyDir[] = "/run/telnet-login";
/// The table's file in that directory.
constexpr char kPenaltyFile[] = "penalties";
/// The most sources the table holds (1024 buckets of 8), and the size of
/// its file (a header of 512 bytes, 64 bytes a record). The file is
/// sparse: only the pages written take memory.
constexpr unsigned kPenaltyTableCapacity = 1024 * 8;
constexpr long kPenaltyTableSize = 512 + kPenaltyTableCapacity * 64L;

/// A source as the table counts it: one IPv4 address or network, or an
/// IPv6 network.
struct PenaltySource {
  uint8_t family = 0;        // 4 or 6; 0 for none
  uint8_t prefix = 0;        // the leading bits of the address that count
  uint8_t address[16] = {};  // the bits past `prefix` are zero; IPv4 in the first four bytes
};
bool operator==(const PenaltySource& a, const PenaltySource& b);

/// What the table holds of one source. Times are on penalty_clock_ms().
struct PenaltyRecord {
  PenaltySource source;
  bool refusing = false;   // the penalty passed the threshold: refused until it runs out
  uint32_t failures = 0;   // failed attempts since the penalty last ran out
  uint32_t refusals = 0;   // connections refused since then
  int64_t penalty_ms = 0;  // the penalty as it was at updated_ms
  int64_t updated_ms = 0;  // when the source was last seen
  int64_t logged_ms = 0;   // when a refusal was last logged; 0 for never
};

/// Milliseconds since the system started, suspend included
/// (CLOCK_BOOTTIME): neither a change of the wall clock nor anything a
/// client does moves it, and it starts over with the table at boot.
int64_t penalty_clock_ms();

/// A change to one source's record, which the table makes under its lock.
class PenaltyChange {
 public:
  virtual ~PenaltyChange() = default;
  /// How much `r` is worth keeping: when a new source finds its bucket
  /// full, the record worth least makes room.
  virtual int64_t worth(const PenaltyRecord& r) const = 0;
  /// Changes `r` (a new source's starts empty but for its source).
  virtual void apply(PenaltyRecord& r) const = 0;
  /// True when a new source must never push `r` out, however little it is
  /// worth: when its bucket holds only such records, the new source is
  /// not recorded.
  virtual bool keeps(const PenaltyRecord& r) const {
    (void)r;
    return false;
  }
};

/// The table in one directory (the login's is kPenaltyDir; tests use
/// their own). Each call opens, locks and closes what it needs: nothing is
/// held between calls.
class PenaltyTable {
 public:
  explicit PenaltyTable(std::string dir) : dir_(std::move(dir)) {}

  /// Looks `source` up under a shared lock. 1 with *out filled, 0 when the
  /// table has no record of it (or there is no table yet), -1 when the
  /// table cannot be read (problem() says why).
  int find(const PenaltySource& source, PenaltyRecord* out);

  /// Looks `n` sources up under one shared lock: found[i] tells whether
  /// out[i] was filled. 0 (none found when there is no table), or -1.
  int find_each(const PenaltySource* sources, int n, PenaltyRecord* out, bool* found);

  /// Changes the record of `source` under the exclusive lock, making the
  /// directory, the file or the record as needed; *out (when not nullptr)
  /// gets the record as written. 0, or -1 when nothing could be written
  /// (problem() says why).
  int update(const PenaltySource& source, const PenaltyChange& change,
             PenaltyRecord* out = nullptr);

  /// Changes the records of `n` sources, each by its own change, under one
  /// exclusive lock, as update does; out[i] (when `out` is not nullptr)
  /// gets each record as written. 0, or -1 when the table cannot be
  /// written.
  int update_each(const PenaltySource* sources, const PenaltyChange* const* changes, int n,
                  PenaltyRecord* out = nullptr);

  /// Every record in the table, in no particular order. 0 (an empty list
  /// when there is no table), or -1.
  int list(std::vector<PenaltyRecord>* out);

  /// Removes the records for which `match` is true, under the exclusive
  /// lock; *removed counts them. 0, or -1.
  int remove(bool (*match)(const PenaltyRecord& r, const void* context), const void* context,
             int* removed);

  /// What went wrong in the last calls ("" when nothing): a fault of the
  /// table's directory or file, and what was done about it, for the
  /// system log. Kept until clear_problem().
  const std::string& problem() const { return problem_; }
  void clear_problem() { problem_.clear(); }

 private:
  struct Open;
  enum class Use;
  int open_directory(Open* t, Use use);
  int open_table(Open* t, Use use);
  int open_healthy(Open* t, Use use);
  int rebuild(Open* t, const std::string& why);
  int read_all(Open* t, std::vector<unsigned char>* all);
  int find_in(Open* t, const PenaltySource& source, PenaltyRecord* out);
  int change_in(Open* t, const PenaltySource& source, const PenaltyChange& change,
                PenaltyRecord* out);
  std::string file_path() const;
  void note(const std::string& text);

  std::string dir_;
  std::string problem_;
};
