#include "platform/login_records.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <lastlog.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utmpx.h>

#include "platform/fd.h"
#include "platform/system_log.h"

namespace {

constexpr char kBtmpPath[] = "/var/log/btmp";

/// Records are written by root only, and only for a terminal.
bool may_record() { return geteuid() == 0 && isatty(STDIN_FILENO); }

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
  pututxline(&ut);
  endutxent();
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
  updwtmpx(_PATH_WTMPX, &ut);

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
  updwtmpx(_PATH_WTMPX, &ut);
}

void record_btmp_failure(const char* typed_name, const char* host) {
  if (!may_record()) return;
  std::string line = terminal_line();
  if (line.empty()) return;
  // LOGIN_PROCESS, as a login that never became a session.
  utmpx ut = base_record(LOGIN_PROCESS, line, id_for_line(line));
  set_field(ut.ut_user, escaped_to_fit(typed_name, sizeof ut.ut_user));
  set_host(&ut, host);
  updwtmpx(kBtmpPath, &ut);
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

LastLogin this_login(const char* host) {
  LastLogin l;
  l.time = time(nullptr);
  l.line = terminal_line();
  // A client's address as the daemon writes it, with its port, is the
  // address: the port tells the user nothing.
  l.host = host != nullptr ? bare_address(host) : "";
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

uint64_t lastlog_uid_max(uint64_t fallback) {
  FILE* f = fopen("/etc/login.defs", "re");
  if (f == nullptr) return fallback;
  uint64_t value = fallback;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    char key[64];
    char number[32];
    // "LASTLOG_UID_MAX 60000": a name and a value, blanks around; the last
    // such line counts, as for the system's tools.
    if (sscanf(line, " %63s %31s", key, number) != 2 || strcmp(key, "LASTLOG_UID_MAX") != 0) {
      continue;
    }
    char* end;
    errno = 0;
    unsigned long long v = strtoull(number, &end, 0);
    value = (*end == '\0' && errno == 0 && number[0] != '-') ? v : fallback;
  }
  fclose(f);
  return value;
}
