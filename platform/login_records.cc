#include "platform/login_records.h"

#include <errno.h>
#include <fcntl.h>
#include <lastlog.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>

#include "platform/fd.h"
#include "platform/net_address.h"
#include "platform/system.h"
#include "platform/system_log.h"

namespace {

constexpr char kBtmpPath[] = "/var/log/btmp";
// How long an append waits for another writer's lock on the file.
constexpr long long kRecordLockWaitMs = 3000;

// The terminal's name as keep_terminal_line took it.
bool g_line_kept = false;
std::string g_kept_line;

/// Records are written by root only, and only for a terminal (the one
/// kept: once hung up, standard input no longer answers as one).
bool may_record() {
  return geteuid() == 0 && (g_line_kept ? !g_kept_line.empty() : isatty(STDIN_FILENO) == 1);
}

/// Copies `text` into a record's field, cut to the field's size; the field
/// needs no terminator when full, as the records are read.
template <size_t N>
void set_field(char (&field)[N], const std::string& text) {
  memset(field, 0, N);
  memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

/// The record's id for a terminal no record names yet: the last four bytes
/// of the line after a leading "tty" ("pts/3" gives "ts/3", "tty1" "1").
std::string id_for_line(const std::string& line) {
  std::string s = line.compare(0, 3, "tty") == 0 ? line.substr(3) : line;
  return s.size() > 4 ? s.substr(s.size() - 4) : s;
}

// utmp holds one record per terminal ever used: a few hundred on a busy
// host. The bound keeps a damaged file from costing much; records past it
// are not looked at.
constexpr size_t kMaxUtmpRecords = 16384;

/// Which record the daemon left for this process: the first of this
/// process with a record id (a record id is what a new record of ours
/// replaces), or else the first login or session record of the terminal
/// `line` (as getutxline finds it). False when there is none. `records`
/// holds `count` records of utmp.
bool pick_daemon_record(const utmpx* records, size_t count, pid_t pid, const std::string& line,
                        utmpx* out) {
  const utmpx* of_line = nullptr;
  for (size_t i = 0; i < count; i++) {
    const utmpx& e = records[i];
    if (e.ut_pid == pid && e.ut_type >= INIT_PROCESS && e.ut_type <= DEAD_PROCESS &&
        e.ut_id[0] != '\0') {
      *out = e;
      return true;
    }
    if (of_line == nullptr && (e.ut_type == LOGIN_PROCESS || e.ut_type == USER_PROCESS) &&
        strncmp(e.ut_line, line.c_str(), sizeof e.ut_line) == 0) {
      of_line = &e;
    }
  }
  if (of_line == nullptr) return false;
  *out = *of_line;
  return true;
}

/// The record the daemon may have written for this process or for this
/// terminal, so that ours replaces it; false when there is none. The
/// whole of utmp is looked at in one call rather than through getutxent,
/// which takes some eight system calls (a lock, a read, signal handling)
/// for every record: it is mapped, populated at once from the page cache,
/// so that a busy host's few hundred records cost neither a copy nor a
/// fault per page on the way to the prompt. The file is read without its
/// lock: the daemon wrote its record before it started this program, so
/// that record is whole; a record that another login rewrites meanwhile
/// may be read half old, half new, but it is another process's, on another
/// terminal. (utmp is only ever cut at boot, before any login runs.)
bool daemon_record(pid_t pid, const std::string& line, utmpx* out) {
  Fd fd(open(_PATH_UTMPX, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || st.st_size <= 0) return false;
  size_t count = std::min(static_cast<size_t>(st.st_size) / sizeof(utmpx), kMaxUtmpRecords);
  if (count == 0) return false;
  const size_t size = count * sizeof(utmpx);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  bool found = pick_daemon_record(static_cast<const utmpx*>(map), count, pid, line, out);
  munmap(map, size);
  return found;
}

void set_time(utmpx* ut) {
  timeval now;
  gettimeofday(&now, nullptr);
  ut->ut_tv.tv_sec = static_cast<decltype(ut->ut_tv.tv_sec)>(now.tv_sec);
  ut->ut_tv.tv_usec = static_cast<decltype(ut->ut_tv.tv_usec)>(now.tv_usec);
}

/// The remote host as the records show it, and the client's numeric
/// address (`last -i` shows it) when it is known.
void set_host(utmpx* ut, const std::string& host, const std::string& address) {
  if (!host.empty()) set_field(ut->ut_host, escaped_to_fit(host.c_str(), sizeof ut->ut_host));
  unsigned char bytes[16];
  if (address_bytes(address, bytes)) memcpy(ut->ut_addr_v6, bytes, sizeof ut->ut_addr_v6);
}

/// A record of `type` for this process on the terminal `line`.
utmpx base_record(short type, const std::string& line, const std::string& id) {
  utmpx ut = {};
  ut.ut_type = type;
  ut.ut_pid = getpid();
  set_field(ut.ut_line, line);
  set_field(ut.ut_id, id);
  pid_t sid = getsid(0);
  ut.ut_session = sid > 0 ? sid : 0;
  set_time(&ut);
  return ut;
}

/// Marks this process as the login of `uid` for the audit system. A kernel
/// without audit, or a process that may not change it, keeps what it has.
void set_login_uid(int32_t uid) {
  if (uid < 0) return;
  int fd = open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text = std::to_string(uid);
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

void write_utmp(const utmpx& ut) {
  setutxent();
  // No file: the system keeps no utmp (its sessions are logind's).
  if (pututxline(&ut) == nullptr && errno != ENOENT) report_write_failure(_PATH_UTMPX, errno);
  endutxent();
}

/// Takes the write lock on the whole of `fd` that the C library's own
/// writers of these files take, waiting at most kRecordLockWaitMs for
/// another writer. 0, or -1 with errno set.
int lock_record_file(int fd) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  long long give_up = monotonic_ms() + kRecordLockWaitMs;
  while (fcntl(fd, F_SETLK, &whole) != 0) {
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) return -1;
    if (monotonic_ms() >= give_up) return -1;
    sleep_ms(1);
  }
  return 0;
}

/// Appends `ut` to the record file `path` (wtmp, btmp) as updwtmpx does,
/// but with every step checked: under the file's write lock, a torn record
/// at the end cut off first, and the file cut back when the record does
/// not go in whole. 0, or the errno of the step that failed. A file that
/// does not exist is no failure: records of that kind are not kept.
int append_record(const char* path, const utmpx& ut) {
  Fd fd(open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  if (lock_record_file(fd.get()) != 0) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  off_t end = st.st_size - st.st_size % static_cast<off_t>(sizeof ut);
  if (end != st.st_size && ftruncate(fd.get(), end) != 0) return errno;
  const char* p = reinterpret_cast<const char*>(&ut);
  size_t left = sizeof ut;
  while (left > 0) {
    ssize_t w = write(fd.get(), p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int error = w < 0 ? errno : ENOSPC;
      if (ftruncate(fd.get(), end) != 0) {
        // The torn record stays; the next append cuts it off.
      }
      return error;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // A file system that reports a failed write late (NFS) does it here.
  if (close(fd.release()) != 0) return errno;
  return 0;
}

/// Appends `ut` to `path`; a failure is told to the system log.
void add_record(const char* path, const utmpx& ut) {
  int error = append_record(path, ut);
  if (error != 0) report_write_failure(path, error);
}

}  // namespace

std::string escaped_to_fit(const char* text, size_t size) {
  std::string out;
  for (const char* p = text; *p != '\0';) {
    std::string piece;
    p += escape_one(p, &piece);
    if (out.size() + piece.size() > size) break;
    out += piece;
  }
  return out;
}

void keep_terminal_line() {
  g_line_kept = false;
  g_kept_line = terminal_line();
  g_line_kept = true;
}

std::string terminal_line() {
  if (g_line_kept) return g_kept_line;
  // Far more than a record's line holds (and than any terminal's name
  // under /dev): a buffer of PATH_MAX would cost each connection waiting at
  // its prompt a page of stack.
  char path[256];
  if (ttyname_r(STDIN_FILENO, path, sizeof path) != 0) return "";
  return strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
}

LoginRecord record_utmp_login(const char* user, int32_t uid, const std::string& host,
                              const std::string& address) {
  LoginRecord r;
  if (!may_record()) return r;
  set_login_uid(uid);
  r.line = terminal_line();
  if (r.line.empty()) return r;
  r.pid = getpid();
  utmpx daemon = {};
  bool replaces = daemon_record(r.pid, r.line, &daemon);
  std::string id = replaces ? std::string(daemon.ut_id, strnlen(daemon.ut_id, sizeof daemon.ut_id))
                            : id_for_line(r.line);

  utmpx ut = base_record(USER_PROCESS, r.line, id);
  set_field(ut.ut_user, escaped_to_fit(user, sizeof ut.ut_user));
  if (host.empty() && replaces) {
    // A daemon that names no host to us may have named it in its record.
    memcpy(ut.ut_host, daemon.ut_host, sizeof ut.ut_host);
    memcpy(ut.ut_addr_v6, daemon.ut_addr_v6, sizeof ut.ut_addr_v6);
  } else {
    set_host(&ut, host, address);
  }
  write_utmp(ut);
  add_record(_PATH_WTMPX, ut);

  r.written = true;
  memcpy(r.id, ut.ut_id, sizeof r.id);
  r.session = ut.ut_session;
  r.host.assign(ut.ut_host, strnlen(ut.ut_host, sizeof ut.ut_host));
  return r;
}

void record_utmp_logout(const LoginRecord& login) {
  if (!login.written) return;
  // The same record, dead: no user or host, the time of the logout.
  utmpx ut = {};
  ut.ut_type = DEAD_PROCESS;
  ut.ut_pid = login.pid;
  set_field(ut.ut_line, login.line);
  memcpy(ut.ut_id, login.id, sizeof ut.ut_id);
  ut.ut_session = login.session;
  set_time(&ut);
  write_utmp(ut);
  add_record(_PATH_WTMPX, ut);
}

void record_btmp_failure(const char* typed_name, const std::string& host,
                         const std::string& address) {
  if (!may_record()) return;
  std::string line = terminal_line();
  if (line.empty()) return;
  // LOGIN_PROCESS, as a login that never became a session.
  utmpx ut = base_record(LOGIN_PROCESS, line, id_for_line(line));
  set_field(ut.ut_user, escaped_to_fit(typed_name, sizeof ut.ut_user));
  set_host(&ut, host, address);
  add_record(kBtmpPath, ut);
}

DaemonRecord daemon_record() {
  DaemonRecord r;
  if (!may_record()) return r;
  std::string line = terminal_line();
  utmpx daemon = {};
  pid_t pid = getpid();
  if (line.empty() || !daemon_record(pid, line, &daemon)) return r;
  r.found = true;
  r.this_run = daemon.ut_pid == pid && daemon.ut_type == LOGIN_PROCESS &&
               strncmp(daemon.ut_line, line.c_str(), sizeof daemon.ut_line) == 0;
  r.host.assign(daemon.ut_host, strnlen(daemon.ut_host, sizeof daemon.ut_host));
  return r;
}

LastLogin this_login(const char* host) {
  LastLogin l;
  l.time = time(nullptr);
  l.line = terminal_line();
  // A client's address as the daemon writes it, with its port, is the
  // address: the port tells the user nothing.
  std::string address = host != nullptr ? address_of_endpoint(host) : "";
  l.host = !address.empty() ? address : host != nullptr ? host : "";
  return l;
}

int swap_system_lastlog(uid_t uid, const LastLogin& now, LastLogin* before) {
  if (geteuid() != 0) return -1;
  // Opened without O_CREAT: a system without the file keeps none.
  Fd fd(open(kLastlogPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const off_t at = static_cast<off_t>(uid) * static_cast<off_t>(sizeof(lastlog));
  lastlog old = {};
  ssize_t n = pread(fd.get(), &old, sizeof old, at);
  if (n < 0) return -1;
  *before = {};
  if (n == static_cast<ssize_t>(sizeof old) && old.ll_time != 0) {
    before->time = old.ll_time;
    before->line.assign(old.ll_line, strnlen(old.ll_line, sizeof old.ll_line));
    before->host.assign(old.ll_host, strnlen(old.ll_host, sizeof old.ll_host));
  }
  lastlog record = {};
  record.ll_time = static_cast<decltype(record.ll_time)>(now.time);
  set_field(record.ll_line, escaped_to_fit(now.line.c_str(), sizeof record.ll_line));
  set_field(record.ll_host, escaped_to_fit(now.host.c_str(), sizeof record.ll_host));
  return pwrite(fd.get(), &record, sizeof record, at) == static_cast<ssize_t>(sizeof record) ? 0
                                                                                             : -1;
}
