/*
 * Measures and reports for the benchmarks, and drives a program over a descriptor. In a
 * Conversation, expect and drain both loop over pump, which polls, reads once and hands each byte
 * to take; take appends text to seen_ and passes option requests to answer, which replies through
 * send. Text already matched lies before mark_, so successive expect calls must follow the order
 * in which the texts arrive. The process figures are parsed from /proc on each call, with -1
 * standing for a value that could not be read.
 */
#include "tests/bench/bench_support.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // The clock's zero point is arbitrary, so only the difference of two calls means anything.
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  size_t mid = v.size() / 2;
  // The by-value copy may be reordered freely. For {4, 1, 3, 2}, mid is 2: nth_element puts 3 at
  // index 2 with nothing larger before it, the largest of the front part is 2, and the result is
  // 2.5.
  std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
  if (v.size() % 2 == 1) return v[mid];
  double upper = v[mid];
  double lower = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
  return (lower + upper) / 2;
}

void print_row(const std::string& goal, const std::string& ours, const std::string& reference,
               double ratio) {
  char r[32] = "-";
  if (ratio > 0) snprintf(r, sizeof r, "%.2fx", ratio);
  printf("| %s | %s | %s | %s |\n", goal.c_str(), ours.c_str(),
         reference.empty() ? "-" : reference.c_str(), r);
  fflush(stdout);
}

std::string format_us(double us) {
  char buf[32];
  // The unit is picked before rounding, so 999.6 prints as "1000 us" and 1000 as "1.00 ms".
  if (us >= 1000) {
    snprintf(buf, sizeof buf, "%.2f ms", us / 1000);
  } else {
    snprintf(buf, sizeof buf, "%.0f us", us);
  }
  return buf;
}

std::string format_kb(double kb) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.0f kB", kb);
  return buf;
}

bool quick_run() {
  const char* q = getenv("BENCH_QUICK");
  return q != nullptr && strcmp(q, "1") == 0;
}

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tl-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and tmpl
  // holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  path_ = tmpl;
  // The login may run the shell as another user, who must reach its home.
  chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // With the error_code overload a failed removal does not throw filesystem_error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) abort();
  fwrite(content.data(), 1, content.size(), f);
  if (fclose(f) != 0) abort();
}

std::string des_hash(const char* password) {
  // crypt_r wants its state zeroed before first use. The hash it returns may lie inside data, so
  // it is copied into the returned string before data goes.
  crypt_data data = {};
  const char* h = crypt_r(password, "ab", &data);
  return h != nullptr ? h : "";
}

