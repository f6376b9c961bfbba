#include "platform/login_records.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include "platform/fd.h"
#include "platform/system.h"
#include "platform/system_log.h"

namespace {

constexpr char kBtmpPath[] = "/var/log/btmp";
// How long an append waits for another writer's lock on the file.
constexpr long long kRecordLockWaitMs = 3000;

/// Records are written by root only, and only for a terminal.
bool may_record() { return geteuid() == 0 && isatty(STDIN_FILENO); }

/// Copies `text` into a record's field, cut to the field's size; the field
/// needs no terminator when full, as the records are read.
template <size_t N>
void set_field(char (&field)[N], const std::string& text) {
  memset(field, 0, N);
  memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

/// `text` escaped, cut to `size` bytes where no escape or character is
/// split.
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

/// The record's id for a terminal no record names yet: the last four bytes
/// of the line after a leading "tty" ("pts/3" gives "ts/3", "tty1" "1").
std::string id_for_line(const std::string& line) {
  std::string s = line.compare(0, 3, "tty") == 0 ? line.substr(3) : line;
  return s.size() > 4 ? s.substr(s.size() - 4) : s;
}

/// A record the daemon may have written for this process or for this
/// terminal (LOGIN_PROCESS), so that ours replaces it. False when there is
/// none.
bool daemon_record(pid_t pid, const std::string& line, utmpx* out) {
  bool found = false;
  setutxent();
  while (utmpx* e = getutxent()) {
    if (e->ut_pid == pid && e->ut_type >= INIT_PROCESS && e->ut_type <= DEAD_PROCESS &&
        e->ut_id[0] != '\0') {
      *out = *e;
      found = true;
      break;
    }
  }
  if (!found) {
    utmpx key = {};
    key.ut_type = LOGIN_PROCESS;
    set_field(key.ut_line, line);
    setutxent();
    // Finds a LOGIN_PROCESS or USER_PROCESS record of the same line.
    if (utmpx* e = getutxline(&key)) {
      *out = *e;
      found = true;
    }
  }
  endutxent();
  return found;
}

void set_time(utmpx* ut) {
  timeval now;
  gettimeofday(&now, nullptr);
  ut->ut_tv.tv_sec = static_cast<decltype(ut->ut_tv.tv_sec)>(now.tv_sec);
  ut->ut_tv.tv_usec = static_cast<decltype(ut->ut_tv.tv_usec)>(now.tv_usec);
}

/// The remote host's name as given and, when it is written as an address
/// (with a port or without), the address (`last -i` shows it).
void set_host(utmpx* ut, const char* host) {
  if (host == nullptr || host[0] == '\0') return;
  set_field(ut->ut_host, escaped_to_fit(host, sizeof ut->ut_host));
  std::string bare = bare_address(host);
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, bare.c_str(), &a4) == 1) {
    memcpy(&ut->ut_addr_v6[0], &a4, sizeof a4);
  } else if (inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
    memcpy(ut->ut_addr_v6, &a6, sizeof a6);
  }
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
  if (pututxline(&ut) == nullptr) report_write_failure(_PATH_UTMPX, errno);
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

std::string terminal_line() {
  char path[PATH_MAX];
  if (ttyname_r(STDIN_FILENO, path, sizeof path) != 0) return "";
  return strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
}

LoginRecord record_utmp_login(const char* user, int32_t uid, const char* host) {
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
  if (host != nullptr && host[0] != '\0') {
    set_host(&ut, host);
  } else if (replaces) {
    // A daemon that names no host to us may have named it in its record.
    memcpy(ut.ut_host, daemon.ut_host, sizeof ut.ut_host);
    memcpy(ut.ut_addr_v6, daemon.ut_addr_v6, sizeof ut.ut_addr_v6);
  }
  write_utmp(ut);
  add_record(_PATH_WTMPX, ut);

  r.written = true;
  memcpy(r.id, ut.ut_id, sizeof r.id);
  r.session = ut.ut_session;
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

void record_btmp_failure(const char* typed_name, const char* host) {
  if (!may_record()) return;
  std::string line = terminal_line();
  if (line.empty()) return;
  // LOGIN_PROCESS, as a login that never became a session.
  utmpx ut = base_record(LOGIN_PROCESS, line, id_for_line(line));
  set_field(ut.ut_user, escaped_to_fit(typed_name, sizeof ut.ut_user));
  set_host(&ut, host);
  add_record(kBtmpPath, ut);
}

std::string daemon_host() {
  if (!may_record()) return "";
  std::string line = terminal_line();
  utmpx daemon = {};
  if (line.empty() || !daemon_record(getpid(), line, &daemon)) return "";
  return std::string(daemon.ut_host, strnlen(daemon.ut_host, sizeof daemon.ut_host));
}

std::string bare_address(const char* host) {
  std::string h = host != nullptr ? host : "";
  in_addr a4;
  in6_addr a6;
  auto is_v4 = [&](const std::string& s) { return inet_pton(AF_INET, s.c_str(), &a4) == 1; };
  auto is_v6 = [&](const std::string& s) { return inet_pton(AF_INET6, s.c_str(), &a6) == 1; };
  auto is_port = [](const std::string& s) {
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  std::string address = h;
  size_t colon = h.rfind(':');
  if (h.size() > 2 && h[0] == '[') {
    // "[v6]:port" or "[v6]"
    size_t close = h.find(']');
    bool tail_ok = close != std::string::npos &&
                   (close + 1 == h.size() || (h[close + 1] == ':' && is_port(h.substr(close + 2))));
    if (tail_ok && is_v6(h.substr(1, close - 1))) address = h.substr(1, close - 1);
  } else if (colon != std::string::npos && is_port(h.substr(colon + 1)) &&
             is_v4(h.substr(0, colon))) {
    address = h.substr(0, colon);  // "v4:port"
  }
  static const char kMapped[] = "::ffff:";
  if (address.size() > sizeof kMapped - 1 && strncasecmp(address.c_str(), kMapped, 7) == 0 &&
      is_v4(address.substr(7))) {
    address = address.substr(7);
  }
  return address;
}
