#include "glimmerbox/app/sync_commands.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/store_sections.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kSyncCommandsLogTarget = "brindlewood::sync";
constexpr std::string_view kSyncConfigKey = "sync_config";
// The account's sync client is not part of this build.
constexpr std::string_view kNoClient = "cloud sync client is not available in this build";

auto sync_commands_log() { return base::logger(kSyncCommandsLogTarget); }

std::string engine_url_from_settings() {
  return "http://localhost:" + std::to_string(get_settings_or_default().recording.port);
}

// A POST to the engine on this machine. Bounded although the engine is local: a hung engine
// must not hold the command for ever.
base::Result<base::HttpResponse> post_engine(const std::string& url, std::string json_body,
                                            std::chrono::milliseconds timeout) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = url;
  if (!json_body.empty()) request.body = base::JsonBody{std::move(json_body)};
  request.connect_timeout = 5s;
  request.timeout = timeout;
  return base::HttpClient().send(request);
}

struct Shared {
  std::shared_ptr<SyncState> state;
  std::shared_ptr<CredentialStore> credentials;
  std::function<std::string()> engine_url;
};

Json status_info(const SyncState& state) {
  Json out = Json::object();
  out["enabled"] = state.enabled();
  out["isSyncing"] = state.is_syncing();
  const auto last_sync = state.last_sync();
  out["lastSync"] = last_sync ? Json(*last_sync) : Json();
  const auto last_error = state.last_error();
  out["lastError"] = last_error ? Json(*last_error) : Json();
  // Figures of the account come from the sync service through the account's session, which
  // this build never has.
  out["storageUsed"] = Json();
  out["deviceCount"] = Json();
  out["machineId"] = state.machine_id();
  return out;
}

}  // namespace

bool SyncState::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}
void SyncState::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
}
bool SyncState::is_syncing() const {
  std::lock_guard lock(mutex_);
  return is_syncing_;
}
std::optional<std::string> SyncState::last_sync() const {
  std::lock_guard lock(mutex_);
  return last_sync_;
}
std::optional<std::string> SyncState::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

std::string get_or_create_machine_id(const fs::path& data_dir) {
  const fs::path file = data_dir / "machine_id";
  {
    std::ifstream in(file);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      std::string id(base::trim(text.str()));
      if (!id.empty()) return id;
    }
  }
  std::string id = base::random_uuid_v4();
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (auto written = base::replace_file(file, id, 0600); !written) {
    sync_commands_log()->warn("could not write the machine id: {}", written.error().message);
  }
  return id;
}

