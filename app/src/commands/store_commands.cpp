// The pages' access to the key-value stores: the same in-memory instances the native side
// uses (KvStore::open), so a change made by a page is seen at once by every reader, and every
// window hears of it through the "store://change" event.

#include <mutex>
#include <set>
#include <utility>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/base/database_files.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A page names a store by file name ("store.bin") or by its full path; either way it must be
// a file directly inside the base folder, so pages cannot open arbitrary files as stores, and
// none of the database's files.
std::expected<fs::path, std::string> store_path(const std::string& requested) {
  base::Result<fs::path> base_dir = get_base_dir();
  if (!base_dir) return std::unexpected(base_dir.error().message);
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(*base_dir, ec);
  const fs::path asked(requested);
  const fs::path path = fs::weakly_canonical(asked.is_absolute() ? asked : folder / asked, ec);
  if (ec || path.parent_path() != folder || !path.has_filename()) {
    return std::unexpected("store path outside the data folder: " + requested);
  }
  // The database lies in the same folder, held open by the engine of this process.
  if (base::is_database_file_name(path)) return std::unexpected("store path is a file of the database: " + requested);
  return path;
}

}  // namespace

void add_store_commands(CommandDispatcher& dispatcher, Shell& shell) {
  Shell* s = &shell;
  // Each store gets one change listener, however many pages open it.
  auto watched = std::make_shared<std::pair<std::mutex, std::set<fs::path>>>();
  auto open = [s, watched](const CommandContext& ctx) -> std::expected<std::shared_ptr<KvStore>, std::string> {
    auto requested = ctx.arg<std::string>("path");
    if (!requested) return std::unexpected(requested.error());
    auto path = store_path(*requested);
    if (!path) return std::unexpected(path.error());
    std::shared_ptr<KvStore> store = KvStore::open(*path);
    std::lock_guard lock(watched->first);
    if (watched->second.insert(store->path()).second) {
      store->on_change([s, name = store->path().string()](const std::string& key, const Json& value) {
        Json payload = Json::object();
        payload["path"] = name;
        payload["key"] = key;
        payload["value"] = value;
        s->emit("store://change", base::dump_json(payload));
      });
    }
    return store;
  };
  dispatcher.add(task_command("store_get", [open](const CommandContext& ctx) -> CommandResult {
    auto store = open(ctx);
    if (!store) return std::unexpected(store.error());
    auto key = ctx.arg<std::string>("key");
    if (!key) return std::unexpected(key.error());
    return (*store)->get(*key).value_or(Json());
  }));
  dispatcher.add(task_command("store_keys", [open](const CommandContext& ctx) -> CommandResult {
    auto store = open(ctx);
    if (!store) return std::unexpected(store.error());
    return Json((*store)->keys());
  }));
  dispatcher.add(task_command("store_set", [open](const CommandContext& ctx) -> CommandResult {
    auto store = open(ctx);
    if (!store) return std::unexpected(store.error());
    auto key = ctx.arg<std::string>("key");
    if (!key) return std::unexpected(key.error());
    auto value = ctx.arg<Json>("value");
    if (!value) return std::unexpected(value.error());
    (*store)->set(*key, *value);
    return Json();
  }));
  dispatcher.add(task_command("store_delete", [open](const CommandContext& ctx) -> CommandResult {
    auto store = open(ctx);
    if (!store) return std::unexpected(store.error());
    auto key = ctx.arg<std::string>("key");
    if (!key) return std::unexpected(key.error());
    (*store)->remove(*key);
    return Json();
  }));
  // Writing and syncing the file can take a long while on a busy disk: off the runtime's threads,
  // which answer every other page's commands meanwhile.
  dispatcher.add(blocking_command("store_save", [open](const CommandContext& ctx) -> CommandResult {
    auto store = open(ctx);
    if (!store) return std::unexpected(store.error());
    if (auto saved = (*store)->save(); !saved) return std::unexpected(saved.error().message);
    return Json();
  }));
}

}  // namespace glimmerbox::app
