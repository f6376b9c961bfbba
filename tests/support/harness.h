// Test fixtures: a temporary configuration directory, a program run over
// pipes, and a program run on a real pseudo-terminal.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

/// A temporary directory, removed with everything in it when it goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  /// The file's bytes, or "<missing>" when it cannot be read.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

/// A pipe whose ends close with the object.
struct Pipe {
  Pipe() {
    if (pipe(fd) != 0) abort();
  }
  ~Pipe() {
    close_write();
    close(fd[0]);
  }
  void put(const std::string& s) const {
    ASSERT_EQ(write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void close_write() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  int fd[2];
};

/// A traditional DES hash of `password` with a fixed salt, for fixtures.
std::string des_hash(const std::string& password, const char* salt = "ab");

struct RunResult {
  std::string out;  // standard output, as written
  std::string err;  // standard error, as written
  int status = -1;  // exit status, or 128 + signal number
};

/// Runs `path` with exactly `env` as its environment, `input` on standard
/// input (then closed), and collects both outputs. As root, the program
/// runs away from the machine's login records (see records.h).
RunResult run_program(const std::string& path, const std::vector<std::string>& env,
                      const std::string& input, const std::vector<std::string>& args = {});

/// A program on the slave side of a new pseudo-terminal, driven from the
/// master side as a user at a terminal would. As root, the program runs
/// away from the machine's login records (see records.h).
class PtySession {
 public:
  /// Runs `path` with `args` after argument 0 and exactly `env` as its
  /// environment.
  PtySession(const std::string& path, const std::vector<std::string>& env,
             const std::vector<std::string>& args = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  void send(const std::string& bytes);
  /// Waits until `text` appears in the output after the end of the last
  /// match. Returns false on timeout or when the program has ended first.
  bool expect(const std::string& text, int timeout_ms = 5000);
  /// All output so far.
  const std::string& output() const { return out_; }
  /// Output since the end of the last match.
  std::string unmatched() const { return out_.substr(mark_); }
  /// Waits for the program to end; its exit status, or -1 on timeout.
  int wait(int timeout_ms = 10000);
  /// Hangs the terminal up, as a dropped connection does.
  void hang_up();
  pid_t pid() const { return pid_; }
  int master() const { return master_; }

 private:
  /// Reads what the program wrote: 1 data, 0 nothing in time, -1 closed.
  int pump(int timeout_ms);

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_;
  size_t mark_ = 0;
};

/// One step of a scripted read(2): its bytes (given out over as many reads
/// as the reader's size needs), or a failure with `error`.
struct ReadStep {
  std::string bytes;
  int error = 0;
};

/// A read(2) for TextReader that plays the script given to play_reads (the
/// descriptor is not read); after the last step, input has ended.
ssize_t scripted_read(int fd, void* buf, size_t n);
void play_reads(std::vector<ReadStep> script);
/// How many times scripted_read has been called since play_reads.
int scripted_reads();

/// Milliseconds on a monotonic clock.
long long now_ms();

/// Waits up to `timeout_ms` for `done`, checking every 5 ms; true when it
/// came.
template <typename Done>
bool poll_until(Done done, int timeout_ms = 10000) {
  long long deadline = now_ms() + timeout_ms;
  while (!done()) {
    if (now_ms() > deadline) return false;
    usleep(5000);
  }
  return true;
}

/// True while `pid` names a process that has not ended (a zombie has).
bool process_alive(pid_t pid);

/// A process that is not the test's child (a login's shell, a job), held
/// by a process descriptor (pidfd), which names it even after it has ended
/// and never another that got its id. It is killed when the object goes,
/// so that a test that stops early leaves it no more than one that runs
/// to the end.
class OtherProcess {
 public:
  explicit OtherProcess(pid_t pid);
  ~OtherProcess();
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  /// False when there was no such process to hold.
  bool held() const { return fd_ >= 0; }
  /// True once it has ended (a zombie has).
  bool ended() const;

 private:
  int fd_ = -1;
};

/// Sets (or, with nullptr, removes) an environment variable for the life of
/// the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

/// Runs `body` in a forked child whose standard input is `input` (a pipe,
/// closed after it) and whose standard output and error are collected; the
/// child flushes the program's streams and exits with body's result. As
/// root, the child runs away from the machine's login records.
RunResult run_in_child(int (*body)(), const std::string& input);
