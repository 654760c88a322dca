#include "glimmerbox/engine/routes/frame_path_cache.h"

namespace glimmerbox::engine::routes {

FramePathCache::FramePathCache(std::size_t capacity, std::function<Clock::time_point()> clock)
    : capacity_(capacity == 0 ? 1 : capacity), clock_(std::move(clock)) {}

FramePathCache::Lookup FramePathCache::try_lookup(std::int64_t frame_id) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {LookupOutcome::kBusy, std::nullopt};
  const auto found = index_.find(frame_id);
  if (found == index_.end()) return {LookupOutcome::kMiss, std::nullopt};
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - found->second->stored);
  if (age >= kFreshFor) {
    order_.erase(found->second);
    index_.erase(found);
    return {LookupOutcome::kExpired, std::nullopt};
  }
  order_.splice(order_.begin(), order_, found->second);
  return {LookupOutcome::kHit, found->second->path};
}

std::uint64_t FramePathCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool FramePathCache::try_insert(std::int64_t frame_id, media::LocalMediaPath path, std::uint64_t generation,
                                std::vector<media::LocalMediaPath>* dropped) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || generation != generation_) return false;
  const Clock::time_point stored = now();
  if (const auto found = index_.find(frame_id); found != index_.end()) {
    if (dropped && found->second->path.text() != path.text()) dropped->push_back(std::move(found->second->path));
    found->second->path = std::move(path);
    found->second->stored = stored;
    order_.splice(order_.begin(), order_, found->second);
    return true;
  }
  if (order_.size() >= capacity_) {
    index_.erase(order_.back().frame_id);
    if (dropped) dropped->push_back(std::move(order_.back().path));
    order_.pop_back();
  }
  order_.push_front(Entry{frame_id, std::move(path), stored});
  index_.emplace(frame_id, order_.begin());
  return true;
}

bool FramePathCache::try_remove(std::int64_t frame_id) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (const auto found = index_.find(frame_id); found != index_.end()) {
    order_.erase(found->second);
    index_.erase(found);
  }
  return true;
}

std::vector<media::LocalMediaPath> FramePathCache::forget(const std::vector<std::int64_t>& frame_ids) {
  std::vector<media::LocalMediaPath> removed;
  std::lock_guard lock(mutex_);
  ++generation_;
  for (const std::int64_t frame_id : frame_ids) {
    if (const auto found = index_.find(frame_id); found != index_.end()) {
      removed.push_back(std::move(found->second->path));
      order_.erase(found->second);
      index_.erase(found);
    }
  }
  return removed;
}

std::vector<media::LocalMediaPath> FramePathCache::clear() {
  std::vector<media::LocalMediaPath> removed;
  std::lock_guard lock(mutex_);
  ++generation_;
  for (Entry& entry : order_) removed.push_back(std::move(entry.path));
  order_.clear();
  index_.clear();
  return removed;
}

std::size_t FramePathCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace glimmerbox::engine::routes
