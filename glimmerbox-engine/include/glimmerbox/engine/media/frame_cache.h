#pragma once
// The frame cache: frame images kept on disk under a key "<timestamp>||<source>", each with a
// description from whoever stored it, listed in the index file "cache_index.bin" of the cache
// folder. Entries older than the retention are removed hourly, or every entry when the cache
// has grown past its size cap. Log target "glimmerbox_engine::video_cache".
//
// FrameCacheStore holds the index and does the work; it is not thread-safe and blocks on the
// file system. FrameCache is the handle the engine holds: one worker task owns a store and
// serves the handle's requests one at a time, in arrival order, between hourly clean-ups; the
// handle's members are thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/media/frame_cache_index.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::media {

struct FrameCacheConfig {
  std::filesystem::path cache_dir;
  double size_cap_gb = 10.0;         // gigabytes of 1024³ bytes
  std::uint64_t retention_days = 7;
  std::uint8_t encoding = 35;        // only recorded in each entry
  // A uniform draw from 0 to 99; a hit whose file length matches is verified when it gives 0.
  // Unset: a random generator.
  std::function<std::uint32_t()> draw;
  // The current UTC time (entry stamps and clean-up cut-off). Unset: the system clock.
  std::function<base::Timestamp()> clock;
};

// The default settings: the cache folder is "glimmerbox/frames" under the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache). kNotFound when neither can be determined.
[[nodiscard]] base::Result<FrameCacheConfig> default_frame_cache_config();

// The description passed with a store; kept as CachedFrameDetails (text_d is not kept).
struct FrameCacheStoreDetails {
  std::string text_a;
  std::string text_b;
  std::string text_c;
  std::string text_d;
  std::string text_e;
  std::optional<std::string> text_f;
};

struct FrameCacheHit {
  std::vector<std::uint8_t> image;
  CachedFrameDetails details;
  base::Timestamp timestamp{};
  std::string source;
};

class FrameCacheStore {
 public:
  // Loads the index of `config.cache_dir` (created first). A missing index is written empty at
  // once, and only a failure of that write (or of creating the folder) fails; an unreadable,
  // empty or damaged index is logged and the store starts empty. Entries whose file is gone
  // are dropped; the total counts the files' current sizes.
  [[nodiscard]] static base::Result<FrameCacheStore> open(FrameCacheConfig config);

  // The image under `key`, nothing for a key without "||", a bad timestamp, no entry, a file
  // that is gone, or a file that fails its checksum; an error only when the file cannot be
  // read. A file whose length differs from the recorded size is always verified.
  [[nodiscard]] base::Result<std::optional<FrameCacheHit>> lookup(std::string_view key);
  // Writes the image file, records the entry (replacing one with the same key) and saves the
  // index. Errors: "invalid cache key format", the timestamp parser's, the file system's.
  [[nodiscard]] base::Result<void> store(std::string_view key, std::span<const std::uint8_t> image,
                                         const FrameCacheStoreDetails& details, std::vector<CachedFrameItem> items);
  // Removes the entries older than the retention (every entry when the total is above the
  // cap), deletes their files and saves the index; a failed save is the error.
  [[nodiscard]] base::Result<void> cleanup();
  // Removes the entries of frames taken at `times` (any source; deleted frames), or every
  // entry when `times` is empty and `all` is set, deleting their files, and saves the index.
  // The number of entries removed; a failed save is the error.
  [[nodiscard]] base::Result<std::size_t> remove(std::span<const base::Timestamp> times, bool all = false);

  std::uint64_t total_bytes() const { return total_; }
  std::size_t entry_count() const { return index_.size(); }
  const std::filesystem::path& index_path() const { return index_path_; }

 private:
  struct Entry {
    CachedFrame frame;
    std::filesystem::path file;
    std::uint64_t size_on_disk = 0;  // what the entry adds to the total
  };
  using Key = std::pair<base::Timestamp, std::string>;

  explicit FrameCacheStore(FrameCacheConfig config);
  base::Result<void> load_index();
  base::Result<void> save();
  base::Timestamp now() const;
  void take_off_total(std::uint64_t bytes);

  FrameCacheConfig config_;
  std::filesystem::path index_path_;
  std::map<Key, Entry> index_;
  std::uint64_t total_ = 0;
};

class FrameCache {
 public:
  // Opens the store on the blocking pool and starts its worker on the calling runtime; fails
  // as FrameCacheStore::open does. The worker runs until the runtime shuts down.
  [[nodiscard]] static base::Task<base::Result<std::shared_ptr<FrameCache>>> create(
      std::filesystem::path media_dir, std::shared_ptr<db::DatabaseManager> db, FrameCacheConfig config);
  ~FrameCache();

  // Queue a request (waiting while 100 are queued) and await its answer. A caller that stops
  // waiting loses only the answer: the request is still carried out.
  [[nodiscard]] base::Task<base::Result<std::optional<FrameCacheHit>>> lookup(std::string key) const;
  [[nodiscard]] base::Task<base::Result<void>> store(std::string key, std::vector<std::uint8_t> image,
                                                     FrameCacheStoreDetails details,
                                                     std::vector<CachedFrameItem> items) const;
  // Removes the images of frames taken at `times` (deleted frames), after the requests queued
  // before it; every image with `all`. The number removed.
  [[nodiscard]] base::Task<base::Result<std::size_t>> remove(std::vector<base::Timestamp> times, bool all = false) const;

  const std::filesystem::path& media_dir() const { return media_dir_; }

 private:
  struct Channel;  // the request channel's sending end, in frame_cache.cpp
  FrameCache(std::filesystem::path media_dir, std::shared_ptr<db::DatabaseManager> db,
             std::unique_ptr<Channel> channel);

  std::filesystem::path media_dir_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::unique_ptr<Channel> channel_;
};

}  // namespace glimmerbox::engine::media
