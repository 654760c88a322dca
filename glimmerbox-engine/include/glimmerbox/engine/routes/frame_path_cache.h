#pragma once
// Which image file served a frame recently, so that asking for the same frame again within
// half an hour costs one file open: no database query and no extraction from video.
//
// A least-recently-used map from frame id to (checked image path, monotonic time stored),
// 1000 entries, fresh while fewer than 1800 whole seconds have passed since the store. Only
// unredacted answers are recorded.
//
// Thread-safe. The calls of a request never wait: each makes one attempt at the lock and, when
// another request holds it, gives up (a miss at lookup, a skipped insert or removal). A delete's
// forget() and clear() do wait for the lock, since what they remove must be gone when they
// return. The lock is held for the map operation only, never across file or database work.
//
// Deleted frames: forget() moves the generation on, and an insert made for a generation before
// that is refused, so a request that read a frame's row before its delete cannot put the frame
// back after it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "glimmerbox/engine/media/local_media_path.h"

namespace glimmerbox::engine::routes {

class FramePathCache {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kCapacity = 1000;
  static constexpr std::chrono::seconds kFreshFor{1800};

  enum class LookupOutcome {
    kBusy,     // the lock was held by someone else
    kMiss,     // no entry
    kExpired,  // an entry 1800 seconds old or older; it was removed
    kHit,      // a fresh entry; now the most recently used
  };
  struct Lookup {
    LookupOutcome outcome = LookupOutcome::kMiss;
    std::optional<media::LocalMediaPath> path;  // set for kHit
  };

  // `clock` replaces the monotonic clock (tests step through the half hour).
  explicit FramePathCache(std::size_t capacity = kCapacity, std::function<Clock::time_point()> clock = {});

  Lookup try_lookup(std::int64_t frame_id);
  // The current generation: read it before the database says where a frame is, and hand it to
  // try_insert.
  std::uint64_t generation() const;
  // Records (path, now) for the frame, replacing an entry it has and dropping the least
  // recently used one when full. False when the lock was busy, or frames were forgotten since
  // `generation` was read, and nothing was stored. With `dropped`, the paths the cache no
  // longer names (the one replaced, the one dropped) are added to it, for the caller to remove
  // the cut files among them.
  bool try_insert(std::int64_t frame_id, media::LocalMediaPath path, std::uint64_t generation,
                  std::vector<media::LocalMediaPath>* dropped = nullptr);
  // Removes the frame's entry. False when the lock was busy and the entry was left.
  bool try_remove(std::int64_t frame_id);
  // Removes the entries of `frame_ids` (deleted frames) and returns their paths; moves the
  // generation on.
  std::vector<media::LocalMediaPath> forget(const std::vector<std::int64_t>& frame_ids);
  // Removes every entry and returns their paths; moves the generation on.
  std::vector<media::LocalMediaPath> clear();

  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t frame_id = 0;
    media::LocalMediaPath path;
    Clock::time_point stored;
  };
  using List = std::list<Entry>;

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  std::size_t capacity_;
  std::function<Clock::time_point()> clock_;
  mutable std::mutex mutex_;
  List order_;  // most recently used first
  std::unordered_map<std::int64_t, List::iterator> index_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

}  // namespace glimmerbox::engine::routes
