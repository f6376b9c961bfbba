// The rewrite of the account file: lock, write a complete copy, check every
// step of writing it, keep the former file as a hard-linked backup and
// rename the copy over the file, so that there is never a moment without an
// account file and never a partly written one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>

#include "etcfiles/etc_path.h"
#include "platform/system.h"
#include "platform/text_reader.h"
#include "pwd/passwd.h"
#include "pwd/sysio.h"

namespace {

constexpr int kLockPollMs = 10;

/// The files of one rewrite, all in the configuration directory.
struct Paths {
  char file[ETC_PATH_SIZE];    // the account file
  char fresh[ETC_PATH_SIZE];   // the new copy, renamed over the file at the end
  char backup[ETC_PATH_SIZE];  // the former file
  char lock[ETC_PATH_SIZE];    // never renamed, so every rewriter locks the same file
  char dir[ETC_PATH_SIZE];     // the directory, synced after the swap
};

int build_paths(Paths* p) {
  if (etc_path(p->file, sizeof p->file, "passwd") != 0 ||
      etc_path(p->fresh, sizeof p->fresh, "passwd.new") != 0 ||
      etc_path(p->backup, sizeof p->backup, "passwd.bak") != 0 ||
      etc_path(p->lock, sizeof p->lock, "passwd.lock") != 0 ||
      etc_path(p->dir, sizeof p->dir, ".") != 0) {
    return -1;
  }
  return 0;
}

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

/// Collects the writer's form of an account line; remembers when it did not
/// fit rather than cutting it.
class LineBuilder {
 public:
  explicit LineBuilder(char* buf) : buf_(buf) {}

  void add(const char* s, bool colons_as_semicolons = false) {
    for (; *s != '\0'; s++) {
      char c = *s;
      if (colons_as_semicolons && c == ':') c = ';';
      if (len_ + 1 >= PW_LINE_SIZE) {
        overflow_ = true;
        return;
      }
      buf_[len_++] = c;
    }
    buf_[len_] = '\0';
  }
  void add_number(int32_t n) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", n);
    add(digits);
  }
  /// The line's length, line feed included, or -1 when it exceeded 255
  /// characters.
  int finish() { return overflow_ ? -1 : static_cast<int>(len_); }

 private:
  char* buf_;
  size_t len_ = 0;
  bool overflow_ = false;
};

/// Builds the line for `e` into `line` (PW_LINE_SIZE bytes). Returns its
/// length, or -1 for an entry that cannot be stored as one line that reads
/// back as the same account: a field holding a line end would start a
/// second line (another account), and a ':' in the first fields would move
/// the fields after it.
int build_line(const passwd_entry& e, char* line) {
  const char* fields[] = {e.password, e.fullname, e.home, e.shell};
  if (strpbrk(e.name, ":\r\n") != nullptr || e.name[0] == '#') return -1;
  for (const char* f : fields) {
    if (strpbrk(text_or_empty(f), "\r\n") != nullptr) return -1;
  }
  if (strchr(text_or_empty(e.password), ':') != nullptr ||
      strchr(text_or_empty(e.fullname), ':') != nullptr) {
    return -1;
  }
  LineBuilder b(line);
  b.add(e.name);
  b.add(":");
  b.add(text_or_empty(e.password));
  b.add(":");
  b.add_number(e.uid);
  b.add(":");
  b.add_number(e.gid);
  b.add(":");
  b.add(text_or_empty(e.fullname));
  b.add(":");
  b.add(text_or_empty(e.home), true);
  b.add(":");
  b.add(text_or_empty(e.shell), true);
  b.add("\n");
  return b.finish();
}

/// The new copy of the file: every line feed written as CR LF; the first
/// failed write fails the whole copy.
class CopyWriter {
 public:
  explicit CopyWriter(int fd) : fd_(fd) {}
  ~CopyWriter() { explicit_bzero(buf_, sizeof buf_); }
  CopyWriter(const CopyWriter&) = delete;
  CopyWriter& operator=(const CopyWriter&) = delete;

  void put(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (s[i] == '\n') put_byte('\r');
      put_byte(s[i]);
    }
    if (n > 0) at_line_start_ = s[n - 1] == '\n';
  }
  /// Whether what was written so far ends a line (or is nothing).
  bool at_line_start() const { return at_line_start_; }
  /// Writes out the rest and makes it durable. 0, or -1 when any write or
  /// the sync failed.
  int finish() {
    flush();
    if (!failed_ && sys_fsync(fd_) != 0) fail();
    if (failed_) errno = errno_;
    return failed_ ? -1 : 0;
  }

 private:
  void put_byte(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }
  void flush() {
    if (!failed_ && len_ > 0 && sys_write_all(fd_, buf_, len_) != 0) fail();
    len_ = 0;
  }
  void fail() {
    failed_ = true;
    errno_ = errno;
  }

  int fd_;
  char buf_[4096] = {};
  size_t len_ = 0;
  bool at_line_start_ = true;
  bool failed_ = false;
  int errno_ = 0;
};

/// Whether a piece that begins a line is an account line of exactly `name`:
/// not a comment, and its text before the first ':' equals the name.
bool names_account(const char* piece, int n, const char* name) {
  if (piece[0] == '#') return false;
  const void* colon = memchr(piece, ':', static_cast<size_t>(n));
  if (colon == nullptr) return false;
  size_t len = static_cast<size_t>(static_cast<const char*>(colon) - piece);
  return len == strlen(name) && memcmp(piece, name, len) == 0;
}

