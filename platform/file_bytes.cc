#include "platform/file_bytes.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <new>
#include <utility>

namespace {

// The size of a huge page on the machines this runs on (x86-64, arm64
// with 4 KiB pages). Below two of them the heap does as well.
constexpr size_t kHugePage = 2 * 1024 * 1024;

}  // namespace

FileBytes::FileBytes(size_t size) : size_(size) {
  if (size >= 2 * kHugePage) {
    // One huge page more than needed, so that the bytes can start on a
    // huge page's boundary.
    size_t length = size + kHugePage;
    void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      mapping_ = m;
      mapped_ = length;
      uintptr_t start = (reinterpret_cast<uintptr_t>(m) + kHugePage - 1) & ~(kHugePage - 1);
      data_ = reinterpret_cast<char*>(start);
      // Only advice: where huge pages are off, ordinary ones serve.
      madvise(data_, size, MADV_HUGEPAGE);
      return;
    }
  }
  data_ = new (std::nothrow) char[size];
  if (data_ == nullptr) size_ = 0;
}

FileBytes::~FileBytes() { release(); }

FileBytes::FileBytes(FileBytes&& other) noexcept { *this = std::move(other); }

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void FileBytes::release() {
  if (data_ == nullptr) return;
  if (mapping_ != nullptr) {
    munmap(mapping_, mapped_);
  } else {
    explicit_bzero(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapping_ = nullptr;
  mapped_ = 0;
}
