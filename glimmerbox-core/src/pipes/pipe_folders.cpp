// Scanning the pipes folder, install names and the built-in pipes' installation.

#include "glimmerbox/core/pipes/pipe_folders.h"

#include <system_error>

#include <fmt/format.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "pipes/text.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::Result;

std::shared_ptr<spdlog::logger> log() { return base::logger("glimmerbox_core::pipes"); }

void report(ScanFailureLevel level, std::string_view what, const fs::path& file, std::string_view why) {
  if (level == ScanFailureLevel::kWarn) {
    log()->warn("{} {}: {}", what, file.string(), why);
  } else {
    log()->debug("{} {}: {}", what, file.string(), why);
  }
}

}  // namespace

PipeFolderScan scan_pipe_folders(const fs::path& pipes_dir, ScanFailureLevel level) {
  PipeFolderScan scan;
  std::error_code ec;
  fs::directory_iterator it(pipes_dir, ec);
  const auto unlisted = [&](const std::error_code& why) {
    scan.error = fmt::format("could not read pipes dir {}: {}", pipes_dir.string(), why.message());
    log()->warn("{}", scan.error);
    scan.listed = false;
  };
  if (ec) {
    unlisted(ec);
    return scan;
  }
  scan.listed = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      unlisted(ec);  // the rest of the folder is unknown, not gone
      break;
    }
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    const fs::path file = it->path() / "pipe.md";
    if (!fs::exists(fs::status(file, entry_ec))) continue;
    const std::string name = it->path().filename().string();
    scan.seen.insert(name);
    // A pipe that cannot be read stays in the list, switched off, with the reason.
    const auto broken = [&](std::string why, std::string raw) {
      LoadedPipe pipe;
      pipe.config.name = name;
      pipe.config.enabled = false;
      pipe.raw_content = std::move(raw);
      pipe.load_error = "pipe.md cannot be read: " + why;
      scan.pipes[name] = std::move(pipe);
    };
    std::optional<std::string> text = read_whole_file(file);
    if (!text || !is_valid_utf8(*text)) {
      const std::string why = text ? "stream did not contain valid UTF-8" : "could not open the file";
      report(level, "failed to read", file, why);
      broken(why, "");
      continue;
    }
    Result<PipeDefinition> parsed = parse_frontmatter(*text);
    if (!parsed) {
      report(level, "failed to parse", file, parsed.error().message);
      broken(parsed.error().message, std::move(*text));
      continue;
    }
    parsed->config.name = name;
    scan.pipes[name] = LoadedPipe{std::move(parsed->config), std::move(parsed->body), std::move(*text), std::nullopt};
  }
  return scan;
}

void unload_removed_pipes(std::map<std::string, LoadedPipe>& pipes, const std::set<std::string>& seen,
                          const std::function<bool(const std::string&)>& is_running) {
  for (auto it = pipes.begin(); it != pipes.end();) {
    if (seen.contains(it->first) || is_running(it->first)) {
      ++it;
      continue;
    }
    log()->info("pipe directory removed, unloading: {}", it->first);
    it = pipes.erase(it);
  }
}

std::string pipe_name_from_url(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (last.empty()) return "unnamed-pipe";
  if (last.ends_with(".md")) last.remove_suffix(3);  // ".md" alone leaves "", which no install accepts
  return std::string(last);
}

std::string pipe_name_from_file(const fs::path& file) {
  if (file.stem() == "pipe") return file.parent_path().filename().string();
  return file.stem().string();
}

std::size_t remove_install_staging(const fs::path& pipes_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(pipes_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kInstallStagingPrefix)) continue;
    std::error_code entry_ec;
    // remove_all takes a link away as a link, never what it points to.
    fs::remove_all(it->path(), entry_ec);
    if (entry_ec) {
      log()->warn("failed to remove an unfinished install's staging folder {}: {}", it->path().string(),
                  entry_ec.message());
      continue;
    }
    log()->info("removed an unfinished install's staging folder {}", it->path().string());
    ++removed;
  }
  return removed;
}

Result<void> install_builtin_pipes(const fs::path& pipes_dir) {
  for (const BuiltinPipe& pipe : builtin_pipes()) {
    const fs::path folder = pipes_dir / std::string(pipe.name);
    const fs::path file = folder / "pipe.md";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) continue;
    if (Result<void> made = base::create_folders(folder, pipes_dir.parent_path()); !made) return made;
    Result<void> written = write_file_atomically(file, pipe.text, pipes_dir.parent_path());
    if (!written) return written;
    log()->info("installed built-in pipe: {}", pipe.name);
  }
  return {};
}

}  // namespace glimmerbox::core::pipes
