#include "etcfiles/login_store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "etcfiles/etc_path.h"
#include "etcfiles/event_log.h"
#include "platform/fd.h"
#include "platform/system.h"

namespace {

/// One record: fixed fields, NUL-padded texts (a full one has no NUL).
struct Record {
  char name[64];  // the account's name; empty: a free record
  int32_t uid;
  uint32_t unused;
  int64_t time;  // seconds since the epoch
  char line[32];
  char host[256];
  char spare[16];
};
static_assert(sizeof(Record) == kLoginRecordSize, "the records' size is the file's format");

/// The store, opened and locked; -1 when it cannot be (or, without
/// `create`, does not exist: errno ENOENT). Only a regular file of one
/// link, reached without a symbolic link at its end, is the store: anything
/// else there is no file of ours to write into.
int open_store(bool create) {
  char path[ETC_PATH_SIZE];
  if (etc_path(path, sizeof path, LOGIN_STORE_FILE) != 0) {
    errno = EINVAL;
    return -1;
  }
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0);
  int fd = open(path, flags, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      flock_within(fd, LOCK_EX, LOG_LOCK_WAIT_MS) != 0) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

/// `text` into a record's field, NUL-padded, cut to the field.
template <size_t N>
void set_field(char (&field)[N], const std::string& text) {
  memset(field, 0, N);
  memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

template <size_t N>
std::string field_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

bool has_name(const Record& r, const char* name) {
  return strlen(name) < sizeof r.name && strncmp(r.name, name, sizeof r.name) == 0;
}

/// Calls `visit(record, offset)` for each whole record of `fd` in order,
/// until it returns true. Returns 1 when it did, 0 at the end, -1 when the
/// file cannot be read. `*end` is the offset after the last whole record.
template <typename Visit>
int each_record(int fd, Visit visit, off_t* end) {
  Record batch[64];
  off_t at = 0;
  for (;;) {
    *end = at;
    ssize_t n = pread(fd, batch, sizeof batch, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    size_t whole = static_cast<size_t>(n) / sizeof(Record);
    for (size_t i = 0; i < whole; i++) {
      if (visit(batch[i], at + static_cast<off_t>(i * sizeof(Record)))) return 1;
    }
    at += static_cast<off_t>(whole * sizeof(Record));
    *end = at;
    // A torn record at the end (a write cut short) is no record: the next
    // one written takes its place.
    if (whole < sizeof batch / sizeof batch[0]) return 0;
  }
}

int write_record(int fd, const Record& r, off_t at) {
  ssize_t n;
  do {
    n = pwrite(fd, &r, sizeof r, at);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof r) ? 0 : -1;
}

}  // namespace

int swap_stored_login(const char* name, int32_t uid, const LastLogin& now, LastLogin* before) {
  *before = {};
  if (name[0] == '\0' || strlen(name) >= sizeof(Record::name)) return -1;
  // The interrupt handler pauses: not while other copies wait for the lock.
  InterruptsHeld held;
  Fd fd(open_store(true));
  if (fd.get() < 0) return -1;
  off_t slot = -1, free_slot = -1, end = 0;
  int found = each_record(
      fd.get(),
      [&](const Record& r, off_t at) {
        if (r.name[0] == '\0' && free_slot < 0) free_slot = at;
        if (!has_name(r, name) || r.uid != uid) return false;
        slot = at;
        if (r.time != 0) *before = {r.time, field_text(r.line), field_text(r.host)};
        return true;
      },
      &end);
  if (found < 0) return -1;
  if (slot < 0) slot = free_slot >= 0 ? free_slot : end;
  Record r = {};
  set_field(r.name, name);
  r.uid = uid;
  r.time = now.time;
  set_field(r.line, escaped_to_fit(now.line.c_str(), sizeof r.line));
  set_field(r.host, escaped_to_fit(now.host.c_str(), sizeof r.host));
  return write_record(fd.get(), r, slot);
}

int forget_stored_logins(const char* name) {
  InterruptsHeld held;
  Fd fd(open_store(false));
  if (fd.get() < 0) return errno == ENOENT ? 0 : -1;
  int failed = 0;
  off_t end;
  const Record empty = {};
  int r = each_record(
      fd.get(),
      [&](const Record& record, off_t at) {
        if (has_name(record, name) && write_record(fd.get(), empty, at) != 0) failed = -1;
        return false;
      },
      &end);
  return r < 0 ? -1 : failed;
}
