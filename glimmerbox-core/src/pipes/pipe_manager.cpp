// The pipe registry: loading, listing, installing and the file operations on one pipe.

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/agents/agent_executor.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "pipes/pipe_manager_impl.h"
#include "pipes/text.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::Result;

std::shared_ptr<spdlog::logger> pipe_manager_log() { return base::logger(kPipesLogTarget); }


base::Error not_found(const std::string& name) {
  return base::Error(ErrorCode::kNotFound, fmt::format("pipe '{}' not found", name));
}

base::Error install_in_progress(const std::string& name) {
  return base::Error(ErrorCode::kBusy, fmt::format("pipe '{}' is being installed already: try again once it is done", name));
}

// The pipe's pipe.md, when the name is one plain folder name and the file exists.
Result<fs::path> existing_pipe_file(const fs::path& pipes_dir, const std::string& name) {
  if (!is_valid_pipe_name(name)) return base::fail(not_found(name));
  const fs::path file = pipes_dir / name / "pipe.md";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return base::fail(not_found(name));
  return file;
}

Result<PipeDefinition> read_definition(const fs::path& file) {
  std::optional<std::string> text = read_whole_file(file);
  if (!text) return base::fail(ErrorCode::kIo, "failed to read " + file.string());
  if (!is_valid_utf8(*text)) return base::fail(ErrorCode::kInvalidInput, "stream did not contain valid UTF-8");
  return parse_frontmatter(*text);
}

// An install takes only a text that is a pipe: UTF-8 whose front matter reads and whose limits
// read. Anything else (an error page, a registry entry holding prose) would be written and
// answered with success, then never listed, or listed and switched on while every run of it
// is refused.
Result<void> check_pipe_text(std::string_view text) {
  if (!is_valid_utf8(text)) return base::fail(ErrorCode::kInvalidInput, "not a valid pipe: stream did not contain valid UTF-8");
  auto parsed = parse_frontmatter(text);
  if (!parsed) return base::fail(ErrorCode::kInvalidInput, "not a valid pipe: " + parsed.error().message);
  if (auto checked = PipePermissions::check_config(parsed->config); !checked) {
    return base::fail(ErrorCode::kInvalidInput, "not a valid pipe: " + checked.error().message);
  }
  return {};
}

// A freshly installed pipe starts switched off: the user reads it and enables it. The text is
// rewritten only when it was enabled (every installed text has been checked to parse).
std::string disabled_text(const std::string& text) {
  auto parsed = parse_frontmatter(text);
  if (!parsed || !parsed->config.enabled) return text;
  parsed->config.enabled = false;
  auto rendered = render_pipe_md(parsed->config, parsed->body);
  return rendered ? *rendered : text;
}

// The folder every write of the pipes code must stay inside, through real folders only: the
// data folder that holds the pipes folder.
fs::path data_folder_of(const fs::path& pipes_dir) { return pipes_dir.parent_path(); }

// Writes <pipes_dir>/<name>/pipe.md (disabled) through a temporary sibling. A link standing at
// <pipes_dir>/<name> is replaced by a folder of the pipe's own, as a folder install replaces
// it, and never written through.
Result<void> write_installed(const fs::path& pipes_dir, const std::string& name, const std::string& text) {
  const fs::path folder = pipes_dir / name;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(folder, ec))) fs::remove(folder, ec);
  if (auto made = base::create_folders(folder, data_folder_of(pipes_dir)); !made) return made;
  return write_file_atomically(folder / "pipe.md", disabled_text(text), data_folder_of(pipes_dir));
}

// Moves the tree `from` onto `to`: a folder into a folder entry by entry (files of the same
// names replaced, other files kept), anything else in place of what was there. Renames within
// the pipes folder, so a file is either the old one or the new one, never half copied.
Result<void> move_tree_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::file_status there = fs::symlink_status(to, ec);  // "not found" is no error here
  ec.clear();
  if (fs::is_directory(there) && fs::is_directory(fs::symlink_status(from, ec))) {
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto r = move_tree_into(it->path(), to / it->path().filename()); !r) return r;
    }
    if (ec) return base::fail(ErrorCode::kIo, fmt::format("failed to read {}: {}", from.string(), ec.message()));
    return {};
  }
  if (fs::is_directory(there)) {
    fs::remove_all(to, ec);
  } else if (fs::exists(there)) {
    fs::remove(to, ec);  // a file, or a link, which is replaced and never followed
  }
  if (!ec) fs::rename(from, to, ec);
  if (ec) return base::fail(ErrorCode::kIo, fmt::format("failed to install {}: {}", to.string(), ec.message()));
  return {};
}

