/*
 * Runs a program or a function in a child process, over pipes or on a pseudo-terminal, and hands
 * its output and status to a test. run_program and run_in_child both go through run_with_pipes,
 * which forks and leaves the parent in collect until both outputs have ended and the child is
 * reaped. PtySession keeps its child running instead: expect and wait gather output in one buffer
 * through pump, and expect searches that buffer from a mark. The script behind scripted_read
 * belongs to the whole process, so play_reads comes before the reads it governs.
 */
#include "tests/support/harness.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/streams.h"
#include "tests/support/records.h"

namespace {

// The pointers lead into `v`'s own strings, so `v` must outlive the result unchanged. execve finds
// the end of the list by the null.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

/// The program and arguments to exec for `path` and `args`: as root, run by
/// private-records with the records the test reads (or none).
std::vector<std::string> command_line(const std::string& path,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    const std::string& dir = PrivateRecords::current();
    argv = {PRIVATE_RECORDS, dir.empty() ? "-" : dir};
  }
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A child killed by SIGKILL (9) gives 137, the same as one that exits with 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

namespace {

std::vector<ReadStep> g_script;
size_t g_step = 0;
size_t g_offset = 0;
int g_reads = 0;

}  // namespace

ssize_t scripted_read(int, void* buf, size_t n) {
  g_reads++;
  if (g_step == g_script.size()) return 0;
  const ReadStep& s = g_script[g_step];
  if (s.error != 0) {
    g_step++;
    errno = s.error;
    return -1;
  }
  // A step of 5 bytes read with n = 3 gives 3, then 2, and only then does the script move on. A
  // step with neither bytes nor error returns 0, an end of input in mid-script.
  size_t k = std::min(n, s.bytes.size() - g_offset);
  memcpy(buf, s.bytes.data() + g_offset, k);
  g_offset += k;
  if (g_offset == s.bytes.size()) {
    g_step++;
    g_offset = 0;
  }
  return static_cast<ssize_t>(k);
}

void play_reads(std::vector<ReadStep> script) {
  g_script = std::move(script);
  g_step = 0;
  g_offset = 0;
  g_reads = 0;
}

int scripted_reads() { return g_reads; }

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

bool process_alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return false;
  // The program's name stands in parentheses and may hold spaces or a ')' itself, so the last one
  // counts: in "42 (a) b) Z 1" the state is two characters after it.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

OtherProcess::OtherProcess(pid_t pid) {
  if (pid > 0) fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

OtherProcess::~OtherProcess() {
  if (fd_ < 0) return;
  // Signalled through the descriptor, a process that has already ended only makes this call fail;
  // its id may by then belong to another.
  syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  close(fd_);
}

bool OtherProcess::ended() const {
  pollfd p = {fd_, POLLIN, 0};  // readable once the process has ended
  return fd_ < 0 || poll(&p, 1, 0) == 1;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tl-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f << content;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  if (!f) return "<missing>";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TempDir::exists(const std::string& name) const {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is gone still exists here.
  return lstat(file(name).c_str(), &st) == 0;
}

std::string des_hash(const std::string& password, const char* salt) {
  crypt_data data = {};
  const char* h = crypt_r(password.c_str(), salt, &data);
  return h ? h : "";
}

namespace {

/// Feeds `input` to the child's standard input and collects its outputs
/// until both are closed, then reaps it.
RunResult collect(pid_t pid, int in_fd, int out_fd, int err_fd, const std::string& input) {
  // A child that ends without reading its input would otherwise kill the test by SIGPIPE; now the
  // write fails instead. The setting outlasts this call.
  signal(SIGPIPE, SIG_IGN);
  RunResult r;
  size_t sent = 0;
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int fds[2] = {out_fd, err_fd};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll passes over negative descriptors, so an end that has been closed keeps its place as -1.
    // The zeroed revents make a round cut short by a signal do nothing.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(p, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      // Once the writer is gone and the pipe is empty, POLLHUP may come alone; the read that then
      // returns 0 is what ends the loop.
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 || sent == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  // The child can close both outputs and still be reading: without this it might never see its
  // input end, and waitpid would not return.
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = decode_status(status);
  return r;
}

// `child` runs in the forked process with the pipes as descriptors 0 to 2 and is not expected to
// return; if it does, as after a failed execve, the status is 127.
template <typename Child>
RunResult run_with_pipes(const std::string& input, Child child) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) abort();
  pid_t pid;
  {
    std::lock_guard<std::mutex> no_allocation_elsewhere(fork_guard());
    pid = fork();
  }
  if (pid < 0) abort();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Without an exec the pipes' own descriptors stay open: the write end of
    // standard input among them would keep the child's input from ending.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd > 2) close(fd);
    }
    child();
    _exit(127);
  }
  // While the parent held these write ends, its reads would never return 0 and collect would not
  // finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return collect(pid, in[1], out[0], err[0], input);
}

}  // namespace

