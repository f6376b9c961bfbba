// Memory for the whole of a file's bytes.
#pragma once

#include <stddef.h>

/// Room for `size` bytes, wiped and given back when the object goes: an
/// account file's bytes hold password hashes.
///
/// A large one is taken in huge pages where the kernel offers them. Its
/// bytes are read into fresh memory and then looked at once or twice; in
/// ordinary 4 KiB pages the first touch of each page costs more than the
/// look itself (a million-account file takes some 20 000 of them).
class FileBytes {
 public:
  FileBytes() = default;
  /// Room for `size` bytes; empty (get() is nullptr) when there is no memory.
  explicit FileBytes(size_t size);
  ~FileBytes();
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  char* get() const { return data_; }
  size_t size() const { return size_; }

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  void* mapping_ = nullptr;  // the mapping that holds data_, or nullptr for the heap
  size_t mapped_ = 0;
};