// What a folder install would copy: the bytes of its files (a link to a file inside counted
// as that file) and how many there are, stopping early once either is past its cap.
struct FolderSize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

FolderSize measure_folder(const fs::path& source, std::uint64_t max_bytes, std::uint64_t max_files) {
  FolderSize size;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    std::uintmax_t bytes = 0;
    if (fs::is_regular_file(status)) {
      bytes = it->file_size(entry_ec);
    } else if (fs::is_symlink(status) && fs::is_regular_file(fs::status(it->path(), entry_ec))) {
      bytes = fs::file_size(it->path(), entry_ec);
    } else {
      continue;
    }
    if (entry_ec) continue;
    size.bytes += bytes;
    ++size.files;
    if (size.bytes > max_bytes || size.files > max_files) break;
  }
  return size;
}

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

// Refuses a folder install that is too large for a pipe, or that would leave the disk of the
// pipes folder with less than `min_free` bytes (where recording pauses).
Result<void> check_folder_install(const fs::path& source, const fs::path& pipes_dir, const PipeManagerOptions& o) {
  const FolderSize size = measure_folder(source, o.max_folder_install_bytes, o.max_folder_install_files);
  if (size.bytes > o.max_folder_install_bytes) {
    return base::fail(ErrorCode::kInvalidInput, fmt::format("refusing to install '{}': the folder holds more than {}, "
                                                            "the most a pipe folder may hold",
                                                            source.string(), megabytes(o.max_folder_install_bytes)));
  }
  if (size.files > o.max_folder_install_files) {
    return base::fail(ErrorCode::kInvalidInput,
                      fmt::format("refusing to install '{}': the folder holds more than {} files, the most a pipe "
                                  "folder may hold",
                                  source.string(), o.max_folder_install_files));
  }
  const base::Result<std::uint64_t> free = base::available_disk_bytes(pipes_dir);
  if (!free) return base::fail(free.error());
  if (*free < size.bytes || *free - size.bytes < o.min_free_disk_bytes) {
    return base::fail(ErrorCode::kIo, fmt::format("not enough free space to install '{}': it needs {} and {} are free, "
                                                  "of which {} stay free for recording",
                                                  source.string(), megabytes(size.bytes), megabytes(*free),
                                                  megabytes(o.min_free_disk_bytes)));
  }
  return {};
}

// Copies the pipe folder `source` into <pipes_dir>/<name>. The copy is made in a private
// staging folder inside the pipes folder and moved into place only once it is whole, so a
// failed copy leaves nothing behind; the staged pipe.md sits one level down, where no scan of
// the pipes folder takes it for a pipe. A copy cut off by the end of the process leaves its
// staging folder, which the next engine start removes (startup_recovery).
Result<void> install_folder(const fs::path& source, const fs::path& pipes_dir, const std::string& name,
                            const PipeManagerOptions& options) {
  // The pipes folder and the staging folder are entered from the data folder through real
  // folders only: a link planted at "pipes" refuses the install before anything is made.
  const fs::path within = data_folder_of(pipes_dir);
  if (auto made = base::create_folders(pipes_dir, within); !made) return made;
  if (auto fits = check_folder_install(source, pipes_dir, options); !fits) return fits;
  base::Result<fs::path> staging_folder = base::create_unique_folder(pipes_dir, kInstallStagingPrefix, within);
  if (!staging_folder) {
    return base::fail(staging_folder.error().code, fmt::format("failed to create a staging folder in {}: {}",
                                                               pipes_dir.string(), staging_folder.error().message));
  }
  std::error_code ec;
  const fs::path staging = *staging_folder;
  const fs::path staged = staging / name;
  Result<void> r = copy_dir_recursive(source, staged, within);
  if (r) {
    const fs::path file = staged / "pipe.md";
    std::optional<std::string> copied = read_whole_file(file);
    r = copied ? write_file_atomically(file, disabled_text(*copied), within)
               : base::fail(ErrorCode::kIo, "failed to read the copied " + file.string());
  }
  if (r) r = move_tree_into(staged, pipes_dir / name);
  fs::remove_all(staging, ec);
  return r;
}