/// Copies the account file from `in` (or nothing when in < 0) to `out`,
/// replacing or leaving out the lines of `name`, and appending `line`
/// (`len` bytes, 0 for a deletion) when no line matched. A line is matched
/// as a whole: the pieces of an overlong line after its first are never
/// taken for account lines of their own, and go with their first piece.
/// 0, or -1 when the old file could not be read.
int copy_accounts(int in, CopyWriter& out, const char* name, const char* line, int len) {
  bool found = false;
  if (in >= 0) {
    // The lookup's text rules and pieces; a failed read fails the copy.
    TextReader reader(in, true, sys_read);
    char piece[PW_LINE_SIZE];
    bool line_start = true;  // the piece begins a line
    bool matched = false;    // the line the piece belongs to is being replaced
    int n;
    while ((n = reader.read_piece(piece, sizeof piece)) > 0) {
      if (line_start) {
        matched = names_account(piece, n, name);
        if (matched) {
          found = true;
          out.put(line, static_cast<size_t>(len));
        }
      }
      if (!matched) out.put(piece, static_cast<size_t>(n));
      line_start = piece[n - 1] == '\n';
    }
    explicit_bzero(piece, sizeof piece);
    if (n < 0) return -1;
  }
  if (!found && len > 0) {
    if (!out.at_line_start()) out.put("\n", 1);
    out.put(line, static_cast<size_t>(len));
  }
  return 0;
}

long long monotonic_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

/// Opens the lock file and takes its exclusive lock, waiting up to
/// PW_LOCK_WAIT_MS for another rewrite. The descriptor, or -1. The kernel
/// drops the lock with the descriptor, also when its holder dies.
int take_lock(const char* path) {
  int fd = sys_open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  long long deadline = monotonic_ms() + PW_LOCK_WAIT_MS;
  while (sys_flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || monotonic_ms() >= deadline) {
      int e = errno;
      sys_close(fd);
      errno = e;
      return -1;
    }
    sleep_ms(kLockPollMs);
  }
  return fd;
}

/// Gives the new copy the former file's owner and mode, or 0600 for a first
/// account file (it holds password hashes).
int set_owner_and_mode(int fresh, int old) {
  struct stat want;
  if (old < 0) return sys_fchmod(fresh, 0600);
  struct stat have;
  if (sys_fstat(old, &want) != 0 || sys_fstat(fresh, &have) != 0) return -1;
  if ((have.st_uid != want.st_uid || have.st_gid != want.st_gid) &&
      sys_fchown(fresh, want.st_uid, want.st_gid) != 0) {
    return -1;
  }
  return sys_fchmod(fresh, want.st_mode & 07777);
}

/// The state of one rewrite; the destructor is the one cleanup path.
struct Rewrite {
  Paths paths;
  int lock = -1;
  int old = -1;    // the former file, or -1 when there was none
  int fresh = -1;  // the new copy while it is written
  char line[PW_LINE_SIZE] = {};

  ~Rewrite() {
    int e = errno;
    if (fresh >= 0) sys_close(fresh);
    if (old >= 0) sys_close(old);
    if (lock >= 0) sys_close(lock);
    explicit_bzero(line, sizeof line);
    errno = e;
  }
  /// Removes the incomplete copy, keeping errno. Returns -1.
  int fail() {
    int e = errno;
    if (fresh >= 0) sys_close(fresh);
    fresh = -1;
    sys_unlink(paths.fresh);
    errno = e;
    return -1;
  }

  /// Writes the complete new copy as paths.fresh; 0, or -1 with no copy left.
  int write_copy(const char* name, int len) {
    // A copy left by an earlier failed rewrite is replaced; it is unlinked
    // first so that the new one is surely a new file of our own.
    if (sys_unlink(paths.fresh) != 0 && errno != ENOENT) return -1;
    fresh = sys_open(paths.fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fresh < 0) return -1;
    if (set_owner_and_mode(fresh, old) != 0) return fail();
    CopyWriter out(fresh);
    if (copy_accounts(old, out, name, line, len) != 0) return fail();
    if (out.finish() != 0) return fail();
    int fd = fresh;
    fresh = -1;
    if (sys_close(fd) != 0) return fail();
    return 0;
  }

  /// Keeps the former file as the backup and renames the copy over it.
  int swap() {
    // The old backup must go for the link to succeed; when it cannot be
    // removed the link fails and the account file stays as it is.
    sys_unlink(paths.backup);
    if (old >= 0 && sys_link(paths.file, paths.backup) != 0) return -1;
    if (sys_rename(paths.fresh, paths.file) != 0) return -1;
    // The rename is done and the file in place: a failed sync of the
    // directory only means it may not yet be on the disk, and saying the
    // rewrite failed would be wrong.
    int dir = sys_open(paths.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
      sys_fsync(dir);
      sys_close(dir);
    }
    return 0;
  }
};

}  // namespace

int pw_update(const passwd_entry& entry) {
  Rewrite r;
  if (entry.name == nullptr || build_paths(&r.paths) != 0) {
    errno = EINVAL;
    return -1;
  }
  bool deleting = entry.uid == -1;
  int len = build_line(entry, r.line);
  if (len < 0 && (!deleting || strpbrk(entry.name, ":\r\n") != nullptr)) {
    errno = EINVAL;
    return -1;
  }
  if (deleting) len = 0;
  r.lock = take_lock(r.paths.lock);
  if (r.lock < 0) return -1;
  r.old = sys_open(r.paths.file, O_RDONLY | O_CLOEXEC, 0);
  // Only a missing file starts the copy from nothing: a file that is there
  // but cannot be read must not be replaced by a file without its accounts.
  if (r.old < 0 && errno != ENOENT) return -1;
  if (r.write_copy(entry.name, len) != 0) return -1;
  return r.swap();
}
