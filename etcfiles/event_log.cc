#include "etcfiles/event_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "etcfiles/etc_path.h"
#include "platform/fd.h"
#include "platform/system.h"
#include "platform/system_log.h"

namespace {

/// The record as a text line: every line feed written as CR LF. The detail
/// is what a user typed: its control bytes (below 32, and 127) are written
/// as "\xHH" and a backslash as "\\", so that it can neither start a forged
/// line nor send the terminal of whoever reads the log a command. Returns a
/// malloc'ed text and its length in *len, or nullptr.
char* format_record(const char* message, const char* detail, size_t* len) {
  char stamp[32];
  time_t now = time(nullptr);
  tm local;
  if (localtime_r(&now, &local) == nullptr ||
      strftime(stamp, sizeof stamp, "%d/%m/%y %H:%M:%S", &local) == 0) {
    strcpy(stamp, "00/00/00 00:00:00");
  }
  // Escaped, the detail holds no line feed: it is added as it is.
  const std::string escaped = escape_controls(detail);
  size_t max = 2 * (strlen(stamp) + strlen(message) + 8) + escaped.size();
  char* line = static_cast<char*>(malloc(max));
  if (line == nullptr) return nullptr;
  size_t n = 0;
  auto add = [&](const char* s) {
    for (; *s != '\0'; s++) {
      if (*s == '\n') line[n++] = '\r';
      line[n++] = *s;
    }
  };
  add(stamp);
  add(": ");
  add(message);
  add(": ");
  memcpy(line + n, escaped.data(), escaped.size());
  n += escaped.size();
  add("\n");
  *len = n;
  return line;
}

/// Removes a Ctrl-Z that ends the file: the next record takes its place.
/// Returns the file's end after that.
off_t drop_final_ctrl_z(int fd) {
  off_t end = lseek(fd, 0, SEEK_END);
  char last;
  if (end > 0 && pread(fd, &last, 1, end - 1) == 1 && last == 26 && ftruncate(fd, end - 1) == 0) {
    end--;
  }
  return end;
}

/// Appends the record to the log at `path`. 0, or the errno of the step
/// that failed.
int append_event(const char* path, const char* message, const char* detail) {
  // A handler of the keyboard interrupts must not run while other copies
  // wait for the lock: it runs after the lock is dropped.
  InterruptsHeld held;
  // Read access to look at the last byte. 0600: login.bad can hold a
  // password that a user typed at the name prompt. A symbolic link planted
  // in its place is refused (ELOOP), not followed: root would append to,
  // or create, whatever file it names.
  Fd fd(open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return errno;
  if (flock_within(fd.get(), LOCK_EX, LOG_LOCK_WAIT_MS) != 0) return errno;
  size_t len;
  char* record = format_record(message, detail, &len);
  if (record == nullptr) return ENOMEM;
  off_t end = drop_final_ctrl_z(fd.get());
  ssize_t written;
  do {
    written = write(fd.get(), record, len);
  } while (written < 0 && errno == EINTR);
  int error = written < 0 ? errno : ENOSPC;  // a short write: the disk is full
  free(record);
  if (written == static_cast<ssize_t>(len)) {
    // A file system that reports a failed write late (NFS) does it here.
    return close(fd.release()) == 0 ? 0 : errno;
  }
  // A torn record would run into the next one: cut it off again.
  if (written > 0 && end >= 0 && ftruncate(fd.get(), end) != 0) {
    // Nothing more can be done: the record is reported as lost either way.
  }
  return error;
}

}  // namespace

int log_event(int kind, const char* message, const char* detail) {
  char path[ETC_PATH_SIZE];
  if (etc_path(path, sizeof path, kind == LOG_NORMAL ? "login.log" : "login.bad") != 0) return -1;
  int error = append_event(path, message, detail);
  if (error == 0) return 0;
  // The login goes on without the record; the system log is told (once).
  report_write_failure(path, error);
  return -1;
}