PipeStatus status_of(const LoadedPipe& pipe, const std::deque<PipeRunLog>* logs, bool running,
                     std::optional<std::int64_t> execution) {
  PipeStatus status;
  status.config = pipe.config;
  status.prompt_body = pipe.prompt_body;
  status.raw_content = pipe.raw_content;
  status.load_error = pipe.load_error;
  status.is_running = running;
  status.current_execution_id = execution;
  if (logs && !logs->empty()) {
    const PipeRunLog& newest = logs->back();
    status.last_run = newest.finished_at;
    status.last_success = newest.success;
    if (!newest.success) status.last_error = newest.stderr_text;
  }
  return status;
}

base::Error bad_value(const std::string& key, std::string_view expected) {
  return base::Error(ErrorCode::kInvalidInput, fmt::format("invalid value for `{}`: expected {}", key, expected));
}

// `value` as a list of texts: an array whose every item is a string (an empty array clears).
Result<std::vector<std::string>> text_list(const std::string& key, const nlohmann::json& value) {
  if (!value.is_array()) return base::fail(bad_value(key, "an array of strings"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return base::fail(bad_value(key, "an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The member a change key names, in the underscore spelling ("allow-apps" is "allow_apps").
std::string member_key(const std::string& key) {
  if (!is_pipe_config_field(key)) return key;
  std::string out = key;
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// Applies one key of a configuration change (see update_pipe_config). Every key is kept or
// refused (kInvalidInput naming it): a caller that tightens a pipe's limits must never be told
// success for a limit that was not written.
Result<void> apply_change(PipeConfig& config, std::string& body, const std::string& name, const std::string& key,
                          const nlohmann::json& value) {
  const auto text = [&](std::string& member) -> Result<void> {
    if (!value.is_string()) return base::fail(bad_value(key, "a string"));
    member = value.get<std::string>();
    return {};
  };
  const auto optional_text = [&](std::optional<std::string>& member) -> Result<void> {
    if (value.is_null()) {
      member.reset();
    } else if (value.is_string()) {
      member = value.get<std::string>();
    } else {
      return base::fail(bad_value(key, "a string or null"));
    }
    return {};
  };
  const auto flag = [&](bool& member) -> Result<void> {
    if (!value.is_boolean()) return base::fail(bad_value(key, "true or false"));
    member = value.get<bool>();
    return {};
  };
  const auto list = [&](std::vector<std::string>& member) -> Result<void> {
    auto items = text_list(key, value);
    if (!items) return base::fail(items.error());
    member = std::move(*items);
    return {};
  };
  const std::string member = member_key(key);
  if (member == "agent") return text(config.agent);
  if (member == "model") return text(config.model);
  if (member == "schedule") return text(config.schedule);
  if (member == "provider") return optional_text(config.provider);
  if (member == "enabled") return flag(config.enabled);
  if (member == "allow_raw_sql") return flag(config.allow_raw_sql);
  if (member == "allow_frames") return flag(config.allow_frames);
  if (member == "time_range") return optional_text(config.time_range);
  if (member == "days") return optional_text(config.days);
  if (member == "allow_apps") return list(config.allow_apps);
  if (member == "deny_apps") return list(config.deny_apps);
  if (member == "allow_windows") return list(config.allow_windows);
  if (member == "deny_windows") return list(config.deny_windows);
  if (member == "allow_content_types") return list(config.allow_content_types);
  if (member == "deny_content_types") return list(config.deny_content_types);
  if (member == "connections") return list(config.connections);
  if (member == "preset") {
    // One name, a list of names (empty ones left out), or null or "" for none.
    config.preset.clear();
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return {};
    if (value.is_string()) {
      config.preset.push_back(value.get<std::string>());
      return {};
    }
    auto items = text_list(key, value);
    if (!items) return base::fail(bad_value(key, "a string, an array of strings or null"));
    for (auto& item : *items) {
      if (!item.empty()) config.preset.push_back(std::move(item));
    }
    return {};
  }
  if (member == "prompt_body") return text(body);
  if (member == "name") {
    // The name is the folder's; a change body that repeats it (the config as listed) is fine.
    if (value.is_string() && value.get<std::string>() == name) return {};
    return base::fail(ErrorCode::kInvalidInput, "`name` cannot be changed: a pipe is named after its folder");
  }
  if (member == "raw_content") return base::fail(bad_value(key, "a string"));  // a string replaced the file
  // Any other key is one of the pipe's free settings, written as a key of its own.
  config.config[key] = nlohmann::ordered_json::parse(value.dump());
  return {};
}

}  // namespace

PipeManager::PipeManager(PipeManagerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

PipeManager::~PipeManager() = default;

std::shared_ptr<PipeManager> PipeManager::create(PipeManagerOptions options) {
  return std::shared_ptr<PipeManager>(new PipeManager(std::move(options)));
}

const fs::path& PipeManager::pipes_dir() const { return impl_->options.pipes_dir; }
const std::shared_ptr<PipeExecutionStore>& PipeManager::store() const { return impl_->options.store; }
void PipeManager::set_api_port(std::uint16_t port) { impl_->api_port = port; }

Result<void> PipeManager::install_builtin_pipes() { return pipes::install_builtin_pipes(impl_->options.pipes_dir); }

base::Task<void> PipeManager::load_pipes() {
  const fs::path dir = impl_->options.pipes_dir;
  auto scanning = base::spawn_blocking([dir] { return scan_pipe_folders(dir, ScanFailureLevel::kWarn); });
  PipeFolderScan scan = co_await std::move(scanning);
  std::size_t count = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // A listing that failed says nothing of the pipes loaded before (the load after an
    // install): they stay. The scan has logged why.
    if (!scan.listed && !impl_->pipes.empty()) co_return;
    impl_->pipes = std::move(scan.pipes);
    count = impl_->pipes.size();
  }
  pipe_manager_log()->info("loaded {} pipes from {}", count, dir.string());
}

std::optional<agents::AgentStatus> PipeManager::agent_status(const std::string& agent) const {
  auto executor = impl_->agent(agent);
  if (!executor) return std::nullopt;
  return executor->status();
}

base::Task<Result<void>> PipeManager::reload_pipes() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->last_reload && base::Clock::now() - *impl_->last_reload < std::chrono::seconds(2)) co_return Result<void>{};
  }
  auto scanning = scan_folder();
  co_return co_await std::move(scanning);
}

base::Task<Result<void>> PipeManager::scan_folder() {
  const fs::path dir = impl_->options.pipes_dir;
  auto scanning = base::spawn_blocking([dir] { return scan_pipe_folders(dir, ScanFailureLevel::kDebug); });
  PipeFolderScan scan = co_await std::move(scanning);
  // Unloading what a failed listing did not show would drop every pipe that is not running.
  if (!scan.listed) co_return base::fail(ErrorCode::kIo, scan.error);
  std::lock_guard lock(impl_->mutex);
  for (auto& [name, pipe] : scan.pipes) {
    if (!impl_->pipes.contains(name)) pipe_manager_log()->info("discovered new pipe: {}", name);
    impl_->pipes[name] = std::move(pipe);
  }
  unload_removed_pipes(impl_->pipes, scan.seen, [this](const std::string& name) { return impl_->running.contains(name); });
  impl_->last_reload = base::Clock::now();
  co_return Result<void>{};
}

base::Task<std::vector<std::string>> PipeManager::apply_synced_pipes(PipeSyncManifest merged,
                                                                      std::vector<PipeSyncAction> actions) {
  const bool changes = std::any_of(actions.begin(), actions.end(), [](const PipeSyncAction& action) {
    return action.kind != PipeSyncAction::Kind::kSkipped;
  });
  std::vector<std::string> errors;
  {
    auto permit = co_await impl_->files.acquire();
    auto applying = base::spawn_blocking([&merged, &actions, dir = impl_->options.pipes_dir] {
      return apply_pipe_manifest(merged, actions, dir);
    });
    errors = co_await std::move(applying);
  }
  if (!changes) co_return errors;
  // The list must show what was just written, however recently the list route reloaded.
  auto scanning = scan_folder();
  if (auto scanned = co_await std::move(scanning); !scanned) {
    pipe_manager_log()->warn("pipes written by sync not loaded: {}", scanned.error().message);
  }
  co_return errors;
}

base::Task<std::vector<PipeStatus>> PipeManager::list_pipes() {
  std::vector<PipeStatus> out;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [name, pipe] : impl_->pipes) {
      auto logs = impl_->run_logs.find(name);
      auto execution = impl_->current_executions.find(name);
      out.push_back(status_of(pipe, logs == impl_->run_logs.end() ? nullptr : &logs->second,
                              impl_->running.contains(name),
                              execution == impl_->current_executions.end()
                                  ? std::nullopt
                                  : std::optional<std::int64_t>(execution->second.first)));
    }
  }
  if (impl_->options.store) {
    auto asking = impl_->options.store->list_scheduler_states();
    auto states = co_await std::move(asking);
    if (states) {
      for (PipeStatus& status : out) {
        auto it = states->find(status.config.name);
        if (it != states->end()) status.consecutive_failures = it->second.consecutive_failures;
      }
    }
  }
  co_return out;
}

