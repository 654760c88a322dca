// The chat's conversation files: one "<id>.json" per conversation in the "chats" folder of the
// base data folder, and the Markdown export of a conversation. Pages name a conversation by its
// id only, never by a path, so these commands can reach nothing but that folder (and, for an
// export, a new file in the user's download folder).

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/json.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Ids are UUIDs the pages make; anything else that is one plain name is accepted too, so that
// conversations written by older versions stay readable.
bool valid_conversation_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::expected<fs::path, std::string> chats_dir() {
  base::Result<fs::path> base_dir = get_base_dir();
  if (!base_dir) return std::unexpected(base_dir.error().message);
  return *base_dir / "chats";
}

std::expected<fs::path, std::string> conversation_path(const CommandContext& ctx) {
  auto id = ctx.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  if (!valid_conversation_id(*id)) return std::unexpected(ctx.invalid("id", "not a conversation id"));
  auto dir = chats_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (*id + ".json");
}

std::optional<std::string> read_chat_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The user's download folder (XDG user dirs), else the home folder: the shell has no save
// dialog, so an export lands where downloads do.
fs::path export_dir() {
  if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  const fs::path base = home && *home ? fs::path(home) : fs::temp_directory_path();
  std::error_code ec;
  return fs::is_directory(base / "Downloads", ec) ? base / "Downloads" : base;
}

// `text` written to a new file `fileName` of the download folder: a plain name (no folder, not
// hidden) that `accepted` takes, never over an existing file. Answers the file's path.
template <typename Accept>
CommandResult save_download(const CommandContext& ctx, Accept accepted, std::string_view refusal) {
  auto name = ctx.arg<std::string>("fileName");
  if (!name) return std::unexpected(name.error());
  auto text = ctx.arg<std::string>("text");
  if (!text) return std::unexpected(text.error());
  const fs::path file(*name);
  if (name->empty() || file.filename() != file || name->starts_with(".") || !accepted(file)) {
    return std::unexpected(ctx.invalid("fileName", refusal));
  }
  const fs::path target = export_dir() / file;
  std::error_code ec;
  if (fs::exists(target, ec)) return std::unexpected("file exists: " + target.string());
  if (auto written = base::replace_file(target, *text, 0600); !written) return std::unexpected(written.error().message);
  return Json(target.string());
}

}  // namespace

void add_chat_history_commands(CommandDispatcher& dispatcher) {
  dispatcher.add(task_command("chat_history_list", [](const CommandContext&) -> CommandResult {
    auto dir = chats_dir();
    if (!dir) return std::unexpected(dir.error());
    Json list = Json::array();
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      std::optional<std::string> text = read_chat_file(it->path());
      if (!text) continue;
      // Unreadable or foreign files are skipped: one bad file must not hide the rest.
      Json record = Json::parse(*text, nullptr, false);
      if (record.is_object()) list.push_back(std::move(record));
    }
    return list;
  }));
  dispatcher.add(task_command("chat_history_read", [](const CommandContext& ctx) -> CommandResult {
    auto path = conversation_path(ctx);
    if (!path) return std::unexpected(path.error());
    std::optional<std::string> text = read_chat_file(*path);
    if (!text) return std::unexpected("conversation not found: " + path->filename().string());
    Json record = Json::parse(*text, nullptr, false);
    if (!record.is_object()) return std::unexpected("conversation file is not a JSON object: " + path->filename().string());
    return record;
  }));
  dispatcher.add(task_command("chat_history_write", [](const CommandContext& ctx) -> CommandResult {
    auto path = conversation_path(ctx);
    if (!path) return std::unexpected(path.error());
    auto conversation = ctx.arg<Json>("conversation");
    if (!conversation) return std::unexpected(conversation.error());
    if (!conversation->is_object()) return std::unexpected(ctx.invalid("conversation", "not an object"));
    if (auto made = base::create_private_dirs(path->parent_path(), "chat history folder"); !made) {
      return std::unexpected(made.error().message);
    }
    if (auto written = base::replace_file(*path, conversation->dump(2), 0600); !written) {
      return std::unexpected(written.error().message);
    }
    return Json();
  }));
  dispatcher.add(task_command("chat_history_delete", [](const CommandContext& ctx) -> CommandResult {
    auto path = conversation_path(ctx);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    return Json();
  }));
  dispatcher.add(task_command("chat_export_markdown", [](const CommandContext& ctx) -> CommandResult {
    return save_download(ctx, [](const fs::path& file) { return file.extension() == ".md"; }, "not a plain .md file name");
  }));
  // Any plain file name: a code block of the release notes saved under the name the user gave.
  dispatcher.add(task_command("save_text_to_downloads", [](const CommandContext& ctx) -> CommandResult {
    return save_download(ctx, [](const fs::path&) { return true; }, "not a plain file name");
  }));
}

}  // namespace glimmerbox::app
