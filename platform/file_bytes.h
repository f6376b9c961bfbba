// Memory for the whole of a file's bytes.
#pragma once

#include <stddef.h>

/// Room for `size` bytes, given back when the object goes: an account
/// file's bytes hold password hashes, so memory that stays with the process
/// (the heap, which hands it out again) is wiped first. A mapping is given
/// back to the kernel whole, which clears each page before it maps it
/// again, for this process or any other: wiping it too would cost a pass
/// over a large file's bytes and protect nothing (the kernel's cache of
/// the file holds them anyway).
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