RunResult run_program(const std::string& path, const std::vector<std::string>& env,
                      const std::string& input, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = command_line(path, args);
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<char*> envp = c_strings(env);
  return run_with_pipes(input, [&] { execve(argv[0], argv.data(), envp.data()); });
}

RunResult run_in_child(int (*body)(), const std::string& input) {
  return run_with_pipes(input, [&] {
    if (geteuid() == 0) isolate_records(PrivateRecords::current());
    int status = body();
    // _exit flushes no streams and skips the exit handlers copied from the test process, so
    // buffered output has to be written first.
    flush_std_streams();
    _exit(status);
  });
}

PtySession::PtySession(const std::string& path, const std::vector<std::string>& env,
                       const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = command_line(path, args);
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<char*> envp = c_strings(env);
  winsize ws = {24, 80, 0, 0};
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) abort();
  if (pid_ == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // A program started later must not inherit the master: its copy would keep the terminal up after
  // hang_up.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
  // A negative status_ means the child is not reaped yet, so pid_ is still its own and the signal
  // cannot hit another process.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (master_ >= 0) close(master_);
}

void PtySession::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Does at most one read of up to 4096 bytes. An interrupted call counts as nothing in time, so
// that the callers look at their deadlines again.
int PtySession::pump(int timeout_ms) {
  if (master_ < 0) return -1;
  pollfd p = {master_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r == 0) return 0;
  if (r < 0) return errno == EINTR ? 0 : -1;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return 0;
  if (n <= 0) return -1;  // EIO: every slave side is closed
  out_.append(buf, static_cast<size_t>(n));
  return 1;
}

bool PtySession::expect(const std::string& text, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    // Each round searches again from the mark, so a text split between two reads is found. After
    // "login:" matches at the start of the output, the mark is 6.
    size_t at = out_.find(text, mark_);
    if (at != std::string::npos) {
      mark_ = at + text.size();
      return true;
    }
    long long left = deadline - now_ms();
    if (left <= 0 || pump(static_cast<int>(left)) < 0) return false;
  }
}

int PtySession::wait(int timeout_ms) {
  if (status_ >= 0) return status_;
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    // A program blocked on a full terminal buffer cannot end, so its output is drained before each
    // look at its state.
    while (pump(0) > 0) {
    }
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // What it wrote last may still be in the terminal; reading stops after 10 ms of silence or
      // when the terminal closes.
      while (pump(10) > 0) {
      }
      status_ = decode_status(status);
      return status_;
    }
    if (now_ms() >= deadline) return -1;
    pump(20);
    // After hang_up, pump returns at once, and without this pause the loop would spin until the
    // deadline.
    if (r == 0) usleep(1000);
  }
}

void PtySession::hang_up() {
  close(master_);
  master_ = -1;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied because setenv may invalidate getenv's pointer. had_ tells a variable
  // set to nothing from one not set.
  if (const char* old = getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}
