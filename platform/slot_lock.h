// Slots held by live processes: a count of things at once that no crash
// can leave wrong.
//
// A slot is a lock (flock) on a file of a directory of root's; the kernel
// drops it when its holder ends, however it ends. A name has `slots` files
// ("NAME.0", "NAME.1", ...); taking one of them counts one more holder of
// the name, and when every one is held the name is full.
#pragma once

#include <string>

/// One slot taken (take_slot), given back when the object goes: its file
/// is removed, so that names seen once leave nothing behind.
class Slot {
 public:
  Slot() = default;
  ~Slot() { release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  friend int take_slot(const std::string& dir, const std::string& name, int slots, Slot* out);
  int dir_ = -1;
  int fd_ = -1;
  std::string file_;
};

/// Takes a free one of the `slots` slots of `name` (file name characters
/// only, no '/') in `dir` (made, mode 0700, when missing; a symbolic link
/// there is not followed). 1 with *out holding it; 0 when all are held;
/// -1 when the directory or a file cannot be used (errno says why).
int take_slot(const std::string& dir, const std::string& name, int slots, Slot* out);
