#pragma once
// Logging: one spdlog logger per target (a module path such as "glimmerbox_db::write_queue"),
// all writing through one process-wide set of outputs: the console and a daily file.
// Every function here is thread-safe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/fmt_shared.h"
#include "glimmerbox/base/timestamp.h"

// The record writer behind every logger->info(...) (spdlog's logger::log_) is a template of
// the arguments' types, defined in spdlog's header: each unit that logged a string or a count
// compiled its own copy of it, formatting buffer and all (in 35 to 46 units for each of the
// string forms). The argument lists most of our records use are compiled once, in log.cpp;
// others are compiled where they are used, as before. X(extern) declares, X() defines.
#define GLIMMERBOX_LOG_RECORD_INSTANCES(kw)                                                   \
  GLIMMERBOX_LOG_RECORD(kw, (std::string&), (std::string&))                                   \
  GLIMMERBOX_LOG_RECORD(kw, (const std::string&), (const std::string&))                       \
  GLIMMERBOX_LOG_RECORD(kw, (std::string), (std::string&&))                                   \
  GLIMMERBOX_LOG_RECORD(kw, (std::string_view), (std::string_view&&))                         \
  GLIMMERBOX_LOG_RECORD(kw, (std::string_view&), (std::string_view&))                         \
  GLIMMERBOX_LOG_RECORD(kw, (const char*), (const char*&&))                                   \
  GLIMMERBOX_LOG_RECORD(kw, (unsigned long), (unsigned long&&))                               \
  GLIMMERBOX_LOG_RECORD(kw, (unsigned long&), (unsigned long&))                               \
  GLIMMERBOX_LOG_RECORD(kw, (unsigned int&), (unsigned int&))                                 \
  GLIMMERBOX_LOG_RECORD(kw, (long&), (long&))                                                 \
  GLIMMERBOX_LOG_RECORD(kw, (std::string, std::string), (std::string&&, std::string&&))       \
  GLIMMERBOX_LOG_RECORD(kw, (std::string, std::string&), (std::string&&, std::string&))       \
  GLIMMERBOX_LOG_RECORD(kw, (std::string&, std::string&), (std::string&, std::string&))       \
  GLIMMERBOX_LOG_RECORD(kw, (const std::string&, std::string&), (const std::string&, std::string&)) \
  GLIMMERBOX_LOG_RECORD(kw, (const std::string&, const std::string&),                         \
                        (const std::string&, const std::string&))                             \
  GLIMMERBOX_LOG_RECORD(kw, (const long&, std::string&), (const long&, std::string&))
// `args`: the template's arguments; `params`: the parameters they make (Args&&...).
#define GLIMMERBOX_LOG_RECORD(kw, args, params)                                             \
  kw template void spdlog::logger::log_<GLIMMERBOX_LOG_UNPAREN args>(                       \
      spdlog::source_loc, spdlog::level::level_enum, spdlog::string_view_t, GLIMMERBOX_LOG_UNPAREN params);
#define GLIMMERBOX_LOG_UNPAREN(...) __VA_ARGS__
GLIMMERBOX_LOG_RECORD_INSTANCES(extern)

namespace glimmerbox::base {

struct LogConfig {
  // Folder of the daily files; empty means console only.
  std::filesystem::path folder;
  // Daily files are named "<prefix>.<YYYY-MM-DD>.<suffix>", the date being the UTC date.
  std::string file_prefix = "glimmerbox";
  std::string file_suffix = "log";
  // Files of that name pattern kept, the current day's included; 0 keeps all.
  std::size_t max_files = 5;
  // Bytes one daily file may hold; past that (a notice saying so is the file's last line) the
  // day's records go to the console only. 0: no cap.
  std::uint64_t max_file_bytes = std::uint64_t{64} << 20;
  // Level filter: a default level, then target=level overrides, comma-separated
  // ("info,beast=error,glimmerbox_audio::whisper=warn"). A target matches itself and the
  // targets below it ("a::b" matches "a::b::c"); the longest matching override wins.
  std::string filter = "info";
  bool console = true;
  // Colour codes on the console; unset means on unless NO_COLOR is set to a non-empty value.
  std::optional<bool> console_color;
  // Time of each record and of the daily file's date; empty means the system clock. Tests set
  // it to cross midnight without waiting. Called under the output lock, from any thread.
  std::function<Timestamp()> clock;
};

// A parsed LogConfig::filter: the level each target logs at. Immutable, so thread-safe.
class LogFilter {
 public:
  // Entries are comma-separated, blanks around them ignored: at most one bare level (the
  // default, info when absent) and any number of target=level, each target at most once.
  // Levels: trace, debug, info, warn, error, off (any case). Targets are "::"-separated
  // segments of letters, digits, '_' and '-'. Fails with kInvalidInput naming the bad entry.
  [[nodiscard]] static Result<LogFilter> parse(std::string_view spec);

  // The level of the longest override that is the target itself or a whole-segment prefix
  // of it, else the default.
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum default_level_ = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> overrides_;
};

// Replaces the outputs and the filter of every logger, existing and future. Fails when the
// folder cannot be created or the day's file cannot be opened.
// A bad filter fails with kInvalidInput and changes nothing; file problems fail with kIo. A
// folder it creates (parents included) gets mode 0700, files 0600; files are appended to.
// Old daily files are pruned to max_files here and at each change of UTC day.
[[nodiscard]] Result<void> init_logging(const LogConfig& config);

// The logger of a target; created on first use with the current outputs and filter. Before
// init_logging, loggers write to the console at level info.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Writes out whatever the outputs buffer (the file is written synchronously; this only flushes).
void flush_logs();

}  // namespace glimmerbox::base