base::Task<Result<PipeStatus>> PipeManager::get_pipe(std::string name) {
  PipeStatus status;
  {
    std::lock_guard lock(impl_->mutex);
    auto pipe = impl_->pipes.find(name);
    if (pipe == impl_->pipes.end()) co_return base::fail(not_found(name));
    auto logs = impl_->run_logs.find(name);
    auto execution = impl_->current_executions.find(name);
    status = status_of(pipe->second, logs == impl_->run_logs.end() ? nullptr : &logs->second,
                       impl_->running.contains(name),
                       execution == impl_->current_executions.end()
                           ? std::nullopt
                           : std::optional<std::int64_t>(execution->second.first));
  }
  status.config.name = name;
  if (impl_->options.store) {
    auto asking = impl_->options.store->get_scheduler_state(name);
    auto state = co_await std::move(asking);
    if (state && *state) status.consecutive_failures = (*state)->consecutive_failures;
  }
  co_return status;
}

std::vector<PipeRunLog> PipeManager::run_logs(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->run_logs.find(name);
  if (it == impl_->run_logs.end()) return {};
  return {it->second.begin(), it->second.end()};
}

base::Task<Result<std::string>> PipeManager::install_pipe(std::string source) {
  const fs::path dir = impl_->options.pipes_dir;
  std::error_code ec;
  const fs::path local(source);
  const auto status = fs::status(local, ec);
  std::string name;
  std::optional<std::string> text;  // a file's or a download's content
  std::optional<fs::path> folder;   // a folder to copy
  const char* kind = "local file";
  Impl::InstallClaim claim;  // taken once the name is known
  if (!ec && (fs::is_regular_file(status) || fs::is_directory(status)) && path_inside(local, dir)) {
    // A folder copied into itself never ends, and a pipe installed over itself only loses what
    // the folder held.
    co_return base::fail(ErrorCode::kInvalidInput,
                         fmt::format("refusing to install from inside the pipes folder: '{}'", source));
  }
  if (!ec && fs::is_regular_file(status) && local.extension() == ".md") {
    name = pipe_name_from_file(local);
    auto reading = base::spawn_blocking([local] { return read_whole_file(local); });
    text = co_await std::move(reading);
    if (!text) co_return base::fail(ErrorCode::kIo, "failed to read " + source);
  } else if (!ec && fs::is_directory(status)) {
    // A folder holding the pipes folder would be copied into itself level after level until a
    // path grows too long; one holding the data folder would copy the user's whole record.
    if (path_inside(dir.parent_path(), local) || path_inside(dir, local)) {
      co_return base::fail(ErrorCode::kInvalidInput,
                           fmt::format("refusing to install from a folder that contains the data folder: '{}'", source));
    }
    if (!fs::is_regular_file(fs::status(local / "pipe.md", ec))) {
      co_return base::fail(ErrorCode::kInvalidInput, fmt::format("not a pipe folder (no pipe.md): '{}'", source));
    }
    name = fs::absolute(local, ec).lexically_normal().filename().string();
    if (name.empty()) name = local.parent_path().filename().string();
    folder = local;
    kind = "local dir";
  } else if (source.starts_with("http://") || source.starts_with("https://")) {
    name = pipe_name_from_url(source);
    kind = "URL";
    if (!is_valid_pipe_name(name)) co_return base::fail(ErrorCode::kInvalidInput, fmt::format("invalid pipe name '{}'", name));
    if (!is_allowed_download_url(source)) {
      co_return base::fail(ErrorCode::kInvalidInput,
                           "refusing to download a pipe over plain http from a non-loopback host (use https)");
    }
    claim = impl_->claim_install(name);
    if (!claim) co_return base::fail(install_in_progress(name));
    base::HttpRequest request;
    request.url = source;
    request.connect_timeout = impl_->options.download_connect_timeout;
    request.timeout = impl_->options.download_timeout;
    request.max_response_bytes = impl_->options.max_download_bytes;
    // Downloaded before the folder lock is taken, so a slow server holds up nothing else.
    auto downloading = base::spawn_blocking([request] { return base::HttpClient().send(request); });
    auto response = co_await std::move(downloading);
    if (!response) co_return base::fail(ErrorCode::kIo, "failed to download pipe: " + response.error().message);
    if (response->status < 200 || response->status > 299) {
      co_return base::fail(ErrorCode::kIo, fmt::format("failed to download pipe: HTTP {}",
                                                       base::http_status_text(static_cast<int>(response->status))));
    }
    text = std::move(response->body);
  } else {
    co_return base::fail(ErrorCode::kInvalidInput,
                         fmt::format("unrecognized pipe source: '{}' (expected local path or URL)", source));
  }
  if (!is_valid_pipe_name(name)) co_return base::fail(ErrorCode::kInvalidInput, fmt::format("invalid pipe name '{}'", name));
  if (!claim) claim = impl_->claim_install(name);
  if (!claim) co_return base::fail(install_in_progress(name));
  if (folder) {
    auto reading = base::spawn_blocking([file = *folder / "pipe.md"] { return read_whole_file(file); });
    text = co_await std::move(reading);
    if (!text) co_return base::fail(ErrorCode::kIo, fmt::format("failed to read {}", (*folder / "pipe.md").string()));
  }
  if (auto checked = check_pipe_text(*text); !checked) co_return base::fail(checked.error());
  auto permit = co_await impl_->files.acquire();
  auto writing = base::spawn_blocking([this, dir, name, &text, &folder]() -> Result<void> {
    if (folder) return install_folder(*folder, dir, name, impl_->options);
    return write_installed(dir, name, *text);
  });
  auto written = co_await std::move(writing);
  if (!written) co_return base::fail(written.error());
  auto loading = load_pipes();
  co_await std::move(loading);
  pipe_manager_log()->info("installed pipe '{}' from {}", name, kind);
  co_return name;
}

