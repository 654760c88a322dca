#pragma once
// Anonymous memory for the weights a decoding step streams through, backed by huge pages where
// the kernel gives them. The step reads every decoder matrix once per token, so it is bound by
// how fast memory can be read: from the mapped model file (4 KiB pages of the page cache, a
// page-table walk and a restarted hardware prefetch every 4 KiB) it reached about half of what
// the same loads reach in 2 MiB pages. One owner, moved but never copied; not thread-safe.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace glimmerbox::sonaduct {

class WeightArena {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  WeightArena() = default;
  WeightArena(const WeightArena&) = delete;
  WeightArena& operator=(const WeightArena&) = delete;
  WeightArena(WeightArena&& o) noexcept : base_(std::exchange(o.base_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  WeightArena& operator=(WeightArena&& o) noexcept {
    if (this != &o) {
      release();
      base_ = std::exchange(o.base_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~WeightArena() { release(); }

  // Maps `bytes` (rounded up to whole huge pages) aligned to a huge page; false when the
  // memory is not there. Any earlier block is released first.
  bool allocate(std::size_t bytes) {
    release();
    if (bytes == 0) return true;
    const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    // Over-map by one huge page and trim, so the block starts on a huge-page boundary.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = aligned + size;
    const std::uintptr_t raw_end = start + size + kHugePage;
    if (raw_end > end) ::munmap(reinterpret_cast<void*>(end), raw_end - end);
    base_ = reinterpret_cast<uint8_t*>(aligned);
    size_ = size;
    // Only advice: without transparent huge pages the block still works, in small pages.
    ::madvise(base_, size_, MADV_HUGEPAGE);
    return true;
  }

  uint8_t* data() const { return base_; }
  std::size_t size() const { return size_; }
  bool empty() const { return base_ == nullptr; }

 private:
  void release() {
    if (base_ != nullptr) ::munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
  }

  uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

// Gives back the resident pages of a read-only file mapping inside [p, p + bytes) once their
// contents have been copied elsewhere; a later read faults them in again from the file.
inline void release_mapped_pages(const void* p, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace glimmerbox::sonaduct
