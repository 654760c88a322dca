#pragma once
// The frame images attached to search answers (`include_frames`), kept for ten minutes, so that
// searches asking for the same frames again (a page scrolled, the same search repeated by a
// pipe, overlapping pages) do not start ffmpeg for each of them again: cutting one frame costs
// a process and tens of milliseconds of CPU, and a page holds twenty.
//
// A frame's picture does not change while its row names the same file and position (a frame
// moved into a video chunk names another file), so entries may live long: ten minutes from
// their insertion, and when the images held pass the byte budget, the entries inserted first
// go. Failures are not kept. Deletes clear the whole cache, so no picture of deleted data
// outlives its rows.
//
// Thread-safe: one mutex guards the table and is held only to find, insert or drop an entry
// (another, the cuts under way).
// Images are shared immutable values, so a reader keeps its image after the entry is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::routes {

class SearchFrameCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kByteBudget = std::size_t{32} << 20;
  static constexpr std::chrono::seconds kTimeToLive{600};

  // `now` replaces the steady clock in tests.
  explicit SearchFrameCache(std::size_t byte_budget = kByteBudget, Clock::duration time_to_live = kTimeToLive,
                            std::function<Clock::time_point()> now = {});
  ~SearchFrameCache();
  SearchFrameCache(const SearchFrameCache&) = delete;
  SearchFrameCache& operator=(const SearchFrameCache&) = delete;

  // The key of the frame at `offset_index` of the media file `file_path` (as the row names it).
  static std::string key(std::string_view file_path, std::int64_t offset_index);

  // The image stored under `key` (base64 JPEG text), unless it is missing or expired.
  [[nodiscard]] std::shared_ptr<const std::string> get(const std::string& key) const;
  // Stores `image` under `key`, replacing an entry of the same key. An image larger than the
  // whole budget is not kept.
  void insert(const std::string& key, std::shared_ptr<const std::string> image);
  // Drops every entry.
  void clear();
  // Bytes of the images held, expired ones not yet dropped included.
  [[nodiscard]] std::size_t bytes() const;

  // Cuts under way, by a name of what they cut, so that searches asking for the same pictures
  // at the same time (several clients, or a pipe, sending one search) start ffmpeg once: a
  // decode of a chunk costs hundreds of milliseconds of CPU, and the others would repeat it.
  // The first caller of lead_cut(what) gets a lead and makes the cut, inserting its pictures
  // before it drops the lead; while the lead is held, lead_cut(what) gives the others none,
  // and wait_for_cut(what) waits until the lead is dropped (at once when no cut of that name
  // is under way), or `limit` passed. The leader then finds the pictures here, unless the cut
  // failed, when it makes its own.
  [[nodiscard]] std::shared_ptr<void> lead_cut(const std::string& what);
  [[nodiscard]] base::Task<void> wait_for_cut(const std::string& what, std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::engine::routes