base::Task<Result<std::string>> PipeManager::install_pipe_text(std::string name, std::string text) {
  if (!is_valid_pipe_name(name)) co_return base::fail(ErrorCode::kInvalidInput, fmt::format("invalid pipe name '{}'", name));
  if (auto checked = check_pipe_text(text); !checked) co_return base::fail(checked.error());
  const fs::path dir = impl_->options.pipes_dir;
  const Impl::InstallClaim claim = impl_->claim_install(name);
  if (!claim) co_return base::fail(install_in_progress(name));
  auto permit = co_await impl_->files.acquire();
  auto writing = base::spawn_blocking([dir, name, text] { return write_installed(dir, name, text); });
  auto written = co_await std::move(writing);
  if (!written) co_return base::fail(written.error());
  auto loading = load_pipes();
  co_await std::move(loading);
  pipe_manager_log()->info("installed pipe '{}' from the pipe store", name);
  co_return name;
}

base::Task<Result<void>> PipeManager::enable_pipe(std::string name, bool enabled) {
  auto file = existing_pipe_file(impl_->options.pipes_dir, name);
  if (!file) co_return base::fail(file.error());
  auto permit = co_await impl_->files.acquire();
  auto writing = base::spawn_blocking([path = *file, enabled, &name,
                                       within = data_folder_of(impl_->options.pipes_dir)]() -> Result<LoadedPipe> {
    auto definition = read_definition(path);
    if (!definition) return base::fail(definition.error());
    definition->config.name = name;
    // Switched on, a pipe whose limits do not read would be refused at every run: it is
    // refused here instead, where the user can still mend it. Switching off always works.
    if (enabled) {
      if (auto checked = PipePermissions::check_config(definition->config); !checked) {
        return base::fail(ErrorCode::kInvalidInput, fmt::format("pipe '{}': {}", name, checked.error().message));
      }
    }
    definition->config.enabled = enabled;
    auto text = render_pipe_md(definition->config, definition->body);
    if (!text) return base::fail(text.error());
    if (auto r = write_file_atomically(path, *text, within); !r) return base::fail(r.error());
    return LoadedPipe{std::move(definition->config), std::move(definition->body), std::move(*text), std::nullopt};
  });
  auto loaded = co_await std::move(writing);
  if (!loaded) co_return base::fail(loaded.error());
  {
    std::lock_guard lock(impl_->mutex);
    impl_->pipes[name] = std::move(*loaded);
  }
  pipe_manager_log()->info("pipe '{}' {}", name, enabled ? "enabled" : "disabled");
  co_return Result<void>{};
}

