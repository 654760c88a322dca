#pragma once
// How much disk the recorder takes: the data folder, its media by kind and screen, the
// database, the logs, the application's cache folder and the free space, measured by walking
// the folders and kept for an hour in <cache folder>/disk_usage.json.
//
// Walks never follow a link to a folder they have already entered (link loops are cut), and
// the command runs them on the blocking pool. The command measures only the default data
// folder or the folder the settings name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json.h"

namespace glimmerbox::app {

struct MonitorUsage {
  std::string name;
  std::string size;
  std::uint64_t size_bytes = 0;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("name", &MonitorUsage::name),
                                                      glimmerbox::base::json_field("size", &MonitorUsage::size),
                                                      glimmerbox::base::json_field("size_bytes", &MonitorUsage::size_bytes));
  friend bool operator==(const MonitorUsage&, const MonitorUsage&) = default;
};

struct DiskUsedByMedia {
  std::string videos_size;
  std::string audios_size;
  std::string total_media_size;
  std::vector<MonitorUsage> monitors;
  static constexpr auto json_fields = std::make_tuple(
      glimmerbox::base::json_field("videos_size", &DiskUsedByMedia::videos_size),
      glimmerbox::base::json_field("audios_size", &DiskUsedByMedia::audios_size),
      glimmerbox::base::json_field("total_media_size", &DiskUsedByMedia::total_media_size),
      glimmerbox::base::json_field("monitors", &DiskUsedByMedia::monitors));
  friend bool operator==(const DiskUsedByMedia&, const DiskUsedByMedia&) = default;
};

struct DiskUsedByOther {
  std::string database_size;
  std::string logs_size;
  static constexpr auto json_fields = std::make_tuple(
      glimmerbox::base::json_field("database_size", &DiskUsedByOther::database_size),
      glimmerbox::base::json_field("logs_size", &DiskUsedByOther::logs_size));
  friend bool operator==(const DiskUsedByOther&, const DiskUsedByOther&) = default;
};

struct DiskUsage {
  DiskUsedByMedia media;
  DiskUsedByOther other;
  std::string total_data_size;   // "---" when the folder could not be measured
  std::string total_cache_size;  // "---" likewise
  std::string available_space;
  std::optional<std::string> recording_since;  // "YYYY-MM-DD" of the oldest media file name
  std::uint64_t total_data_bytes = 0;
  std::uint64_t available_space_bytes = 0;
  static constexpr auto json_fields = std::make_tuple(
      glimmerbox::base::json_field("media", &DiskUsage::media), glimmerbox::base::json_field("other", &DiskUsage::other),
      glimmerbox::base::json_field("total_data_size", &DiskUsage::total_data_size),
      glimmerbox::base::json_field("total_cache_size", &DiskUsage::total_cache_size),
      glimmerbox::base::json_field("available_space", &DiskUsage::available_space),
      glimmerbox::base::json_field("recording_since", &DiskUsage::recording_since),
      glimmerbox::base::json_field("total_data_bytes", &DiskUsage::total_data_bytes),
      glimmerbox::base::json_field("available_space_bytes", &DiskUsage::available_space_bytes));
  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};

struct CachedDiskUsage {
  std::int64_t timestamp = 0;  // Unix seconds of the measurement
  DiskUsage usage;
  static constexpr auto json_fields = std::make_tuple(glimmerbox::base::json_field("timestamp", &CachedDiskUsage::timestamp),
                                                      glimmerbox::base::json_field("usage", &CachedDiskUsage::usage));
};

// "0 KB", "512 B", "1.5 KB", "1.00 GB", ...
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

// $XDG_CACHE_HOME/glimmerbox, else ~/.cache/glimmerbox.
[[nodiscard]] std::filesystem::path app_cache_dir();

// The cached measurement when the file is complete, free of placeholders and under an hour old
// at `now_unix`; nothing otherwise.
[[nodiscard]] std::optional<DiskUsage> load_cached_disk_usage(const std::filesystem::path& file, std::int64_t now_unix);
[[nodiscard]] base::Result<void> store_cached_disk_usage(const std::filesystem::path& file, const DiskUsage& usage,
                                                         std::int64_t now_unix);

// Measures `data_dir` (or answers from the cache unless `force_refresh`); blocking.
[[nodiscard]] base::Result<DiskUsage> calculate_disk_usage(const std::filesystem::path& data_dir, bool force_refresh,
                                                           const std::filesystem::path& cache_dir);

// Adds get_disk_usage.
void add_disk_usage_commands(CommandDispatcher& dispatcher);

}  // namespace glimmerbox::app
