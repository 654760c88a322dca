#include "glimmerbox/app/media_file_command.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kMediaFileCommandLogTarget = "brindlewood";
constexpr int kAttempts = 4;

auto media_file_command_log() { return base::logger(kMediaFileCommandLogTarget); }

std::string to_base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL the encoder writes
  return out;
}

// The path made absolute with "." and ".." resolved and, where it exists, its links followed;
// none when it lies outside `root` (itself resolved the same way).
std::optional<fs::path> resolve_inside(const std::string& path, const fs::path& root) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  const fs::path folder = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return std::nullopt;
  const auto [end, rest] = std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
  if (end != folder.end() || rest == resolved.end()) return std::nullopt;
  return resolved;
}

// One read of the whole file: its bytes, or "Failed to read file: <reason>". Plain reads, so a
// folder (which opens but does not read) fails with the system's reason instead of passing
// for an empty file; the database's own files are read through SQLite only while it is open.
std::expected<std::string, std::string> read_all(const fs::path& path) {
  base::Result<std::string> bytes = base::read_file_outside_sqlite(path);
  if (!bytes) return std::unexpected("Failed to read file: " + bytes.error().message);
  return std::move(*bytes);
}

}  // namespace

std::string media_mime_type(std::string_view path) {
  const std::string text = base::ascii_lower(path);
  const std::size_t dot = text.rfind('.');
  const std::string ext = dot == std::string::npos ? text : text.substr(dot + 1);
  if (ext == "webm") return "video/webm";
  if (ext == "mp4") return "video/mp4";
  if (ext == "ogg") return "video/ogg";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  const bool audio_name = text.find("input") != std::string::npos || text.find("output") != std::string::npos;
  return audio_name ? "audio/mpeg" : "video/mp4";
}

base::Task<std::expected<MediaFile, std::string>> read_media_file(std::string path, fs::path data_dir) {
  media_file_command_log()->debug("Reading media file: {}", path);
  // Media kept in the cloud has no local file to read.
  if (path.starts_with("cloud://")) co_return std::unexpected("media file " + path + " is not stored on this device");
  const std::optional<fs::path> resolved = resolve_inside(path, data_dir);
  if (!resolved) co_return std::unexpected("media file " + path + " lies outside the data directory");
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      const auto delay = std::chrono::milliseconds(100 << (attempt - 1));
      media_file_command_log()->debug("Retry attempt {} for {}, waiting {}ms", attempt, path, delay.count());
      auto wait = base::sleep_for(delay);
      co_await std::move(wait);
    }
    std::error_code ec;
    if (!fs::exists(*resolved, ec) || ec) {
      last_error = "File does not exist: " + path;
      continue;
    }
    // Task first, then await it: g++ 12 destroys temporaries of a co_await expression twice.
    auto read = base::spawn_blocking([p = *resolved] { return read_all(p); });
    std::expected<std::string, std::string> bytes = co_await std::move(read);
    if (!bytes) {
      last_error = bytes.error();
      media_file_command_log()->debug("{} (attempt {})", last_error, attempt + 1);
      if (attempt == kAttempts - 1) media_file_command_log()->error("{}", last_error);
      continue;
    }
    if (bytes->empty()) {
      last_error = "File is empty (may still be writing)";
      media_file_command_log()->debug("{}: {}", last_error, path);
      continue;
    }
    media_file_command_log()->debug("Successfully read file of size: {} bytes (attempt {})", bytes->size(), attempt + 1);
    co_return MediaFile{to_base64(*bytes), media_mime_type(path)};
  }
  co_return std::unexpected(last_error);
}

namespace {

// A plain coroutine with its inputs as parameters: they live in its frame, not in a closure
// that may be gone before the call ends.
base::Task<CommandResult> get_media_file(CommandContext ctx, std::function<base::Result<fs::path>()> data_dir) {
  auto path = ctx.arg<std::string>("filePath");
  if (!path) co_return std::unexpected(path.error());
  auto folder = data_dir();
  if (!folder) co_return std::unexpected(folder.error().message);
  auto task = read_media_file(std::move(*path), std::move(*folder));
  auto file = co_await std::move(task);
  if (!file) co_return std::unexpected(file.error());
  Json answer = Json::object();
  answer["data"] = std::move(file->data);
  answer["mimeType"] = std::move(file->mime_type);
  co_return answer;
}

}  // namespace

void add_media_file_command(CommandDispatcher& dispatcher, std::function<base::Result<fs::path>()> data_dir) {
  Command command;
  command.name = "get_media_file";
  command.async = [data_dir = std::move(data_dir)](CommandContext ctx) { return get_media_file(std::move(ctx), data_dir); };
  dispatcher.add(std::move(command));
}

}  // namespace glimmerbox::app
