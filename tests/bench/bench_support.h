// What the whole-process benchmarks share: a clock, medians, the result
// rows scripts/bench.sh collects, a scratch directory, and a program on a
// pseudo-terminal or a socket read until an expected text arrives.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

/// Microseconds on a monotonic clock.
double now_us();

/// The median of `v` (0 when empty).
double median(std::vector<double> v);

/// Prints one result row: `| goal | ours | reference | ratio |`, the form
/// scripts/bench.sh collects into its summary. `ratio` is ours divided by
/// the reference (lower is better); a reference of 0 prints as "-".
void print_row(const std::string& goal, const std::string& ours, const std::string& reference,
               double ratio);

/// Figures as "1.23 ms" or "456 us", and "1016 kB".
std::string format_us(double us);
std::string format_kb(double kb);

/// True when BENCH_QUICK=1 asks for a short run (a smoke check).
bool quick_run();

/// A temporary directory, removed with its files when it goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

/// A traditional DES hash of `password` (salt "ab").
std::string des_hash(const char* password);

/// The busybox binary (package busybox-static), or nullptr.
const char* busybox_path();

/// One side of a conversation with a program over a descriptor (a
/// pseudo-terminal's master side or a socket): what it sent so far, and
/// how far the last expected text went.
class Conversation {
 public:
  /// How the other side's bytes are taken.
  enum class Peer {
    kTerminal,      // as they come
    kSilentTelnet,  // a telnet daemon whose commands (IAC ...) are dropped
    kTelnet,        // the same, and its option requests answered as telnet(1) does
  };

  Conversation(int fd, Peer peer) : fd_(fd), peer_(peer) {}

  /// Reads until `text` appears after the last match. Returns false on
  /// timeout, end of data or error.
  bool expect(const std::string& text, int timeout_ms = 5000);
  /// Writes all of `bytes`; false when that failed.
  bool send(const std::string& bytes);
  /// Reads until the other side closes (or `timeout_ms` passes).
  void drain(int timeout_ms);

 private:
  /// Reads once: 1 data, 0 nothing in time, -1 end or error.
  int pump(int timeout_ms);
  void take(unsigned char c);
  void answer(unsigned char command, unsigned char option);

  int fd_;
  Peer peer_;
  std::string seen_;
  size_t mark_ = 0;
  int telnet_state_ = 0;
  unsigned char telnet_command_ = 0;
  std::set<int> answered_;  // option requests answered, so none twice
};

/// A field of /proc/PID/status in kilobytes ("VmHWM", "VmRSS"); -1 when
/// the process is gone.
long status_kb(pid_t pid, const char* field);

/// The proportional set size of `pid` in kilobytes (Pss of
/// /proc/PID/smaps_rollup: its private pages, and its share of the pages
/// it shares with other processes); -1 when it is gone.
long pss_kb(pid_t pid);

/// The minor page faults `pid` has taken so far; -1 when it is gone.
long minor_faults(pid_t pid);

/// The time `pid` has spent on a processor so far, in microseconds (from
/// /proc/PID/schedstat: unlike the time on the clock, a busy machine
/// hardly changes it); -1 when it is gone.
double cpu_time_us(pid_t pid);

/// Waits (up to `timeout_ms`) until `pid` sleeps, so that a figure read
/// next is taken while it waits for input rather than while it still works.
void wait_until_asleep(pid_t pid, int timeout_ms);
