#include "glimmerbox/app/disk_usage.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

auto disk_usage_log() { return base::logger("brindlewood::disk_usage"); }

constexpr std::string_view kPlaceholder = "---";
constexpr std::int64_t kCacheLifetimeSeconds = 3600;

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

base::Error fs_error(const std::error_code& ec, const fs::path& path) {
  return base::Error(base::ErrorCode::kIo, path.string() + ": " + ec.message());
}

// Size of a folder tree without following links: a link counts as itself. Nothing when the
// folder itself cannot be read.
base::Result<std::optional<std::uint64_t>> directory_size(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::optional<std::uint64_t>();
  std::uint64_t total = 0;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fs_error(ec, folder));
  for (const fs::directory_entry& entry : it) {
    const bool is_link = entry.is_symlink(ec);
    if (!is_link && entry.is_directory(ec)) {
      auto below = directory_size(entry.path());
      if (!below) return below;
      total += below->value_or(0);
      continue;
    }
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return std::optional<std::uint64_t>(total);
}

enum class MediaKind { kNone, kAudio, kVideo };

MediaKind classify(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return MediaKind::kNone;
  std::string ext = name.substr(dot + 1);
  std::string lower = name;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string, std::less<>> audio = {"mp3", "wav", "aac", "ogg", "m4a", "wma", "flac"};
  static const std::set<std::string, std::less<>> video = {"avi", "mkv", "mov", "wmv", "flv", "m4v", "webm"};
  if (audio.contains(ext)) return MediaKind::kAudio;
  if (video.contains(ext)) return MediaKind::kVideo;
  if (ext != "mp4") return MediaKind::kNone;
  const bool audio_name = name.find("(input)") != std::string::npos || name.find("(output)") != std::string::npos ||
                          lower.find("audio") != std::string::npos || lower.find("microphone") != std::string::npos;
  return audio_name ? MediaKind::kAudio : MediaKind::kVideo;
}

struct MediaSums {
  std::uint64_t video = 0;
  std::uint64_t audio = 0;
  std::map<std::string, std::uint64_t> screens;
  std::set<std::pair<dev_t, ino_t>> entered;  // folders already walked: a link back is a loop
};

// Follows links (media folders may be linked in) but enters each folder once.
base::Result<void> scan_media_files(const fs::path& folder, MediaSums& sums) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !sums.entered.insert({st.st_dev, st.st_ino}).second) return {};
  static const std::regex screen_pattern(R"(^(.+?)_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\w+$)");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fs_error(ec, folder));
  for (const fs::directory_entry& entry : it) {
    if (entry.is_directory(ec)) {
      if (auto scanned = scan_media_files(entry.path(), sums); !scanned) return scanned;
      continue;
    }
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    const MediaKind kind = classify(name);
    if (kind == MediaKind::kNone) continue;
    const std::uint64_t size = entry.file_size(ec);
    if (ec) continue;
    if (kind == MediaKind::kAudio) {
      sums.audio += size;
      continue;
    }
    sums.video += size;
    std::smatch match;
    if (name.ends_with(".mp4") && std::regex_match(name, match, screen_pattern)) sums.screens[match[1].str()] += size;
  }
  return {};
}

std::optional<std::string> oldest_recording(const fs::path& media) {
  static const std::regex date_pattern(R"((\d{4}-\d{2}-\d{2})_\d{2}-\d{2}-\d{2}\.\w+$)");
  std::optional<std::string> oldest;
  std::error_code ec;
  fs::directory_iterator it(media, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    std::smatch match;
    if (std::regex_search(name, match, date_pattern) && (!oldest || match[1].str() < *oldest)) oldest = match[1].str();
  }
  return oldest;
}

// Free space for an unprivileged user on the file system holding `folder` (or its nearest
// existing parent).
std::uint64_t available_bytes(fs::path folder) {
  struct statvfs vfs {};
  while (::statvfs(folder.c_str(), &vfs) != 0) {
    if (!folder.has_parent_path() || folder.parent_path() == folder) return 0;
    folder = folder.parent_path();
  }
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  if (bytes == 0) return "0 KB";
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) * 0.0009765625;
  std::size_t unit = 0;
  while (value >= 1024 && unit < 3) {
    value *= 0.0009765625;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, unit < 2 ? "%.1f %s" : "%.2f %s", value, kUnits[unit]);
  return text;
}

fs::path app_cache_dir() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') return fs::path(cache) / "glimmerbox";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".cache" / "glimmerbox";
}

std::optional<DiskUsage> load_cached_disk_usage(const fs::path& file, std::int64_t now) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  if (content.find(kPlaceholder) != std::string::npos) {
    disk_usage_log()->info("Cache contains incomplete values, recalculating...");
    return std::nullopt;
  }
  // Strict reading: duplicate keys, trailing text and invalid UTF-8 all refuse the copy.
  base::Result<CachedDiskUsage> cached = base::parse_json_as<CachedDiskUsage>(content);
  if (!cached) return std::nullopt;
  const std::int64_t age = now - cached->timestamp;
  if (age >= kCacheLifetimeSeconds) return std::nullopt;
  disk_usage_log()->info("Using cached disk usage data (age: {}s)", age);
  return std::move(cached->usage);
}

base::Result<void> store_cached_disk_usage(const fs::path& file, const DiskUsage& usage, std::int64_t now) {
  const std::string text = base::dump_json(base::write_json(CachedDiskUsage{now, usage}), 2);
  return base::replace_file(file, text);
}