base::Task<Result<void>> PipeManager::update_pipe_config(std::string name, nlohmann::json changes) {
  auto file = existing_pipe_file(impl_->options.pipes_dir, name);
  if (!file) co_return base::fail(file.error());
  if (!changes.is_object()) co_return base::fail(ErrorCode::kInvalidInput, "the changes must be a JSON object");
  auto permit = co_await impl_->files.acquire();
  auto writing = base::spawn_blocking([path = *file, &changes, &name,
                                       within = data_folder_of(impl_->options.pipes_dir)]() -> Result<LoadedPipe> {
    if (auto raw = changes.find("raw_content"); raw != changes.end() && raw->is_string()) {
      const std::string text = raw->get<std::string>();
      auto definition = parse_frontmatter(text);
      if (!definition) return base::fail(definition.error());
      definition->config.name = name;
      // A limit that cannot be read would refuse every run: it is refused here, where the
      // user can still correct it.
      if (auto checked = PipePermissions::check_config(definition->config); !checked) return base::fail(checked.error());
      if (auto r = write_file_atomically(path, text, within); !r) return base::fail(r.error());
      return LoadedPipe{std::move(definition->config), std::move(definition->body), text, std::nullopt};
    }
    auto definition = read_definition(path);
    if (!definition) return base::fail(definition.error());
    definition->config.name = name;
    std::set<std::string> members;
    for (const auto& [key, value] : changes.items()) {
      if (!members.insert(member_key(key)).second) {
        return base::fail(ErrorCode::kInvalidInput, fmt::format("duplicate field `{}`", member_key(key)));
      }
      if (auto applied = apply_change(definition->config, definition->body, name, key, value); !applied) {
        return base::fail(applied.error());
      }
    }
    if (auto checked = PipePermissions::check_config(definition->config); !checked) return base::fail(checked.error());
    auto text = render_pipe_md(definition->config, definition->body);
    if (!text) return base::fail(text.error());
    if (auto r = write_file_atomically(path, *text, within); !r) return base::fail(r.error());
    return LoadedPipe{std::move(definition->config), std::move(definition->body), std::move(*text), std::nullopt};
  });
  auto loaded = co_await std::move(writing);
  if (!loaded) co_return base::fail(loaded.error());
  // Whatever was loaded before (nothing, or the broken pipe this text mends), the pipe is now
  // the text just written.
  std::lock_guard lock(impl_->mutex);
  impl_->pipes[name] = std::move(*loaded);
  co_return Result<void>{};
}

