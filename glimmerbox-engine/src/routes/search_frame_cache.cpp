#include "glimmerbox/engine/routes/search_frame_cache.h"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace glimmerbox::engine::routes {

// `queue` holds the keys in insertion order, each with the insertion's generation; an entry
// replaced later has a newer generation, so a queue slot whose generation differs from its
// entry's is stale and skipped. Every entry lives equally long, so the front is also the first
// to expire.
struct SearchFrameCache::Impl {
  struct Entry {
    std::shared_ptr<const std::string> image;
    Clock::time_point expires_at;
    std::uint64_t generation = 0;
  };
  struct Slot {
    std::string key;
    std::uint64_t generation = 0;
  };

  std::size_t byte_budget = 0;
  Clock::duration time_to_live{};
  std::function<Clock::time_point()> now;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::deque<Slot> queue;
  std::size_t bytes = 0;
  std::uint64_t next_generation = 0;

  void drop(std::unordered_map<std::string, Entry>::iterator it) {
    bytes -= it->second.image->size();
    entries.erase(it);
  }
  // Drops queue slots from the front while they are stale, expired or over the budget (with
  // `incoming` more bytes to come).
  void trim(Clock::time_point at, std::size_t incoming) {
    while (!queue.empty()) {
      auto it = entries.find(queue.front().key);
      const bool stale = it == entries.end() || it->second.generation != queue.front().generation;
      if (!stale && at < it->second.expires_at && bytes + incoming <= byte_budget) break;
      if (!stale) drop(it);
      queue.pop_front();
    }
  }
};

SearchFrameCache::SearchFrameCache(std::size_t byte_budget, Clock::duration time_to_live,
                                   std::function<Clock::time_point()> now)
    : impl_(std::make_unique<Impl>()) {
  impl_->byte_budget = byte_budget;
  impl_->time_to_live = time_to_live;
  impl_->now = now ? std::move(now) : [] { return Clock::now(); };
}

SearchFrameCache::~SearchFrameCache() = default;

std::string SearchFrameCache::key(std::string_view file_path, std::int64_t offset_index) {
  // A newline cannot end a stored path's last component, so the split is unambiguous.
  return fmt::format("{}\n{}", file_path, offset_index);
}

std::shared_ptr<const std::string> SearchFrameCache::get(const std::string& key) const {
  const Clock::time_point now = impl_->now();
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find(key);
  if (it == impl_->entries.end() || now >= it->second.expires_at) return nullptr;
  return it->second.image;
}

void SearchFrameCache::insert(const std::string& key, std::shared_ptr<const std::string> image) {
  if (!image || image->size() > impl_->byte_budget) return;
  const Clock::time_point now = impl_->now();
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->entries.find(key); it != impl_->entries.end()) impl_->drop(it);
  impl_->trim(now, image->size());
  const std::uint64_t generation = impl_->next_generation++;
  impl_->bytes += image->size();
  impl_->entries.insert_or_assign(key, Impl::Entry{std::move(image), now + impl_->time_to_live, generation});
  impl_->queue.push_back({key, generation});
}

void SearchFrameCache::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.clear();
  impl_->queue.clear();
  impl_->bytes = 0;
}

std::size_t SearchFrameCache::bytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bytes;
}

}  // namespace glimmerbox::engine::routes
