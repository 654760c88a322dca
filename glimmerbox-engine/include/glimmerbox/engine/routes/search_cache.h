#pragma once
// The answers of GET /search kept for a minute, so that a client repeating a search (a page
// refreshed, a list scrolled back) does not query the database again.
//
// An entry lives a fixed time from its insertion; reading it does not extend its life, and
// nothing expires for idleness. When the cache is full, the entry inserted first goes. The key
// is one 64-bit hash of the query (search_cache_key); a lookup compares only that hash.
//
// Thread-safe: one mutex guards the table and is held only to find, insert or drop an entry,
// never while an answer is built. Entries are shared immutable values, so a reader keeps its
// answer alive after the entry expired.
//
// A delete empties the cache (clear()): any answer may list or count what it removed. An
// answer built from what the database held before a clear is refused at insertion, through
// the generation read before the queries ran.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "glimmerbox/db/search_types.h"
#include "glimmerbox/engine/api/search_types.h"

namespace glimmerbox::engine::routes {

class SearchCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 1000;
  static constexpr std::chrono::seconds kTimeToLive{60};

  // `now` replaces the steady clock in tests.
  explicit SearchCache(std::size_t capacity = kCapacity, Clock::duration time_to_live = kTimeToLive,
                       std::function<Clock::time_point()> now = {});
  ~SearchCache();
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  // The answer stored under `key`, unless it is missing or expired.
  [[nodiscard]] std::shared_ptr<const api::SearchResponse> get(std::uint64_t key) const;
  // The current generation: read it before the queries whose answer is to be stored.
  [[nodiscard]] std::uint64_t generation() const;
  // Stores `response` under `key`, replacing an entry of the same key (its life starts anew),
  // unless the cache was cleared since `generation` was read.
  void insert(std::uint64_t key, std::shared_ptr<const api::SearchResponse> response, std::uint64_t generation);
  // Drops every entry and moves the generation on.
  void clear();
  // Entries held, expired ones not yet dropped included.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The name a content type goes by in the cache key and the analytics event: "All", "OCR",
// "Audio", "Input", "Accessibility" or "Memory".
std::string_view content_type_display_name(db::ContentType type);

// SipHash-1-3 (both keys 0) over every field of the query that changes its answer, in a fixed
// order, all but `include_frames` (answers with frames are never cached). Times
// count in whole seconds, so queries differing below a second share a key; an absent value
// hashes differently from every present one, an absent `q` from an empty one.
std::uint64_t search_cache_key(const api::SearchQuery& query);

}  // namespace glimmerbox::engine::routes
