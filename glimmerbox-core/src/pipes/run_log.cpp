#include "glimmerbox/core/pipes/run_log.h"

#include <time.h>

#include <array>
#include <system_error>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/json.h"
#include "pipes/text.h"

namespace glimmerbox::core::pipes {

namespace fs = std::filesystem;

std::string format_run_log_time(base::Timestamp t) {
  std::string text = base::format_rfc3339(t);
  if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}

nlohmann::ordered_json run_log_to_json(const PipeRunLog& log) {
  nlohmann::ordered_json j;
  j["pipe_name"] = log.pipe_name;
  j["started_at"] = format_run_log_time(log.started_at);
  j["finished_at"] = format_run_log_time(log.finished_at);
  j["success"] = log.success;
  j["stdout"] = log.stdout_text;
  j["stderr"] = log.stderr_text;
  return j;
}

base::Result<fs::path> write_run_log(const fs::path& pipes_dir, const PipeRunLog& log) {
  const fs::path folder = pipes_dir / log.pipe_name / "logs";
  // The pipe's agent works in the pipe's folder: a link where "logs" should be is refused.
  if (auto made = base::create_folders(folder, pipes_dir.parent_path()); !made) return base::fail(made.error());
  std::error_code ec;
  const std::time_t secs = static_cast<std::time_t>(base::to_unix_seconds(log.started_at));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::array<char, 32> stem{};
  const std::size_t n = std::strftime(stem.data(), stem.size(), "%Y%m%d_%H%M%S", &tm);
  const std::string base_name(stem.data(), n);
  const std::string text = base::dump_json(run_log_to_json(log), 2);
  // Bounded: a thousand runs of one pipe within one second do not happen.
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const fs::path file = folder / (base_name + (attempt == 1 ? "" : "_" + std::to_string(attempt)) + ".json");
    if (create_file_exclusive(file, text, 0644, pipes_dir.parent_path())) return file;
    if (!fs::exists(fs::symlink_status(file, ec))) {
      return base::fail(base::ErrorCode::kIo, "failed to write " + file.string());
    }
  }
  return base::fail(base::ErrorCode::kIo, "failed to write a run log in " + folder.string() + ": too many for one second");
}

}  // namespace glimmerbox::core::pipes
