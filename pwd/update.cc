// The rewrite of the account file: lock, write a complete copy, check every
// step of writing it, keep the former file as a backup (a hard link, or a
// copy where the file system has none) and rename the copy over the file,
// so that there is never a moment without an account file and never a
// partly written one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "etcfiles/etc_path.h"
#include "platform/file_bytes.h"
#include "platform/system.h"
#include "pwd/passwd.h"
#include "pwd/pieces.h"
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
  // The backup's copy while it is written, where the file system has no
  // hard links; empty when the name does not fit (only that case fails).
  char backup_copy[ETC_PATH_SIZE];
};

int build_paths(Paths* p) {
  if (etc_path(p->file, sizeof p->file, "passwd") != 0 ||
      etc_path(p->fresh, sizeof p->fresh, "passwd.new") != 0 ||
      etc_path(p->backup, sizeof p->backup, "passwd.bak") != 0 ||
      etc_path(p->lock, sizeof p->lock, "passwd.lock") != 0 ||
      etc_path(p->dir, sizeof p->dir, ".") != 0) {
    return -1;
  }
  if (etc_path(p->backup_copy, sizeof p->backup_copy, "passwd.bak.new") != 0) {
    p->backup_copy[0] = '\0';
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

/// Writes a copy of the file in as few writes as it can: runs of bytes
/// that go out unchanged are written straight from where they lie, small
/// pieces gathered in a buffer first. The first failed write fails the
/// whole copy.
class CopyWriter {
 public:
  explicit CopyWriter(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kSize)) {}
  ~CopyWriter() { explicit_bzero(buf_.get(), kSize); }
  CopyWriter(const CopyWriter&) = delete;
  CopyWriter& operator=(const CopyWriter&) = delete;

  /// Writes `n` bytes as they are.
  void put(const char* s, size_t n) {
    if (n == 0) return;  // also for no bytes at all (no file), where s is null
    at_line_start_ = s[n - 1] == '\n';
    if (n >= kSize / 2) {
      flush();
      if (!failed_ && sys_write_all(fd_, s, n) != 0) fail();
      return;
    }
    if (len_ + n > kSize) flush();
    memcpy(buf_.get() + len_, s, n);
    len_ += n;
  }
  /// Writes a line (its text without line end) and CR LF.
  void put_line(const char* s, size_t n) {
    put(s, n);
    put("\r\n", 2);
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
  static constexpr size_t kSize = 65536;

  void flush() {
    if (!failed_ && len_ > 0 && sys_write_all(fd_, buf_.get(), len_) != 0) fail();
    len_ = 0;
  }
  void fail() {
    failed_ = true;
    errno_ = errno;
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  bool at_line_start_ = true;
  bool failed_ = false;
  int errno_ = 0;
};

/// Whether `line` (a line of the file's bytes, without its line end) is an
/// account line of the name `name`, for the rewrite's exact matching: its
/// text before the first ':' within the first piece the login reads of it
/// (a line's bytes are its text). Comments and lines without ':' there are
/// never matched, and later pieces of an overlong line are never taken for
/// account lines of their own: the line is matched as a whole. `name` holds
/// no ':' (put and remove refuse one).
bool line_has_name(std::string_view line, std::string_view name) {
  const size_t n = name.size();
  if (n >= line.size() || n >= PwPieces::kPiece || line[n] != ':' || line[0] == '#') return false;
  // From the end: the names of a long file tend to share their beginnings
  // (user0001, user0002, ...), so most lines differ at the first compare.
  for (size_t i = n; i-- > 0;) {
    if (line[i] != name[i]) return false;
  }
  return true;
}

/// The name field of `line`, as line_has_name takes it; false when the
/// line has none.
bool line_name(std::string_view line, std::string_view* name) {
  std::string_view first = line.substr(0, PwPieces::kPiece);
  if (first.empty() || first[0] == '#') return false;
  size_t colon = first.find(':');
  if (colon == std::string_view::npos) return false;
  *name = first.substr(0, colon);
  return true;
}

/// Whether a failed link(2) says that the file system has no hard links
/// (rather than that something is wrong): vfat and exfat answer EPERM,
/// FUSE file systems without links ENOSYS or EOPNOTSUPP, and EXDEV comes
/// when the file is a mount of its own. A copy then keeps the backup.
bool links_unsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV;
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

namespace {

/// Up to this many changes, each line is compared with each name; beyond,
/// a line's name is looked up among them.
constexpr size_t kFewChanges = 8;

/// The largest single read of the former file.
constexpr size_t kMaxRead = size_t{1} << 30;

/// Closes `fd` (when open) and removes `path`, the incomplete file written
/// there; keeps errno. Returns -1, for the failure it cleans up after.
int discard(int* fd, const char* path) {
  int e = errno;
  if (*fd >= 0) sys_close(*fd);
  *fd = -1;
  sys_unlink(path);
  errno = e;
  return -1;
}

}  // namespace

struct PwTransaction::State {
  Paths paths;
  bool begun = false;
  int lock = -1;
  int old = -1;    // the former file, or -1 when there was none
  int fresh = -1;  // the new copy while it is written
  // The former file's bytes as read, once: the lookup reads them under the
  // text rules where they lie, and the copy writes the unchanged lines
  // straight from them.
  FileBytes bytes;
  size_t size = 0;   // the bytes read of bytes.size()
  std::string text;  // the bytes under the text rules, made when asked for
  bool text_made = false;
  std::deque<PwChange> changes;  // in the order queued; the deque keeps them in place
  std::unordered_map<std::string_view, PwChange*> by_name;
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

  std::string_view data() const { return {bytes.get(), size}; }

  /// Makes room for at least one more byte, keeping what was read. 0, or
  /// -1 (ENOMEM) when there is no memory for it.
  int grow() {
    size_t more = bytes.size() < 65536 ? 65536 : bytes.size() * 2;
    FileBytes bigger(more);
    if (bigger.get() == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    if (size > 0) memcpy(bigger.get(), bytes.get(), size);
    bytes = std::move(bigger);
    return 0;
  }

  /// Reads the whole former file, in as few reads as its size allows. 0,
  /// or -1 when a read failed: a copy made from part of it would lose
  /// accounts.
  int read_old() {
    struct stat st;
    if (sys_fstat(old, &st) != 0) return -1;
    if (st.st_size > 0) {
      // One byte more than the file has, so that the read that finds the
      // end needs no room made first.
      bytes = FileBytes(static_cast<size_t>(st.st_size) + 1);
    }
    for (;;) {
      if (size == bytes.size() && grow() != 0) return -1;
      ssize_t n = sys_read(old, bytes.get() + size, std::min(bytes.size() - size, kMaxRead));
      if (n < 0) return -1;
      if (n == 0) return 0;
      size += static_cast<size_t>(n);
    }
  }

  /// The text under the text rules: each CR LF pair as a line feed, a
  /// final Ctrl-Z dropped.
  void make_text() {
    std::string_view rest = data();
    if (!rest.empty() && rest.back() == 26) rest.remove_suffix(1);
    text.reserve(rest.size());
    size_t lf;
    while ((lf = rest.find('\n')) != std::string_view::npos) {
      bool cr = lf > 0 && rest[lf - 1] == '\r';
      text.append(rest.data(), cr ? lf - 1 : lf);
      text += '\n';
      rest.remove_prefix(lf + 1);
    }
    text.append(rest);
    text_made = true;
  }

  PwChange& queue(const char* name) {
    auto it = by_name.find(name);
    if (it != by_name.end()) {
      explicit_bzero(it->second->line.data(), it->second->line.size());
      return *it->second;
    }
    PwChange& c = changes.emplace_back(PwChange{name, "", false});
    by_name.emplace(c.name, &c);
    return c;
  }

  /// The queued change for the account line `line`, or nullptr. Up to
  /// kFewChanges changes, `few` holds them all (`n_few` of them) and each is
  /// compared with the line; beyond, `n_few` is 0 and the line's name is
  /// looked up among them.
  PwChange* change_of(std::string_view line, PwChange* const* few, size_t n_few) {
    if (n_few > 0 || changes.empty()) {
      for (size_t i = 0; i < n_few; i++) {
        if (line_has_name(line, few[i]->name)) return few[i];
      }
      return nullptr;
    }
    std::string_view name;
    if (!line_name(line, &name)) return nullptr;
    auto it = by_name.find(name);
    return it != by_name.end() ? it->second : nullptr;
  }

  /// Copies the file to `out` with the queued changes: every line of a
  /// changed name replaced or left out, the lines of names no line had
  /// appended in the order queued, every line ended in CR LF. Runs of
  /// lines that already end in CR LF go out in one write.
  void copy_with_changes(CopyWriter& out) {
    const char* p = bytes.get();
    const char* end = p + size;
    if (p != end && end[-1] == 26) end--;  // a final Ctrl-Z is not text
    const char* kept = p;                  // the start of the bytes that go out as they are
    // The few changes in an array of their own, compared with every line
    // without going through the queue's blocks.
    PwChange* few[kFewChanges];
    size_t n_few = 0;
    if (changes.size() <= kFewChanges) {
      for (PwChange& c : changes) few[n_few++] = &c;
    }
    while (p != end) {
      const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* next = lf != nullptr ? lf + 1 : end;
      const char* line_end = lf != nullptr ? lf : end;
      PwChange* c = change_of(std::string_view(p, static_cast<size_t>(line_end - p)), few, n_few);
      if (c != nullptr) {
        out.put(kept, static_cast<size_t>(p - kept));
        c->found = true;
        if (!c->line.empty()) out.put_line(c->line.data(), c->line.size() - 1);
        kept = next;
      } else if (lf != nullptr && (lf == p || lf[-1] != '\r')) {
        out.put(kept, static_cast<size_t>(lf - kept));  // a bare line feed
        out.put("\r\n", 2);
        kept = next;
      }
      p = next;
    }
    out.put(kept, static_cast<size_t>(end - kept));
    // What was written decides, not the old file's end: its last line may
    // have been replaced or left out.
    for (const PwChange& c : changes) {
      if (c.found || c.line.empty()) continue;
      if (!out.at_line_start()) out.put("\r\n", 2);
      out.put_line(c.line.data(), c.line.size() - 1);
    }
  }

  /// Writes the complete new copy as paths.fresh; 0, or -1 with no copy left.
  int write_copy() {
    // A copy left by an earlier failed rewrite is replaced; it is unlinked
    // first so that the new one is surely a new file of our own.
    if (sys_unlink(paths.fresh) != 0 && errno != ENOENT) return -1;
    fresh = sys_open(paths.fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fresh < 0) return -1;
    if (set_owner_and_mode(fresh, old) != 0) return discard(&fresh, paths.fresh);
    CopyWriter out(fresh);
    copy_with_changes(out);
    if (out.finish() != 0) return discard(&fresh, paths.fresh);
    int fd = fresh;
    fresh = -1;
    if (sys_close(fd) != 0) return discard(&fresh, paths.fresh);
    return 0;
  }

  /// Keeps the former file as the backup where the file system has no hard
  /// links: a copy of its bytes, written under a name of its own, synced
  /// and renamed, so that "passwd.bak" is the whole former file or absent.
  int copy_backup() {
    const char* path = paths.backup_copy;
    if (path[0] == '\0') {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (sys_unlink(path) != 0 && errno != ENOENT) return -1;
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (set_owner_and_mode(fd, old) != 0 || sys_write_all(fd, bytes.get(), size) != 0 ||
        sys_fsync(fd) != 0) {
      return discard(&fd, path);
    }
    int closing = fd;
    fd = -1;
    if (sys_close(closing) != 0 || sys_rename(path, paths.backup) != 0) return discard(&fd, path);
    return 0;
  }

  /// Keeps the former file as the backup and renames the copy over it.
  int swap() {
    // The old backup must go for the link to succeed; when it cannot be
    // removed the link fails and the account file stays as it is.
    sys_unlink(paths.backup);
    if (old >= 0 && sys_link(paths.file, paths.backup) != 0 &&
        (!links_unsupported(errno) || copy_backup() != 0)) {
      return -1;
    }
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

std::string_view PwTransaction::text() const {
  if (!s_->text_made) s_->make_text();
  return s_->text;
}

std::string_view PwTransaction::bytes() const { return s_->data(); }

const passwd_entry* PwTransaction::find_name(const char* name) {
  PwPieces pieces(s_->data(), true);
  return pw_lookup_pieces(pieces, name, -1, &s_->found, s_->line);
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
