// upload_file_to_s3: PUT a file of the data folder to a pre-signed address, three attempts.
//
// Only files inside the data folder may leave the machine (a page must not be able to upload
// ~/.ssh), only to https addresses or to this machine, and every attempt has the HTTP client's
// connect and whole-request time limits.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> file_inside_data_folder(const std::string& requested) {
  std::error_code ec;
  const fs::path file = fs::weakly_canonical(requested, ec);
  std::vector<fs::path> roots = {default_data_dir()};
  const SettingsStore settings = get_settings_or_default();
  if (!settings.data_dir.empty() && settings.data_dir != "default") roots.emplace_back(settings.data_dir);
  for (const fs::path& root : roots) {
    const fs::path canonical_root = fs::weakly_canonical(root, ec);
    const auto [end, _] = std::mismatch(canonical_root.begin(), canonical_root.end(), file.begin(), file.end());
    if (end == canonical_root.end() && file != canonical_root) return file;
  }
  return std::unexpected("refusing to upload a file outside the data folder: " + requested);
}

bool allowed_target(const std::string& url) {
  if (url.starts_with("https://")) return true;
  for (const char* loopback : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                               "http://[::1]:", "http://[::1]/"}) {
    if (url.starts_with(loopback)) return true;
  }
  return false;
}

}  // namespace

void add_upload_commands(CommandDispatcher& dispatcher, std::chrono::milliseconds first_retry_wait) {
  auto http = std::make_shared<base::HttpClient>();
  // Reads the whole file, sends it and sleeps between attempts: on the blocking pool, so an
  // upload never holds one of the runtime's few workers (two at once would stall every task).
  dispatcher.add(blocking_command("upload_file_to_s3", [http, first_retry_wait](const CommandContext& ctx) -> CommandResult {
    auto file_path = ctx.arg<std::string>("filePath");
    if (!file_path) return std::unexpected(file_path.error());
    auto signed_url = ctx.arg<std::string>("signedUrl");
    if (!signed_url) return std::unexpected(signed_url.error());
    const auto log = base::logger("brindlewood::commands");
    log->debug("Starting upload for file: {}", *file_path);
    auto file = file_inside_data_folder(*file_path);
    if (!file) return std::unexpected(file.error());
    if (!allowed_target(*signed_url)) return std::unexpected(std::string("refusing to upload to an address that is not https"));
    // The database's own files are read through SQLite only while the engine holds it open.
    base::Result<std::string> content = base::read_file_outside_sqlite(*file);
    if (!content) {
      log->error("Failed to read file: {}", content.error().message);
      return std::unexpected(content.error().message);
    }
    const std::string body = std::move(*content);
    log->debug("Successfully read file of size: {} bytes", body.size());

    constexpr int kAttempts = 3;
    std::string last_error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      log->debug("Upload attempt {} of {}", attempt, kAttempts);
      base::HttpRequest request;
      request.method = "PUT";
      request.url = *signed_url;
      request.body = base::RawBody{body, "application/octet-stream"};
      base::Result<base::HttpResponse> response = http->send(request);
      if (!response) {
        last_error = "Request failed: " + response.error().message;
      } else if (response->status >= 200 && response->status <= 299) {
        log->debug("Successfully uploaded file on attempt {}", attempt);
        return nlohmann::ordered_json(true);
      } else {
        last_error = "Upload failed with status: " + base::http_status_text(response->status);
      }
      log->error("{} (attempt {}/{})", last_error, attempt, kAttempts);
      if (attempt < kAttempts) {
        const auto wait = first_retry_wait * (1 << (attempt - 1));
        log->debug("Waiting {}s before retry...", std::chrono::duration<double>(wait).count());
        std::this_thread::sleep_for(wait);
      }
    }
    return std::unexpected("Upload failed after " + std::to_string(kAttempts) + " attempts. Last error: " + last_error);
  }));
}

}  // namespace glimmerbox::app
