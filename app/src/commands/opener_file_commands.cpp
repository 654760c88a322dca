// The opener and file plugin commands the pages use: a folder of the data folder shown in the
// file manager, and text files read and written inside the data folder or among the AI tools'
// configuration files the connections section edits. (Opening an address is the sign-in
// commands' plugin:opener|open_url.)

#include <filesystem>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/command_permissions.h"
#include "glimmerbox/app/engine_host.h"
#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/core/data_dir.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;

// "~/x" is the home folder's x; anything else is taken as it is. Without a home folder "~"
// names nothing.
fs::path expand_home(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const std::optional<fs::path> home = core::home_dir();
  if (!home) return {};
  return path == "~" ? *home : *home / path.substr(2);
}

// The outside files a page may read and write: the AI tools' MCP configurations.
std::vector<fs::path> named_files() {
  const std::optional<fs::path> home = core::home_dir();
  if (!home) return {};
  return {*home / ".cursor" / "mcp.json"};
}

// The path a page named, checked against the data folder and, for files, the named outside
// files.
std::expected<fs::path, std::string> scoped_path(const CommandContext& ctx, bool with_named_files) {
  auto path = ctx.arg<std::string>("path");
  if (!path) return std::unexpected(path.error());
  std::expected<std::string, std::string> data = data_dir_command();
  if (!data) return std::unexpected(data.error());
  const fs::path target = expand_home(*path);
  if (!fs_path_allowed(target, *data, with_named_files ? named_files() : std::vector<fs::path>{})) {
    return std::unexpected("forbidden path: " + *path);
  }
  return target;
}

// The folder to show in the file manager: a folder inside the data folder, made when it is not
// there yet (a page shows its pipes folder before the first pipe exists), in its resolved form.
// Never a file: the desktop's opener would open the file with its program, or run it.
std::expected<fs::path, std::string> folder_to_reveal(const CommandContext& ctx) {
  auto path = scoped_path(ctx, false);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) fs::create_directories(*path, ec);
  const fs::path resolved = fs::canonical(*path, ec);
  if (ec || !fs::is_directory(resolved, ec)) return std::unexpected("not a folder: " + path->string());
  return resolved;
}

}  // namespace

void add_opener_file_commands(CommandDispatcher& dispatcher, FolderOpener open_folder) {
  dispatcher.add(blocking_command("plugin:opener|reveal_item_in_dir", [open_folder](const CommandContext& ctx) -> CommandResult {
    auto path = folder_to_reveal(ctx);
    if (!path) return std::unexpected(path.error());
    if (!open_folder) return std::unexpected("folders cannot be shown in this build; the folder is " + path->string());
    if (auto opened = open_folder(*path); !opened) return std::unexpected(opened.error().message);
    return nlohmann::ordered_json();
  }));
  dispatcher.add(blocking_command("plugin:fs|read_text_file", [](const CommandContext& ctx) -> CommandResult {
    auto path = scoped_path(ctx, true);
    if (!path) return std::unexpected(path.error());
    // The database's own files are read through SQLite only while the engine holds it open.
    base::Result<std::string> text = base::read_file_outside_sqlite(*path);
    if (!text) return std::unexpected("failed to open file at path: " + path->string() + ": " + text.error().message);
    return nlohmann::ordered_json(std::move(*text));
  }));
  dispatcher.add(blocking_command("plugin:fs|write_text_file", [](const CommandContext& ctx) -> CommandResult {
    auto path = scoped_path(ctx, true);
    if (!path) return std::unexpected(path.error());
    auto contents = ctx.arg<std::string>("contents");
    if (!contents) return std::unexpected(contents.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (auto written = base::replace_file(*path, *contents, 0600); !written) return std::unexpected(written.error().message);
    return nlohmann::ordered_json();
  }));
}

}  // namespace glimmerbox::app