base::Task<Result<void>> PipeManager::clear_history(std::string name) {
  if (!is_valid_pipe_name(name)) co_return base::fail(not_found(name));
  const fs::path folder = impl_->options.pipes_dir / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) co_return base::fail(not_found(name));
  auto clearing = base::spawn_blocking([home = impl_->options.home, folder] { return clear_pi_sessions(home, folder); });
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return cleared;
  pipe_manager_log()->info("cleared history for pipe '{}'", name);
  co_return Result<void>{};
}

Result<void> clear_pi_sessions(const std::optional<fs::path>& home, const fs::path& working_dir) {
  if (!home || home->empty()) return base::fail(ErrorCode::kNotFound, "could not determine Pi session directory");
  std::string encoded = working_dir.string();
  while (!encoded.empty() && (encoded.front() == '/' || encoded.front() == '\\')) encoded.erase(0, 1);
  while (!encoded.empty() && (encoded.back() == '/' || encoded.back() == '\\')) encoded.pop_back();
  for (char& c : encoded) {
    if (c == '/' || c == '\\') c = '-';
  }
  const fs::path folder = *home / ".pi" / "agent" / "sessions" / ("--" + encoded + "--");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {};
  fs::remove_all(folder, ec);
  if (ec) return base::fail(ErrorCode::kIo, fmt::format("failed to delete {}: {}", folder.string(), ec.message()));
  pipe_manager_log()->info("deleted Pi sessions at {}", folder.string());
  return {};
}

bool is_loopback_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;  // no user part: it hides the host
  std::string_view host;
  if (rest.starts_with("[")) {
    host = rest.substr(0, rest.find(']') == std::string_view::npos ? rest.size() : rest.find(']') + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad of digits.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

bool is_allowed_download_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  return url.starts_with("http://") && is_loopback_url(url);
}

}  // namespace glimmerbox::core::pipes
