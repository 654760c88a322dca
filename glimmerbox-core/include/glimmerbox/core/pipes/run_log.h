#pragma once
// The log of one finished pipe run: kept in memory by the registry (the newest 50 per pipe)
// and written as <pipes_dir>/<name>/logs/<start time>.json.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::core::pipes {

struct PipeRunLog {
  std::string pipe_name;
  base::Timestamp started_at;   // when the run task started
  base::Timestamp finished_at;  // when the agent ended or the deadline passed
  bool success = false;
  std::string stdout_text;  // already cut to its limit by the run
  std::string stderr_text;

  friend bool operator==(const PipeRunLog&, const PipeRunLog&) = default;
};

// "2026-01-31T12:00:00Z", with ".500" / ".000001" / ".000000001" before the Z when the
// fraction is not zero: the run log's and a pipe status's "last_run" form.
[[nodiscard]] std::string format_run_log_time(base::Timestamp t);

// {"pipe_name", "started_at", "finished_at", "success", "stdout", "stderr"} in this order.
[[nodiscard]] nlohmann::ordered_json run_log_to_json(const PipeRunLog& log);

// Writes the log as indented JSON to <pipes_dir>/<pipe_name>/logs/<YYYYmmdd_HHMMSS>.json (the
// start time in UTC), creating the folder. Two runs started in the same second never
// overwrite one another: the later file is named "<time>_2.json", "<time>_3.json", and so on.
// Returns the file written; kIo when the folder or file cannot be written.
[[nodiscard]] base::Result<std::filesystem::path> write_run_log(const std::filesystem::path& pipes_dir,
                                                                const PipeRunLog& log);

}  // namespace glimmerbox::core::pipes
