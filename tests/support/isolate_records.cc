// isolate_records: a mount namespace in which the login records and the
// system log are the test's (see records.h). Plain system calls only, so
// that the private-records program can use it without the test framework.
#include "tests/support/isolate_records.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr const char* kUtmp = "/var/run/utmp";
constexpr const char* kWtmp = "/var/log/wtmp";
constexpr const char* kBtmp = "/var/log/btmp";
constexpr const char* kLastlog = "/var/log/lastlog";
constexpr const char* kLog = "/dev/log";
// The directories of the release's databases (wtmpdb, lastlog2), where it
// has them: each database is a file there beside its journal.
constexpr const char* kDatabaseDirs[][2] = {{"/var/lib/wtmpdb", "wtmpdb"},
                                            {"/var/lib/lastlog", "lastlog2"}};

/// `path` with every link resolved; empty when it does not exist.
std::string real_path(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) != nullptr ? buf : "";
}

std::string dir_of(const char* path) {
  std::string copy = path;
  return real_path(dirname(copy.data()));
}

std::string base_of(const char* path) {
  std::string copy = path;
  return basename(copy.data());
}

int bind_over(const std::string& source, const std::string& target) {
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
}

int make_file(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

/// What is written to the records and the log goes nowhere, and /run is
/// a fresh one (the penalty table lives there), left when the namespace
/// goes.
int discard_records() {
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) return -1;
  if (make_file("/run/utmp") != 0) return -1;
  for (const char* p : {kUtmp, kWtmp, kBtmp, kLog, kLastlog}) {
    std::string real = real_path(p);
    if (!real.empty() && bind_over("/dev/null", real) != 0) return -1;
  }
  for (const auto& d : kDatabaseDirs) {
    if (access(d[0], F_OK) == 0 &&
        mount("tmpfs", d[0], "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
      return -1;
    }
  }
  // A program that makes a missing last-login file (pam_lastlog does)
  // makes it in a directory of this namespace's own.
  std::string dir = dir_of(kLastlog);
  if (real_path(kLastlog).empty() && !dir.empty() &&
      mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0) {
    return -1;
  }
  return 0;
}

/// A fresh /dev with the devices programs and shells use, and `log` as the
/// system log's socket.
int private_dev(const std::string& dir, const std::string& log) {
  std::string old = dir + "/olddev." + std::to_string(getpid());
  if (mkdir(old.c_str(), 0700) != 0) return -1;
  int r = mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  if (r == 0) r = mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755");
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string target = std::string("/dev/") + name;
    if (r == 0) r = make_file(target);
    if (r == 0) r = bind_over(old + "/" + name, target);
  }
  if (r == 0) r = mkdir("/dev/pts", 0755);
  if (r == 0) r = mount((old + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr);
  if (r == 0) r = symlink("pts/ptmx", "/dev/ptmx");
  if (r == 0) r = symlink("/proc/self/fd", "/dev/fd");
  const char* const streams[][2] = {{"/proc/self/fd/0", "/dev/stdin"},
                                    {"/proc/self/fd/1", "/dev/stdout"},
                                    {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto& s : streams) {
    if (r == 0) r = symlink(s[0], s[1]);
  }
  if (r == 0) r = mkdir("/dev/shm", 01777);
  if (r == 0) r = make_file(kLog);
  if (r == 0) r = bind_over(log, kLog);
  umount2(old.c_str(), MNT_DETACH);
  rmdir(old.c_str());
  return r;
}

/// The file at `path` replaced by `source`; its directory is a fresh
/// file system of this namespace's own.
int replace_in_fresh_dir(const char* path, const std::string& source) {
  std::string dir = dir_of(path);
  if (dir.empty()) return -1;
  std::string target = dir + "/" + base_of(path);
  if (make_file(target) != 0) return -1;
  return bind_over(source, target);
}

/// True when `path` is `dir` or lies in it.
bool lies_in(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

/// Fills the file system of the directory `dir` until no byte more fits.
int fill(const std::string& dir) {
  int fd = open((dir + "/.fill").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  static const char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  close(fd);
  return 0;
}

/// A copy of the file `path`'s bytes; empty when it cannot be read.
std::string contents(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

/// `etc` (the name of a directory) on a small file system of its own,
/// with a copy of its account file, and no room left.
int full_etc(const std::string& etc) {
  std::string passwd = contents(etc + "/passwd");
  if (mount("tmpfs", etc.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=755") != 0) {
    return -1;
  }
  int fd = open((etc + "/passwd").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, passwd.data(), passwd.size()) != static_cast<ssize_t>(passwd.size())) {
    return -1;
  }
  close(fd);
  return fill(etc);
}

/// The record files empty on small file systems of their own with no room
/// left (their directories are fresh ones already).
int full_records() {
  for (const char* p : {kUtmp, kWtmp, kBtmp}) {
    std::string target = dir_of(p) + "/" + base_of(p);
    if (make_file(target) != 0) return -1;
  }
  for (const char* p : {kUtmp, kWtmp}) {
    if (fill(dir_of(p)) != 0) return -1;
  }
  return 0;
}

/// Where a symbolic link `path` leads (resolved against its directory, not
/// followed further); empty when `path` is no link.
std::string link_target(const char* path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path, buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  if (target[0] == '/') return target;
  std::string copy = path;
  std::string joined = std::string(dirname(copy.data())) + "/" + target;
  // The directory resolves; the file itself may be missing.
  std::string target_dir = dir_of(joined.c_str());
  if (target_dir.empty()) return "";
  return target_dir + "/" + base_of(joined.c_str());
}

/// The directories of the release's databases, where the machine has
/// none, in an overlay of their parent (/var/lib) kept in `dir`.
int make_database_dirs(const std::string& dir) {
  bool missing = false;
  for (const auto& d : kDatabaseDirs) missing = missing || access(d[0], F_OK) != 0;
  if (!missing) return 0;
  std::string upper = dir + "/var-lib-upper";
  std::string work = dir + "/var-lib-work";
  if ((mkdir(upper.c_str(), 0755) != 0 && errno != EEXIST) ||
      (mkdir(work.c_str(), 0700) != 0 && errno != EEXIST)) {
    return -1;
  }
  std::string parent = dir_of(kDatabaseDirs[0][0]);
  std::string options = "lowerdir=" + parent + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", parent.c_str(), "overlay", 0, options.c_str()) != 0) return -1;
  for (const auto& d : kDatabaseDirs) {
    if (mkdir(d[0], 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

/// The records are `dir`'s files, the log its socket.
int capture_records(const std::string& dir) {
  // Debian keeps wtmpdb's database in /var/log (/var/lib/wtmpdb/wtmp.db is
  // a link to it), where pam_wtmpdb writes it by that name: found before
  // /var/log is covered, so that the name leads to the test's database too.
  const std::string wtmpdb_file = link_target("/var/lib/wtmpdb/wtmp.db");
  // The directories of the records are covered by fresh ones: a record
  // file that the system lacks is made there, not on the system. `dir`
  // must not be hidden by them.
  std::string real_dir = real_path(dir.c_str());
  std::string full_etc_dir = contents(dir + "/full-etc");
  bool full = !full_etc_dir.empty();
  for (const char* p : {kUtmp, kWtmp}) {
    std::string d = dir_of(p);
    if (d.empty() || real_dir.empty() || lies_in(real_dir, d)) return -1;
    if (mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              full ? "mode=755,size=64k" : "mode=755") != 0) {
      return -1;
    }
  }
  // /run (the penalty table's home) as the test made it: `dir`'s "run",
  // kept from one program to the next (read-only when "run-ro" exists,
  // below).
  std::string run = dir + "/run";
  bool own_run = access(run.c_str(), F_OK) == 0;
  if (own_run && bind_over(run, "/run") != 0) return -1;
  if (full) {
    if (full_records() != 0 || full_etc(full_etc_dir) != 0) return -1;
  } else {
    // A release without utmp has no file there ("no-utmp").
    if (access((dir + "/no-utmp").c_str(), F_OK) != 0 &&
        replace_in_fresh_dir(kUtmp, dir + "/utmp") != 0) {
      return -1;
    }
    if (replace_in_fresh_dir(kWtmp, dir + "/wtmp") != 0) return -1;
    if (replace_in_fresh_dir(kBtmp, dir + "/btmp") != 0) return -1;
    if (replace_in_fresh_dir(kLastlog, dir + "/lastlog") != 0) return -1;
  }
  // A release that keeps the databases, on a machine that keeps none
  // ("databases"): their directories are made in an overlay of /var/lib
  // whose upper layer is the test's, so the machine's is never written.
  if (access((dir + "/databases").c_str(), F_OK) == 0 && make_database_dirs(dir) != 0) return -1;
  // The release's databases: `dir`'s directories "wtmpdb" and "lastlog2"
  // (with "full-databases", on file systems with no room left).
  bool full_databases = access((dir + "/full-databases").c_str(), F_OK) == 0;
  for (const auto& d : kDatabaseDirs) {
    if (access(d[0], F_OK) != 0) continue;
    if (full_databases) {
      if (mount("tmpfs", d[0], "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=64k") != 0 ||
          fill(d[0]) != 0) {
        return -1;
      }
    } else if (bind_over(dir + "/" + d[1], d[0]) != 0) {
      return -1;
    }
  }
  if (!full_databases && !wtmpdb_file.empty() && lies_in(wtmpdb_file, dir_of(kWtmp)) &&
      symlink((dir + "/wtmpdb/wtmp.db").c_str(), wtmpdb_file.c_str()) != 0) {
    return -1;
  }
  // A nologin file of the test's own: /run is fresh already (it holds
  // utmp), and /etc gets one as an overlay whose upper layer is the test's,
  // so the machine's /etc is never written.
  std::string run_nologin = dir + "/run-nologin";
  if (access(run_nologin.c_str(), F_OK) == 0 &&
      replace_in_fresh_dir("/run/nologin", run_nologin) != 0) {
    return -1;
  }
  if (own_run && access((dir + "/run-ro").c_str(), F_OK) == 0 &&
      mount(nullptr, "/run", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return -1;
  }
  std::string upper = dir + "/etc-upper";
  if (access(upper.c_str(), F_OK) == 0) {
    std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + dir + "/etc-work";
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return -1;
  }
  // The system's users, groups and shadow passwords, when the test gives
  // its own.
  for (const char* name : {"passwd", "group", "shadow"}) {
    std::string given = dir + "/etc-" + name;
    if (access(given.c_str(), F_OK) == 0 && bind_over(given, std::string("/etc/") + name) != 0) {
      return -1;
    }
  }
  return private_dev(dir, dir + "/log");
}

}  // namespace

int isolate_records(const std::string& dir) {
  if (geteuid() != 0) return -1;
  if (unshare(CLONE_NEWNS) != 0) return -1;
  // Nothing done here may reach the system's own mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
  return dir.empty() ? discard_records() : capture_records(dir);
}
