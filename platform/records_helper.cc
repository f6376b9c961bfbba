#include "platform/records_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/login_databases.h"
#include "platform/system.h"
#include "platform/system_log.h"

const char* g_records_program = nullptr;

namespace {

/// The helper was found missing once: later calls of the run do not look
/// for it again.
bool g_helper_missing = false;

/// How long a login waits for the helper (a database locked by another
/// writer): the login goes on without the record after it.
constexpr long long kHelperWaitMs = 5000;

/// The helper's standard output, read until it closes it (or, with
/// `line_only`, until a line has come) or the time is up (the helper is
/// then killed). False when the helper did not finish.
bool read_output(int fd, pid_t pid, std::string* out, bool line_only = false) {
  long long give_up = monotonic_ms() + kHelperWaitMs;
  char buf[512];
  for (;;) {
    long long left = give_up - monotonic_ms();
    if (left <= 0) {
      kill(pid, SIGKILL);
      return false;
    }
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the time is checked above
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    out->append(buf, static_cast<size_t>(got));
    if (line_only && out->find('\n') != std::string::npos) return true;
  }
}

/// Starts the helper with `args`, its standard output the pipe whose
/// reading end goes to *reader, its standard input `input` (-1:
/// /dev/null); `own_session`: in a session of its own, away from the
/// terminal's signals. 0, or the errno of the start (told to the system
/// log, unless the helper is not there at all: ENOENT, told by the
/// caller where the record is one the release keeps).
int spawn_helper(const std::vector<std::string>& args, int input, bool own_session, pid_t* pid,
                 int* reader) {
  if (g_helper_missing) return ENOENT;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  Fd read_end(pipe_fds[0]);
  Fd writer(pipe_fds[1]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(g_records_program));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};

  // Standard input and error on /dev/null, never the user's terminal;
  // every signal at its default and none blocked (the login holds some).
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&files, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&files, writer.get(), 1);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      (own_session ? POSIX_SPAWN_SETSID : 0));
  int error = posix_spawn(pid, g_records_program, &files, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    // A build without the databases' libraries installs no helper.
    if (error == ENOENT) {
      g_helper_missing = true;
    } else {
      report_write_failure(g_records_program, error);
    }
    return error;
  }
  *reader = read_end.release();
  return 0;
}

/// The helper is not there (a build without the databases' libraries, or
/// it was removed): the record of `database` cannot be written. Where the
/// release keeps that database (it exists), that is a record lost and
/// told, at error level and once per run; a release without it (Debian 12)
/// has nothing to tell.
void report_missing_helper(const char* database) {
  if (access(database, F_OK) != 0) return;
  std::string reason = g_records_program != nullptr
                           ? std::string("no records helper (") + g_records_program + ": " +
                                 strerror(ENOENT) + ")"
                           : "no records helper in this build";
  report_write_failure_text(database, reason);
}

/// Runs the helper with `args` to write into `database`; its output in
/// *out. 0 when it succeeded; 1 when it could not write (*out holds
/// "PATH\tREASON"); -1 when it did not run or ended otherwise (told to
/// the system log; a helper that is not there, only where the release
/// keeps `database`).
int run_helper(const std::vector<std::string>& args, const char* database, std::string* out) {
  if (geteuid() != 0) return -1;
  if (g_records_program == nullptr) {
    report_missing_helper(database);
    return -1;
  }
  pid_t pid = -1;
  int fd = -1;
  int error = spawn_helper(args, -1, false, &pid, &fd);
  if (error == ENOENT) report_missing_helper(database);
  if (error != 0) return -1;
  Fd reader(fd);
  bool finished = read_output(reader.get(), pid, out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (finished && WIFEXITED(status) && WEXITSTATUS(status) <= 1) return WEXITSTATUS(status);
  report_write_failure_text(g_records_program, finished ? "ended without its records" : "timed out");
  return -1;
}

/// Tells the system log of a failure the helper printed ("PATH\tREASON");
/// one it did not say is told as the helper's, for `database`.
void report_helper_failure(const std::string& out, const char* database) {
  size_t tab = out.find('\t');
  if (tab == std::string::npos) {
    report_write_failure_text(database, std::string(g_records_program) + " failed");
    return;
  }
  std::string reason = out.substr(tab + 1);
  if (!reason.empty() && reason.back() == '\n') reason.pop_back();
  report_write_failure_text(out.substr(0, tab).c_str(), reason);
}

/// Records are written by root only, and only for a terminal.
bool may_record() { return geteuid() == 0 && isatty(STDIN_FILENO); }

}  // namespace