const char* busybox_path() {
  for (const char* p : {"/usr/bin/busybox", "/bin/busybox"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

bool Conversation::expect(const std::string& text, int timeout_ms) {
  double deadline = now_us() + timeout_ms * 1000.0;
  for (;;) {
    // Searching seen_ rather than the latest read finds a text split over two reads, and looking
    // before checking the clock lets text that is already here match even with no time left.
    size_t at = seen_.find(text, mark_);
    if (at != std::string::npos) {
      mark_ = at + text.size();
      return true;
    }
    double left_ms = (deadline - now_us()) / 1000;
    // The cast cuts the fraction off; adding 1 keeps a remaining 0.4 ms from becoming a poll of 0
    // that spins.
    if (left_ms <= 0 || pump(static_cast<int>(left_ms) + 1) < 0) return false;
  }
}

bool Conversation::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A write may take only part of the bytes, so the loop resumes at sent. Callers must ignore
    // SIGPIPE, or a closed peer ends the process here instead of returning false.
    ssize_t n = write(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void Conversation::drain(int timeout_ms) {
  double deadline = now_us() + timeout_ms * 1000.0;
  while (now_us() < deadline && pump(static_cast<int>((deadline - now_us()) / 1000) + 1) >= 0) {
  }
}

int Conversation::pump(int timeout_ms) {
  pollfd p = {fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r == 0) return 0;
  // An interrupted call counts as "nothing yet"; the callers then work out the time left afresh.
  if (r < 0) return errno == EINTR ? 0 : -1;
  unsigned char buf[4096];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return 0;
  if (n <= 0) return -1;  // a pseudo-terminal whose slave side is gone reads EIO
  for (ssize_t i = 0; i < n; i++) take(buf[i]);
  return 1;
}

// Telnet commands: IAC (255) then a command; WILL/WONT/DO/DONT (251-254)
// carry one option byte, SB (250) a block up to IAC SE. IAC IAC is a 255.
void Conversation::take(unsigned char c) {
  // The state is kept in telnet_state_ between calls, so a command cut in two by a read still
  // decodes. kData must stay 0, the field's initial value.
  enum { kData, kCommand, kOption, kBlock, kBlockIac };
  if (peer_ == Peer::kTerminal) {
    seen_ += static_cast<char>(c);
    return;
  }
  switch (telnet_state_) {
    case kData:
      if (c == 255) {
        telnet_state_ = kCommand;
      } else {
        seen_ += static_cast<char>(c);
      }
      break;
    case kCommand:
      if (c == 255) seen_ += static_cast<char>(c);
      telnet_command_ = c;
      // For 255 253 1, the 253 leads to kOption, and the 1 then reaches answer as the option of
      // command 253.
      telnet_state_ = c >= 251 && c <= 254 ? kOption : c == 250 ? kBlock : kData;
      break;
    case kOption:
      if (peer_ == Peer::kTelnet) answer(telnet_command_, c);
      telnet_state_ = kData;
      break;
    case kBlock:
      if (c == 255) telnet_state_ = kBlockIac;
      break;
    case kBlockIac:
      // A doubled 255 inside a block is data: in 255 255 240 the second 255 returns to kBlock, so
      // the 240 does not end the block.
      telnet_state_ = c == 240 ? kData : kBlock;
      break;
  }
}

// As a telnet client does: the daemon may echo and suppress go-ahead
// (which makes a character-at-a-time session); everything else is refused.
// Each answer leaves at once, as a client's does.
void Conversation::answer(unsigned char command, unsigned char option) {
  constexpr unsigned char kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251;
  constexpr unsigned char kEcho = 1, kSuppressGoAhead = 3;
  unsigned char reply;
  if (command == kWill) {
    reply = option == kEcho || option == kSuppressGoAhead ? kDo : kDont;
  } else if (command == kDo) {
    reply = kWont;
  } else {
    return;  // WONT and DONT need no answer
  }
  // The key is distinct for each pair: WILL adds 0 and DO adds 2, so for option 1 they give 4 and
  // 6. Repeated requests get no reply, which keeps two sides from answering each other endlessly.
  if (!answered_.insert(option * 4 + (command - kWill)).second) return;  // once each
  unsigned char bytes[3] = {kIac, reply, option};
  send(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
}

namespace {

/// A "Field: N kB" line's N from a file of /proc/PID.
long proc_kb(pid_t pid, const char* file, const char* field) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  size_t len = strlen(field);
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    // The colon test keeps "Pss" from matching a longer name such as "Pss_Anon". A field that is
    // absent leaves kb at -1, just as a missing process does.
    if (strncmp(line, field, len) == 0 && line[len] == ':') kb = atol(line + len + 1);
  }
  fclose(f);
  return kb;
}

}  // namespace

long status_kb(pid_t pid, const char* field) { return proc_kb(pid, "status", field); }

long pss_kb(pid_t pid) { return proc_kb(pid, "smaps_rollup", "Pss"); }

namespace {

/// The fields of /proc/PID/stat after the program's name ("S 1 ..."), or
/// the empty text when the process is gone.
std::string stat_fields(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return "";
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // "pid (name) S ...": the name may hold anything, so cut at the last ')'.
  const char* close = strrchr(buf, ')');
  return close != nullptr && close[1] == ' ' ? close + 2 : "";
}

}  // namespace

long minor_faults(pid_t pid) {
  std::string fields = stat_fields(pid);
  // state ppid pgrp session tty_nr tpgid flags minflt: the 8th.
  long values[8] = {};
  const char* p = fields.c_str();
  for (int i = 0; i < 8; i++) {
    while (*p == ' ') p++;
    if (*p == '\0') return -1;
    // The state letter is no number and reads as 0, which still fills its slot; the scan to the
    // next space, not strtol, moves p on.
    values[i] = strtol(p, nullptr, 10);
    while (*p != ' ' && *p != '\0') p++;
  }
  return values[7];
}

double cpu_time_us(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  unsigned long long ns = 0;
  // The first number in schedstat is the time on a processor in nanoseconds.
  int n = fscanf(f, "%llu", &ns);
  fclose(f);
  return n == 1 ? static_cast<double>(ns) / 1000 : -1;
}

void wait_until_asleep(pid_t pid, int timeout_ms) {
  double deadline = now_us() + timeout_ms * 1000.0;
  while (now_us() < deadline) {
    std::string fields = stat_fields(pid);
    // Only state S counts as asleep. The wait also ends quietly when the process is gone or time
    // runs out, so the caller cannot tell these apart.
    if (fields.empty() || fields[0] == 'S') return;
    usleep(100);
  }
}
