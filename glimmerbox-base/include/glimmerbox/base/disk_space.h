#pragma once
// The free space of the file system that holds the data folder, as last measured, and whether
// it lies below the threshold under which recording pauses: a full disk would make every
// encode and snapshot fail (each retried in vain) and could leave SQLite without room for its
// journal. One watcher task measures (record()); capture, audio and the health check read it
// from any thread. Thread-safe (atomics).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "glimmerbox/base/error.h"

namespace glimmerbox::base {

// Below this much free space recording pauses, unless the settings say otherwise: room for the
// database to finish what it writes, and for the user to notice before the disk is full.
inline constexpr std::uint64_t kDefaultMinFreeDiskBytes = std::uint64_t{512} << 20;

class DiskSpaceWatch {
 public:
  explicit DiskSpaceWatch(std::uint64_t threshold_bytes) : threshold_(threshold_bytes) {}

  [[nodiscard]] std::uint64_t threshold_bytes() const { return threshold_; }
  // Bytes free at the last measurement; nothing before the first one.
  [[nodiscard]] std::optional<std::uint64_t> free_bytes() const {
    if (!measured_.load(std::memory_order_acquire)) return std::nullopt;
    return free_.load(std::memory_order_relaxed);
  }
  // True while the last measurement lay below the threshold.
  [[nodiscard]] bool low() const { return low_.load(std::memory_order_acquire); }

  // Records a measurement; true when it changed low() (the disk filled up or space came back).
  bool record(std::uint64_t free_bytes) {
    free_.store(free_bytes, std::memory_order_relaxed);
    measured_.store(true, std::memory_order_release);
    const bool now_low = free_bytes < threshold_;
    return low_.exchange(now_low, std::memory_order_acq_rel) != now_low;
  }

 private:
  const std::uint64_t threshold_;
  std::atomic<std::uint64_t> free_{0};
  std::atomic<bool> measured_{false};
  std::atomic<bool> low_{false};
};

// Bytes an unprivileged process may still write to the file system holding `path` (statvfs:
// available blocks times the fragment size). Blocking.
[[nodiscard]] Result<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

}  // namespace glimmerbox::base