int64_t record_wtmpdb_login(const std::string& user, const std::string& line,
                            const std::string& host) {
  if (!may_record() || line.empty()) return 0;
  std::string out;
  int r = run_helper({"login", user, line, host}, kWtmpdbPath, &out);
  if (r == 1) report_helper_failure(out, kWtmpdbPath);
  if (r != 0) return 0;
  long long id = strtoll(out.c_str(), nullptr, 10);
  return id > 0 ? id : 0;
}

void record_wtmpdb_logout(int64_t id) {
  if (id <= 0 || geteuid() != 0) return;
  std::string out;
  if (run_helper({"logout", std::to_string(id)}, kWtmpdbPath, &out) == 1) {
    report_helper_failure(out, kWtmpdbPath);
  }
}

int swap_lastlog2(const std::string& user, const LastLogin& now, LastLogin* before) {
  if (geteuid() != 0) return -1;
  std::string out;
  int r = run_helper({"lastlog", user, escaped_to_fit(now.line.c_str(), 32),
                      escaped_to_fit(now.host.c_str(), 256)},
                     kLastlog2Path, &out);
  if (r == 1) report_helper_failure(out, kLastlog2Path);
  if (r != 0) return -1;
  // "TIME\0LINE\0HOST\0"
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\0', at);
    if (end == std::string::npos) break;
    fields.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  *before = {};
  if (fields.size() != 3) return 0;  // written; what was before unknown
  before->time = strtoll(fields[0].c_str(), nullptr, 10);
  before->line = fields[1];
  before->host = fields[2];
  return 0;
}

LogindSession::~LogindSession() {
  if (helper_ <= 0) return;
  // At the end of its input the helper lets the session go and ends.
  close(hold_);
  int status;
  while (waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
  }
}

LogindSession::LogindSession(LogindSession&& other) noexcept
    : helper_(other.helper_), hold_(other.hold_) {
  other.helper_ = -1;
  other.hold_ = -1;
}

LogindSession& LogindSession::operator=(LogindSession&& other) noexcept {
  if (this != &other) {
    LogindSession gone(std::move(*this));
    helper_ = other.helper_;
    hold_ = other.hold_;
    other.helper_ = -1;
    other.hold_ = -1;
  }
  return *this;
}

LogindSession open_logind_session(const std::string& user, int32_t uid, const std::string& line,
                                  const std::string& host) {
  LogindSession session;
  if (g_records_program == nullptr || !may_record() || line.empty() || uid < 0) return session;
  int hold_fds[2];
  if (pipe2(hold_fds, O_CLOEXEC) != 0) return session;
  Fd child_end(hold_fds[0]);
  Fd hold(hold_fds[1]);
  pid_t pid = -1;
  int fd = -1;
  if (spawn_helper({"session", user, std::to_string(uid), std::to_string(getpid()), line, host},
                   child_end.get(), true, &pid, &fd) != 0) {
    return session;
  }
  Fd reader(fd);
  std::string out;
  bool answered = read_output(reader.get(), pid, &out, true);
  if (answered && out.compare(0, 3, "ok\n") == 0) {
    session.helper_ = pid;
    session.hold_ = hold.release();
    return session;
  }
  // No session: the helper has ended or ends now.
  close(hold.release());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Status 3: no logind to ask (no systemd), which is no fault.
  if (!answered || !WIFEXITED(status) || WEXITSTATUS(status) != 3) {
    std::string reason = !answered ? "timed out" : out.substr(0, out.find('\n'));
    if (reason.empty()) reason = "the helper failed";
    system_log(LogLevel::kError, "cannot open a logind session for " + user + ": " + reason);
  }
  return session;
}
