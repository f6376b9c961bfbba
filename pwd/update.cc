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

#include <string>
#include <string_view>
#include <vector>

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

/// The name of the account line that `line` (a whole line of the file's
/// text, line feed included) holds, for the rewrite's exact matching: its
/// text before the first ':' within the first piece the login reads of it.
/// False for a comment or a line without ':' there: those are never
/// matched. Later pieces of an overlong line are never taken for account
/// lines of their own: the line is matched as a whole.
bool line_name(std::string_view line, std::string_view* name) {
  std::string_view first = line.substr(0, PW_LINE_SIZE - 1);
  if (first.empty() || first[0] == '#') return false;
  size_t colon = first.find(':');
  if (colon == std::string_view::npos) return false;
  *name = first.substr(0, colon);
  return true;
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

}  // namespace

/// One change queued by a transaction.
struct PwChange {
  std::string name;
  std::string line;  // the new line, line feed included; empty for a removal
  bool found = false;
};

struct PwTransaction::State {
  Paths paths;
  bool begun = false;
  int lock = -1;
  int old = -1;    // the former file, or -1 when there was none
  int fresh = -1;  // the new copy while it is written
  std::string text;
  std::vector<PwChange> changes;  // in the order queued
  passwd_entry found = {};
  char line[PW_LINE_SIZE] = {};

  ~State() {
    int e = errno;
    if (fresh >= 0) sys_close(fresh);
    if (old >= 0) sys_close(old);
    if (lock >= 0) sys_close(lock);
    explicit_bzero(text.data(), text.size());
    for (PwChange& c : changes) explicit_bzero(c.line.data(), c.line.size());
    explicit_bzero(line, sizeof line);
    errno = e;
  }

  /// Reads the whole former file under the text rules. 0, or -1 when a
  /// read failed: a copy made from part of it would lose accounts.
  int read_old() {
    TextReader reader(old, true, sys_read);
    char piece[4096];
    int n;
    while ((n = reader.read_piece(piece, sizeof piece)) > 0)
      text.append(piece, static_cast<size_t>(n));
    explicit_bzero(piece, sizeof piece);
    return n < 0 ? -1 : 0;
  }

  /// The queued change for the line name `name`, or nullptr.
  PwChange* change_of(std::string_view name) {
    for (PwChange& c : changes) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

  PwChange& queue(const char* name) {
    if (PwChange* c = change_of(name)) {
      explicit_bzero(c->line.data(), c->line.size());
      return *c;
    }
    changes.push_back(PwChange{name, "", false});
    return changes.back();
  }

  /// Copies the text to `out` with the queued changes: every line of a
  /// changed name replaced or left out, the lines of names no line had
  /// appended in the order queued.
  void copy_with_changes(CopyWriter& out) {
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      end = end == std::string_view::npos ? rest.size() : end + 1;
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end);
      std::string_view name;
      PwChange* c = line_name(line, &name) ? change_of(name) : nullptr;
      if (c == nullptr) {
        out.put(line.data(), line.size());
        continue;
      }
      c->found = true;
      out.put(c->line.data(), c->line.size());
    }
    for (const PwChange& c : changes) {
      if (c.found || c.line.empty()) continue;
      if (!out.at_line_start()) out.put("\n", 1);
      out.put(c.line.data(), c.line.size());
    }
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
  int write_copy() {
    // A copy left by an earlier failed rewrite is replaced; it is unlinked
    // first so that the new one is surely a new file of our own.
    if (sys_unlink(paths.fresh) != 0 && errno != ENOENT) return -1;
    fresh = sys_open(paths.fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fresh < 0) return -1;
    if (set_owner_and_mode(fresh, old) != 0) return fail();
    CopyWriter out(fresh);
    copy_with_changes(out);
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

PwTransaction::PwTransaction() : s_(std::make_unique<State>()) {}

PwTransaction::~PwTransaction() = default;

int PwTransaction::begin() {
  if (s_->begun || build_paths(&s_->paths) != 0) {
    errno = EINVAL;
    return -1;
  }
  s_->lock = take_lock(s_->paths.lock);
  if (s_->lock < 0) return -1;
  s_->old = sys_open(s_->paths.file, O_RDONLY | O_CLOEXEC, 0);
  // Only a missing file starts the copy from nothing: a file that is there
  // but cannot be read must not be replaced by a file without its accounts.
  if (s_->old < 0 && errno != ENOENT) return -1;
  if (s_->old >= 0 && s_->read_old() != 0) return -1;
  s_->begun = true;
  return 0;
}

bool PwTransaction::existed() const { return s_->old >= 0; }

std::string_view PwTransaction::text() const { return s_->text; }

const passwd_entry* PwTransaction::find_name(const char* name) {
  return pw_lookup_text(s_->text, name, -1, &s_->found, s_->line);
}

int PwTransaction::put(const passwd_entry& entry) {
  char line[PW_LINE_SIZE];
  int len = entry.name != nullptr && entry.uid != -1 ? build_line(entry, line) : -1;
  if (len < 0) {
    explicit_bzero(line, sizeof line);
    errno = EINVAL;
    return -1;
  }
  PwChange& c = s_->queue(entry.name);
  c.line.assign(line, static_cast<size_t>(len));
  explicit_bzero(line, sizeof line);
  return 0;
}

int PwTransaction::remove(const char* name) {
  if (name == nullptr || strpbrk(name, ":\r\n") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  s_->queue(name).line.clear();
  return 0;
}

int PwTransaction::commit() {
  if (!s_->begun) {
    errno = EINVAL;
    return -1;
  }
  s_->begun = false;
  if (s_->write_copy() != 0) return -1;
  return s_->swap();
}

int pw_update(const passwd_entry& entry) {
  if (entry.name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Refuse what cannot be stored before waiting for the lock.
  bool deleting = entry.uid == -1;
  char line[PW_LINE_SIZE];
  bool storable = deleting ? strpbrk(entry.name, ":\r\n") == nullptr : build_line(entry, line) >= 0;
  explicit_bzero(line, sizeof line);
  if (!storable) {
    errno = EINVAL;
    return -1;
  }
  PwTransaction t;
  if (t.begin() != 0) return -1;
  if ((deleting ? t.remove(entry.name) : t.put(entry)) != 0) return -1;
  return t.commit();
}