void add_sync_commands(CommandDispatcher& dispatcher, SyncServices services) {
  auto s = std::make_shared<Shared>(Shared{std::move(services.state), std::move(services.credentials),
                                           std::move(services.engine_url)});
  if (!s->engine_url) s->engine_url = engine_url_from_settings;

  dispatcher.add(task_command("get_sync_status", [s](const CommandContext&) -> CommandResult {
    return status_info(*s->state);
  }));

  dispatcher.add(task_command("set_sync_enabled", [s](const CommandContext& ctx) -> CommandResult {
    auto enabled = ctx.arg<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    s->state->set_enabled(*enabled);
    return Json();
  }));

  dispatcher.add(task_command("trigger_sync", [s](const CommandContext&) -> CommandResult {
    if (!s->state->enabled()) return std::unexpected(std::string("sync is not enabled"));
    if (s->state->is_syncing()) return std::unexpected(std::string("sync already in progress"));
    return std::unexpected(std::string("sync not initialized - enter password first"));
  }));

  // Without an account session there is no device list and nothing remote to remove or delete.
  dispatcher.add(task_command("get_sync_devices", [](const CommandContext&) -> CommandResult { return Json::array(); }));
  dispatcher.add(task_command("remove_sync_device", [](const CommandContext& ctx) -> CommandResult {
    auto id = ctx.arg<std::string>("deviceId");
    if (!id) return std::unexpected(id.error());
    return Json();
  }));
  dispatcher.add(task_command("delete_cloud_data", [](const CommandContext&) -> CommandResult { return Json(); }));

  dispatcher.add(blocking_command("get_sync_config", [](const CommandContext&) -> CommandResult {
    base::Result<std::shared_ptr<KvStore>> store = get_store();
    if (!store) return std::unexpected(store.error().message);
    CloudSyncConfig config;
    if (const std::optional<Json> stored = (*store)->get(kSyncConfigKey)) {
      if (auto read = base::read_json<CloudSyncConfig>(*stored)) config = *read;  // else: the defaults, whole
    }
    return base::write_json(config);
  }));

  dispatcher.add(blocking_command("update_sync_config", [s](const CommandContext& ctx) -> CommandResult {
    auto config = ctx.arg<CloudSyncConfig>("config");
    if (!config) return std::unexpected(config.error());
    s->state->set_enabled(config->enabled);
    base::Result<std::shared_ptr<KvStore>> store = get_store();
    if (!store) return std::unexpected(store.error().message);
    (*store)->set(std::string(kSyncConfigKey), base::write_json(*config));
    if (auto saved = (*store)->save(); !saved) return std::unexpected(saved.error().message);
    return Json();
  }));

  dispatcher.add(blocking_command("init_sync", [s](const CommandContext& ctx) -> CommandResult {
    auto password = ctx.arg<std::string>("password");
    if (!password) return std::unexpected(password.error());
    base::Result<std::shared_ptr<KvStore>> store = get_store();
    if (!store) return std::unexpected("failed to read settings: " + store.error().message);
    if ((*store)->is_empty()) return std::unexpected(std::string("settings not found"));
    SettingsRead settings = read_settings(**store);
    if (!settings) return std::unexpected("failed to read settings: " + settings.error());
    if (!*settings || !(*settings)->user.token) return std::unexpected(std::string("not logged in - please log in first"));
    // Nothing was changed: the state, the store, the credential entry and the engine are as
    // they were.
    return std::unexpected("failed to create sync manager: " + std::string(kNoClient));
  }));

  dispatcher.add(blocking_command("lock_sync", [s](const CommandContext&) -> CommandResult {
    s->state->set_enabled(false);
    // Failures of the store and of the credential entry are not the page's concern here: the
    // switch is off for this run either way.
    if (s->credentials) {
      (void)save_cloud_sync(false, "", *s->credentials);
    } else if (auto store = get_store()) {
      (*store)->set("cloud_sync", base::write_json(CloudSyncSettingsStore{}));
      (void)(*store)->save();
    }
    base::Result<base::HttpResponse> answer = post_engine(s->engine_url() + "/sync/lock", "", 10s);
    if (!answer || answer->status < 200 || answer->status > 299) {
      sync_commands_log()->warn("could not lock server sync (may not be running)");
    } else {
      sync_commands_log()->info("server sync service locked");
    }
    return Json();
  }));

  dispatcher.add(blocking_command("delete_device_local_data", [s](const CommandContext& ctx) -> CommandResult {
    auto machine_id = ctx.arg<std::string>("machineId");
    if (!machine_id) return std::unexpected(machine_id.error());
    if (*machine_id == s->state->machine_id()) {
      return std::unexpected(std::string("cannot delete your own device's local data"));
    }
    // Deleting a device's rows can take long on a large database; the limit only keeps a hung
    // engine from holding the command for ever.
    base::Result<base::HttpResponse> answer =
        post_engine(s->engine_url() + "/data/delete-device", base::dump_json(Json{{"machine_id", *machine_id}}), 10min);
    if (!answer) return std::unexpected("failed to call delete-device: " + answer.error().message);
    if (answer->status < 200 || answer->status > 299) return std::unexpected("delete-device failed: " + answer->body);
    return Json(answer->body);
  }));
}

}  // namespace glimmerbox::app

namespace glimmerbox::base {

nlohmann::ordered_json JsonCodec<app::CloudSyncConfig>::write(const app::CloudSyncConfig& value) {
  return JsonRecordCodec<app::CloudSyncConfig>::write(value);
}

Result<app::CloudSyncConfig> JsonCodec<app::CloudSyncConfig>::read(const nlohmann::ordered_json& json,
                                                                  detail::JsonReadContext& context) {
  if (!json.is_array()) return JsonRecordCodec<app::CloudSyncConfig>::read(json, context);
  // The sequence form: the six values in field order.
  const std::vector<std::string_view> names = json_field_names<app::CloudSyncConfig>();
  if (json.size() != names.size()) {
    return fail(ErrorCode::kInvalidInput, "invalid length " + std::to_string(json.size()) +
                                              ", expected struct CloudSyncConfig with 6 elements");
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < names.size(); ++i) object[std::string(names[i])] = json[i];
  return JsonRecordCodec<app::CloudSyncConfig>::read(object, context);
}

}  // namespace glimmerbox::base
