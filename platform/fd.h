// A file descriptor owned by an object.
#pragma once

#include <unistd.h>

/// A descriptor closed when the object goes (which also drops a flock on
/// it). -1 holds nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  /// Gives the descriptor up to the caller (to close it and see the result).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};
