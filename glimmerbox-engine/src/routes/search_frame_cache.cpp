#include "glimmerbox/engine/routes/search_frame_cache.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/notifier.h"

namespace glimmerbox::engine::routes {

namespace {

// The cuts under way. Shared with the leads, which may be dropped after the cache.
struct SearchCutsUnderWay {
  struct Cut {
    std::atomic<bool> done{false};
    base::Notifier notifier;
  };
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Cut>> cuts;  // guarded by mutex
};

}  // namespace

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
  std::shared_ptr<SearchCutsUnderWay> under_way = std::make_shared<SearchCutsUnderWay>();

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

std::shared_ptr<void> SearchFrameCache::lead_cut(const std::string& what) {
  std::shared_ptr<SearchCutsUnderWay> table = impl_->under_way;
  auto cut = std::make_shared<SearchCutsUnderWay::Cut>();
  {
    std::lock_guard lock(table->mutex);
    if (!table->cuts.emplace(what, cut).second) return nullptr;
  }
  // Not null, so that the leader can tell its lead from none; the deleter only ends the cut.
  return std::shared_ptr<void>(cut.get(), [table, cut, what](void*) {
    {
      std::lock_guard lock(table->mutex);
      table->cuts.erase(what);
    }
    cut->done.store(true);
    cut->notifier.notify_all();
  });
}

base::Task<void> SearchFrameCache::wait_for_cut(const std::string& what, std::chrono::milliseconds limit) {
  std::shared_ptr<SearchCutsUnderWay::Cut> cut;
  {
    std::lock_guard lock(impl_->under_way->mutex);
    auto it = impl_->under_way->cuts.find(what);
    if (it == impl_->under_way->cuts.end()) co_return;
    cut = it->second;
  }
  auto waiting = base::wait_for_value(cut->notifier, base::deadline_after(limit),
                                      [&cut]() -> std::optional<bool> {
                                        if (cut->done.load()) return true;
                                        return std::nullopt;
                                      });
  (void)co_await std::move(waiting);
}

}  // namespace glimmerbox::engine::routes
