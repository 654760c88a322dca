#include "glimmerbox/engine/routes/search_cache.h"

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "glimmerbox/base/siphash13.h"

namespace glimmerbox::engine::routes {

// Entries sit in `order` by insertion time; since every entry lives equally long, the front is
// also the first to expire, so expired entries are dropped from the front on each insertion.
struct SearchCache::Impl {
  struct Entry {
    std::shared_ptr<const api::SearchResponse> response;
    Clock::time_point expires_at;
    std::list<std::uint64_t>::iterator position;
  };

  std::size_t capacity;
  Clock::duration time_to_live;
  std::function<Clock::time_point()> now;
  mutable std::mutex mutex;
  std::unordered_map<std::uint64_t, Entry> entries;
  std::list<std::uint64_t> order;
  std::uint64_t generation = 0;

  void erase(std::unordered_map<std::uint64_t, Entry>::iterator it) {
    order.erase(it->second.position);
    entries.erase(it);
  }
};

SearchCache::SearchCache(std::size_t capacity, Clock::duration time_to_live, std::function<Clock::time_point()> now)
    : impl_(std::make_unique<Impl>()) {
  impl_->capacity = capacity;
  impl_->time_to_live = time_to_live;
  impl_->now = now ? std::move(now) : [] { return Clock::now(); };
}

SearchCache::~SearchCache() = default;

std::shared_ptr<const api::SearchResponse> SearchCache::get(std::uint64_t key) const {
  const Clock::time_point now = impl_->now();
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find(key);
  if (it == impl_->entries.end() || now >= it->second.expires_at) return nullptr;
  return it->second.response;
}

std::uint64_t SearchCache::generation() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->generation;
}

void SearchCache::clear() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->generation;
  impl_->entries.clear();
  impl_->order.clear();
}

void SearchCache::insert(std::uint64_t key, std::shared_ptr<const api::SearchResponse> response,
                         std::uint64_t generation) {
  if (impl_->capacity == 0) return;
  const Clock::time_point now = impl_->now();
  std::lock_guard lock(impl_->mutex);
  if (generation != impl_->generation) return;
  if (auto it = impl_->entries.find(key); it != impl_->entries.end()) impl_->erase(it);
  while (!impl_->order.empty()) {
    auto front = impl_->entries.find(impl_->order.front());
    if (now < front->second.expires_at && impl_->entries.size() < impl_->capacity) break;
    impl_->erase(front);
  }
  impl_->order.push_back(key);
  impl_->entries.emplace(key, Impl::Entry{std::move(response), now + impl_->time_to_live, std::prev(impl_->order.end())});
}

std::size_t SearchCache::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

std::string_view content_type_display_name(db::ContentType type) {
  switch (type) {
    case db::ContentType::kAll:
      return "All";
    case db::ContentType::kOcr:
      return "OCR";
    case db::ContentType::kAudio:
      return "Audio";
    case db::ContentType::kInput:
      return "Input";
    case db::ContentType::kAccessibility:
      return "Accessibility";
    case db::ContentType::kMemory:
      return "Memory";
  }
  return "All";
}

namespace {

// Every value is framed so that no two different field sequences feed the same bytes: a tag
// byte for presence, lengths before texts and lists.
class KeyHasher {
 public:
  void text(std::string_view value) {
    hasher_.write_u64(value.size());
    hasher_.write(value);
  }
  void u64(std::uint64_t value) { hasher_.write_u64(value); }
  void i64(std::int64_t value) { hasher_.write_u64(static_cast<std::uint64_t>(value)); }
  void flag(bool value) { hasher_.write_u8(value ? 1 : 0); }

  template <class T, class Fn>
  void optional(const std::optional<T>& value, Fn&& write) {
    hasher_.write_u8(value ? 1 : 0);
    if (value) write(*value);
  }
  void opt_text(const std::optional<std::string>& value) {
    optional(value, [this](const std::string& v) { text(v); });
  }
  void opt_u64(const std::optional<std::uint64_t>& value) {
    optional(value, [this](std::uint64_t v) { u64(v); });
  }
  void opt_seconds(const std::optional<base::Timestamp>& value) {
    optional(value, [this](base::Timestamp t) { i64(base::to_unix_seconds(t)); });
  }

  std::uint64_t finish() const { return hasher_.finish(); }

 private:
  base::SipHasher13 hasher_;
};

}  // namespace

std::uint64_t search_cache_key(const api::SearchQuery& query) {
  KeyHasher h;
  h.opt_text(query.q);
  h.u64(query.limit);
  h.u64(query.offset);
  h.text(content_type_display_name(query.content_type));
  h.opt_seconds(query.start_time);
  h.opt_seconds(query.end_time);
  h.opt_text(query.app_name);
  h.opt_text(query.window_name);
  h.opt_text(query.frame_name);
  h.opt_u64(query.min_length);
  h.opt_u64(query.max_length);
  h.optional(query.speaker_ids, [&h](const std::vector<std::int64_t>& ids) {
    h.u64(ids.size());
    for (std::int64_t id : ids) h.i64(id);
  });
  h.optional(query.focused, [&h](bool v) { h.flag(v); });
  h.opt_text(query.browser_url);
  h.opt_text(query.speaker_name);
  h.flag(query.include_cloud);
  h.opt_u64(query.max_content_length);
  h.opt_text(query.device_name);
  h.opt_text(query.machine_id);
  return h.finish();
}

}  // namespace glimmerbox::engine::routes