base::Result<DiskUsage> calculate_disk_usage(const fs::path& data_dir, bool force_refresh, const fs::path& cache_dir) {
  disk_usage_log()->info("Calculating disk usage for directory: {} (force_refresh: {})", data_dir.string(), force_refresh);
  if (auto made = create_private_dirs(cache_dir); !made) return std::unexpected(made.error());
  const fs::path cache_file = cache_dir / "disk_usage.json";
  if (force_refresh) {
    disk_usage_log()->info("Force refresh requested, bypassing cache");
  } else if (auto cached = load_cached_disk_usage(cache_file, now_unix())) {
    return std::move(*cached);
  }

  DiskUsage usage;
  disk_usage_log()->info("Calculating total data size for: {}", data_dir.string());
  auto total = directory_size(data_dir);
  if (!total) return std::unexpected(total.error());
  usage.total_data_bytes = total->value_or(0);
  if (usage.total_data_bytes == 0) {
    disk_usage_log()->warn("Could not calculate total data size");
    usage.total_data_size = std::string(kPlaceholder);
  } else {
    disk_usage_log()->info("Total data size: {} bytes", usage.total_data_bytes);
    usage.total_data_size = format_bytes(usage.total_data_bytes);
  }

  disk_usage_log()->info("Calculating cache size for: {}", cache_dir.string());
  auto cache = directory_size(cache_dir);
  if (!cache) return std::unexpected(cache.error());
  if (*cache) {
    disk_usage_log()->info("Total cache size: {} bytes", **cache);
    usage.total_cache_size = format_bytes(**cache);
  } else {
    disk_usage_log()->warn("Could not calculate cache size");
    usage.total_cache_size = std::string(kPlaceholder);
  }

  const fs::path media = data_dir / "data";
  MediaSums sums;
  std::error_code ec;
  if (!fs::exists(media, ec)) {
    disk_usage_log()->warn("Data directory does not exist: {}", media.string());
  } else {
    disk_usage_log()->info("Scanning data directory recursively for media files");
    if (auto scanned = scan_media_files(media, sums); !scanned) {
      disk_usage_log()->warn("Error scanning media files: {}", scanned.error().message);
    }
  }
  usage.media.videos_size = format_bytes(sums.video);
  usage.media.audios_size = format_bytes(sums.audio);
  usage.media.total_media_size = format_bytes(sums.video + sums.audio);
  for (const auto& [name, bytes] : sums.screens) usage.media.monitors.push_back({name, format_bytes(bytes), bytes});

  std::uint64_t database = 0;
  for (const char* name : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"}) {
    struct stat st {};
    if (::stat((data_dir / name).c_str(), &st) == 0) database += static_cast<std::uint64_t>(st.st_size);
  }
  usage.other.database_size = format_bytes(database);
  std::uint64_t logs = 0;
  fs::directory_iterator listing(data_dir, ec);
  if (!ec) {
    for (const fs::directory_entry& entry : listing) {
      if (entry.is_regular_file(ec) && entry.path().filename().string().ends_with(".log")) logs += entry.file_size(ec);
    }
  }
  usage.other.logs_size = format_bytes(logs);
  usage.available_space_bytes = available_bytes(data_dir);
  usage.available_space = format_bytes(usage.available_space_bytes);
  usage.recording_since = oldest_recording(media);

  disk_usage_log()->info("Disk usage calculation completed: {}", base::dump_json(base::write_json(usage)));
  disk_usage_log()->info("Writing disk usage cache file: {}", cache_file.string());
  if (auto stored = store_cached_disk_usage(cache_file, usage, now_unix()); !stored) {
    disk_usage_log()->warn("Failed to write cache file: {}", stored.error().message);
  }
  return usage;
}

namespace {

// Only the folders the application itself records into may be measured: a page cannot have
// the shell walk (and reveal the sizes of) any folder it names.
base::Result<fs::path> allowed_data_dir(const std::optional<std::string>& requested) {
  if (!requested || requested->empty() || *requested == "default") return default_data_dir();
  // The page sends the folder resolved (the custom one, else the default data folder, as
  // get_data_dir answers it); only that folder is walked, whichever of the two the settings name.
  const SettingsStore settings = get_settings_or_default();
  const bool custom = !settings.data_dir.empty() && settings.data_dir != "default";
  const fs::path folder = custom ? fs::path(settings.data_dir) : default_data_dir();
  const auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() ? n : n.parent_path();  // "/x/" and "/x" name one folder
  };
  if (normal(fs::path(*requested)) == normal(folder)) return folder;
  return base::fail(base::ErrorCode::kPermissionDenied, "not the data folder of the settings: " + *requested);
}

base::Task<CommandResult> get_disk_usage(CommandContext ctx) {
  auto force = ctx.optional_arg<bool>("forceRefresh");
  if (!force) co_return std::unexpected(force.error());
  auto requested = ctx.optional_arg<std::string>("dataDir");
  if (!requested) co_return std::unexpected(requested.error());
  base::Result<fs::path> folder = allowed_data_dir(*requested);
  base::Result<DiskUsage> usage = folder ? base::Result<DiskUsage>() : std::unexpected(folder.error());
  if (folder) {
    const fs::path dir = *folder;
    const bool refresh = force->value_or(false);
    auto walk = base::spawn_blocking([dir, refresh] { return calculate_disk_usage(dir, refresh, app_cache_dir()); });
    usage = co_await std::move(walk);
  }
  if (!usage) {
    const std::string text = "Failed to get disk usage: " + usage.error().message;
    base::logger("brindlewood::commands")->error("{}", text);
    co_return std::unexpected(text);
  }
  // The answer lists every object's keys in sorted order.
  co_return Json::parse(nlohmann::json::parse(base::dump_json(base::write_json(*usage))).dump());
}

}  // namespace

void add_disk_usage_commands(CommandDispatcher& dispatcher) {
  dispatcher.add(Command{.name = "get_disk_usage", .sync = {}, .async = &get_disk_usage});
}

}  // namespace glimmerbox::app
