#include "glimmerbox/app/sync_commands.h"

#include <tuple>
#include <utility>

#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/store_sections.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using core::sync::SyncManager;

constexpr std::string_view kSyncCommandsLogTarget = "brindlewood::sync";
constexpr std::string_view kSyncConfigKey = "sync_config";
// The engine runs the Argon2id derivation and contacts the service before it answers /sync/init.
constexpr auto kEngineInitTimeout = 120s;
constexpr auto kEngineCallTimeout = 30s;

auto sync_commands_log() { return base::logger(kSyncCommandsLogTarget); }

std::string engine_url_from_settings() {
  return "http://localhost:" + std::to_string(get_settings_or_default().recording.port);
}

// A POST to the engine on this machine, sent once. Bounded although the engine is local: a hung
// engine must not hold a command or a start-up task for ever.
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

base::Task<base::Result<base::HttpResponse>> post_engine_async(std::string url, std::string json_body,
                                                              std::chrono::milliseconds timeout) {
  auto posting = base::spawn_blocking(
      [url = std::move(url), body = std::move(json_body), timeout]() mutable { return post_engine(url, std::move(body), timeout); });
  co_return co_await std::move(posting);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

std::string status_text(int status) { return std::to_string(status) + " " + std::string(base::http_reason_phrase(status)); }

struct Shared {
  std::shared_ptr<SyncState> state;
  std::shared_ptr<CredentialStore> credentials;
  std::function<std::string()> engine_url;
};

// Posts the engine's /sync/init and logs its outcome under `label`; nothing is returned: the
// callers go on whatever the engine answered.
base::Task<void> start_server_sync(std::string engine_url, std::string token, std::string password,
                                   std::string machine_id, std::string label) {
  Json body = {{"machine_id", std::move(machine_id)},
               {"password", std::move(password)},
               {"sync_interval_secs", 300},
               {"token", std::move(token)}};
  std::string text = base::dump_json(body);
  core::sync::wipe_text(body["password"].get_ref<std::string&>());
  auto posting = post_engine_async(engine_url + "/sync/init", std::move(text), kEngineInitTimeout);
  base::Result<base::HttpResponse> answer = co_await std::move(posting);
  if (!answer) {
    sync_commands_log()->warn("{}: server not reachable: {}", label, answer.error().message);
  } else if (is_2xx(answer->status)) {
    sync_commands_log()->info("{}: server sync service initialized", label);
  } else if (answer->status == 409) {
    sync_commands_log()->info("{}: server sync already running", label);
  } else {
    sync_commands_log()->warn("{}: server init failed ({}): {}", label, status_text(answer->status), answer->body);
  }
}

// The manager present in the slot; the caller holds the guard for as long as it uses it.
struct HeldManager {
  base::RwLock::ReadGuard guard;
  std::shared_ptr<SyncManager> manager;
};

base::Task<HeldManager> hold_manager(SyncState& state) {
  auto reading = state.manager_lock.read();
  base::RwLock::ReadGuard guard = co_await std::move(reading);
  std::shared_ptr<SyncManager> manager = state.manager;
  co_return HeldManager{std::move(guard), std::move(manager)};
}

base::Task<void> store_manager(SyncState& state, std::shared_ptr<SyncManager> manager) {
  auto writing = state.manager_lock.write();
  base::RwLock::WriteGuard guard = co_await std::move(writing);
  state.manager = std::move(manager);  // the previous one goes when its last holder lets go
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

base::Task<CommandResult> get_sync_status(std::shared_ptr<Shared> s) {
  SyncState& state = *s->state;
  Json out = Json::object();
  out["enabled"] = state.enabled();
  out["isSyncing"] = state.is_syncing();
  out["lastSync"] = optional_json(state.last_sync());
  out["lastError"] = optional_json(state.last_error());
  Json storage_used;
  Json device_count;
  {
    auto holding = hold_manager(state);
    HeldManager held = co_await std::move(holding);
    if (held.manager) {
      auto asking = held.manager->client().get_status();
      core::sync::SyncResult<core::sync::StatusResponse> status = co_await std::move(asking);
      if (status) {
        storage_used = status->quota->storage_used;
        device_count = status->quota->device_count;
      } else {
        sync_commands_log()->debug("failed to get sync status from API: {}", status.error().display());
      }
    }
  }
  out["storageUsed"] = std::move(storage_used);
  out["deviceCount"] = std::move(device_count);
  out["machineId"] = state.machine_id();
  co_return out;
}

base::Task<CommandResult> get_sync_devices(std::shared_ptr<Shared> s) {
  auto holding = hold_manager(*s->state);
  HeldManager held = co_await std::move(holding);
  if (!held.manager) co_return Json::array();
  auto listing = held.manager->client().list_devices();
  core::sync::SyncResult<std::vector<core::sync::SyncDevice>> devices = co_await std::move(listing);
  if (!devices) co_return std::unexpected("failed to get devices: " + devices.error().display());
  Json out = Json::array();
  for (const core::sync::SyncDevice& device : *devices) {
    out.push_back(Json{{"id", device.id},
                       {"deviceId", device.device_id},
                       {"deviceName", optional_json(device.device_name)},
                       {"deviceOs", device.device_os},
                       {"lastSyncAt", optional_json(device.last_sync_at)},
                       {"createdAt", device.created_at},
                       {"isCurrent", device.device_id == s->state->machine_id()}});
  }
  co_return out;
}

base::Task<CommandResult> remove_sync_device(std::shared_ptr<Shared> s, std::string device_id) {
  auto holding = hold_manager(*s->state);
  HeldManager held = co_await std::move(holding);
  if (!held.manager) co_return Json();
  auto removing = held.manager->client().remove_device(std::move(device_id));
  core::sync::SyncResult<void> removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected("failed to remove device: " + removed.error().display());
  co_return Json();
}

base::Task<CommandResult> delete_cloud_data(std::shared_ptr<Shared> s) {
  auto holding = hold_manager(*s->state);
  HeldManager held = co_await std::move(holding);
  if (!held.manager) co_return Json();
  auto deleting = held.manager->client().delete_all_data();
  core::sync::SyncResult<void> deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected("failed to delete cloud data: " + deleted.error().display());
  co_return Json();
}

base::Task<CommandResult> set_sync_enabled(std::shared_ptr<Shared> s, bool enabled) {
  s->state->set_enabled(enabled);
  if (!enabled) {
    auto holding = hold_manager(*s->state);
    HeldManager held = co_await std::move(holding);
    if (held.manager) {
      auto locking = held.manager->lock();
      co_await std::move(locking);
    }
  }
  co_return Json();
}

// The manual sync's request to the engine; its outcome goes to the state for the status.
base::Task<void> run_sync_trigger(std::shared_ptr<Shared> s) {
  auto posting = post_engine_async(s->engine_url() + "/sync/trigger", "", kEngineCallTimeout);
  base::Result<base::HttpResponse> answer = co_await std::move(posting);
  if (!answer) {
    s->state->set_last_error("failed to trigger sync: " + answer.error().message);
  } else if (is_2xx(answer->status)) {
    s->state->set_last_sync(base::format_rfc3339(base::now_utc()));
    s->state->set_last_error(std::nullopt);
  } else {
    s->state->set_last_error(answer->body);
  }
  s->state->set_syncing(false);
}

base::Task<CommandResult> trigger_sync(std::shared_ptr<Shared> s) {
  if (!s->state->enabled()) co_return std::unexpected(std::string("sync is not enabled"));
  if (s->state->is_syncing()) co_return std::unexpected(std::string("sync already in progress"));
  auto holding = hold_manager(*s->state);
  HeldManager held = co_await std::move(holding);
  if (!held.manager) co_return std::unexpected(std::string("sync not initialized - enter password first"));
  // Marked before the task starts, so a second press while it runs is refused.
  s->state->set_syncing(true);
  base::Runtime* runtime = base::Runtime::current();
  if (runtime == nullptr) {
    s->state->set_syncing(false);
    co_return std::unexpected(std::string("failed to trigger sync: no runtime"));
  }
  runtime->spawn(run_sync_trigger(s), "sync trigger");
  co_return Json();
}

// Settings and token as init_sync and the auto-start read them.
struct SignedIn {
  std::optional<std::string> token;  // none: signed out
};

base::Task<CommandResult> init_sync(std::shared_ptr<Shared> s, std::string password) {
  auto reading = base::spawn_blocking([]() -> std::expected<SignedIn, std::string> {
    base::Result<std::shared_ptr<KvStore>> store = get_store();
    if (!store) return std::unexpected("failed to read settings: " + store.error().message);
    if ((*store)->is_empty()) return std::unexpected(std::string("settings not found"));
    SettingsRead settings = read_settings(**store);
    if (!settings) return std::unexpected("failed to read settings: " + settings.error());
    if (!*settings) return std::unexpected(std::string("settings not found"));
    return SignedIn{(*settings)->user.token};
  });
  std::expected<SignedIn, std::string> signed_in = co_await std::move(reading);
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
  // An empty token passes: the service refuses it if it must.
  if (!signed_in->token) co_return std::unexpected(std::string("not logged in - please log in first"));
  const std::string token = *signed_in->token;

  core::sync::SyncResult<std::shared_ptr<SyncManager>> manager =
      SyncManager::create(build_sync_client_config(token, s->state->machine_id()));
  if (!manager) co_return std::unexpected("failed to create sync manager: " + manager.error().display());
  auto initializing = (*manager)->initialize(password);
  core::sync::SyncResult<bool> is_new_user = co_await std::move(initializing);
  if (!is_new_user) co_return std::unexpected("failed to initialize sync: " + is_new_user.error().display());

  auto storing = store_manager(*s->state, *manager);
  co_await std::move(storing);
  s->state->set_enabled(true);
  sync_commands_log()->info("sync initialized for {} user", *is_new_user ? "new" : "existing");

  // The password goes to the credential store only; store.bin records the switch.
  auto persisting = base::spawn_blocking([s, password]() -> std::expected<void, std::string> {
    if (!s->credentials) return std::unexpected(std::string("no credential store in this build"));
    return save_cloud_sync(true, password, *s->credentials);
  });
  std::expected<void, std::string> persisted = co_await std::move(persisting);
  if (!persisted) sync_commands_log()->warn("failed to save cloud sync settings: {}", persisted.error());

  auto starting = start_server_sync(s->engine_url(), token, password, s->state->machine_id(), "sync init");
  co_await std::move(starting);
  core::sync::wipe_text(password);
  // Sync runs for this session either way; without the credential store it will not resume
  // after a restart, which the user must know now rather than find out then.
  if (!persisted) {
    co_return std::unexpected("sync is set up until the application quits, but the password could not be saved: " +
                              persisted.error());
  }
  co_return Json(*is_new_user);
}

base::Task<CommandResult> lock_sync(std::shared_ptr<Shared> s) {
  auto holding = hold_manager(*s->state);
  HeldManager held = co_await std::move(holding);
  if (held.manager) {
    auto locking = held.manager->lock();
    co_await std::move(locking);
  }
  s->state->set_enabled(false);
  auto forgetting = base::spawn_blocking([s] {
    // Failures of the store and of the credential entry are not the page's concern here: the
    // switch is off for this run either way.
    if (s->credentials) {
      (void)save_cloud_sync(false, "", *s->credentials);
    } else if (auto store = get_store()) {
      (*store)->set("cloud_sync", base::write_json(CloudSyncSettingsStore{}));
      (void)(*store)->save();
    }
  });
  co_await std::move(forgetting);
  auto posting = post_engine_async(s->engine_url() + "/sync/lock", "", kEngineCallTimeout);
  base::Result<base::HttpResponse> answer = co_await std::move(posting);
  if (!answer || !is_2xx(answer->status)) {
    sync_commands_log()->warn("could not lock server sync (may not be running)");
  } else {
    sync_commands_log()->info("server sync service locked");
  }
  co_return Json();
}

// The signed-in user's token for a start-up task named `what`, or the info (skip) or warning
// line that ends the task instead. Blocking (reads store.bin).
std::tuple<std::optional<std::string>, std::string, std::string> startup_token(std::string_view what) {
  const std::string name(what);
  SettingsRead settings = get_settings();
  if (!settings || !*settings) return {std::nullopt, "", name + ": no settings found, skipping auto-start"};
  const std::optional<std::string>& token = (*settings)->user.token;
  if (!token || token->empty()) return {std::nullopt, name + ": no auth token, skipping auto-start", ""};
  return {*token, "", ""};
}

template <class Arg, class Fn>
Command async_with_arg(std::string name, std::string key, std::shared_ptr<Shared> s, Fn fn) {
  return Command{.name = std::move(name),
                 .sync = {},
                 .async = [s = std::move(s), key = std::move(key), fn](CommandContext ctx) -> base::Task<CommandResult> {
                   std::expected<Arg, std::string> arg = ctx.arg<Arg>(key);
                   if (!arg) return [](std::string e) -> base::Task<CommandResult> { co_return std::unexpected(std::move(e)); }(
                       std::move(arg.error()));
                   return fn(s, std::move(*arg));
                 }};
}

Command async_plain(std::string name, std::shared_ptr<Shared> s, base::Task<CommandResult> (*fn)(std::shared_ptr<Shared>)) {
  return Command{.name = std::move(name), .sync = {}, .async = [s = std::move(s), fn](CommandContext) { return fn(s); }};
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
void SyncState::set_syncing(bool on) {
  std::lock_guard lock(mutex_);
  is_syncing_ = on;
}
std::optional<std::string> SyncState::last_sync() const {
  std::lock_guard lock(mutex_);
  return last_sync_;
}
void SyncState::set_last_sync(std::optional<std::string> when) {
  std::lock_guard lock(mutex_);
  last_sync_ = std::move(when);
}
std::optional<std::string> SyncState::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}
void SyncState::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  last_error_ = std::move(text);
}

std::string get_or_create_machine_id(const fs::path& data_dir) { return core::sync::get_or_create_machine_id(data_dir); }

core::sync::SyncClientConfig build_sync_client_config(std::string token, std::string machine_id) {
  return core::sync::SyncClientConfig::make(std::move(token), std::move(machine_id), core::sync::device_host_name(),
                                            "linux");
}

void add_sync_commands(CommandDispatcher& dispatcher, SyncServices services) {
  auto s = std::make_shared<Shared>(Shared{std::move(services.state), std::move(services.credentials),
                                           std::move(services.engine_url)});
  if (!s->engine_url) s->engine_url = engine_url_from_settings;

  dispatcher.add(async_plain("get_sync_status", s, &get_sync_status));
  dispatcher.add(async_with_arg<bool>("set_sync_enabled", "enabled", s, &set_sync_enabled));
  dispatcher.add(async_plain("trigger_sync", s, &trigger_sync));
  dispatcher.add(async_plain("get_sync_devices", s, &get_sync_devices));
  dispatcher.add(async_with_arg<std::string>("remove_sync_device", "deviceId", s, &remove_sync_device));
  dispatcher.add(async_plain("delete_cloud_data", s, &delete_cloud_data));
  dispatcher.add(async_with_arg<std::string>("init_sync", "password", s, &init_sync));
  dispatcher.add(async_plain("lock_sync", s, &lock_sync));

  // The settings tab retries set-up with the kept password and shows it, on request, for
  // typing on another machine; the password stays in the credential store.
  dispatcher.add(blocking_command("get_sync_password", [s](const CommandContext&) -> CommandResult {
    std::expected<std::optional<std::string>, std::string> password = sync_password(s->credentials.get());
    if (!password) return std::unexpected(password.error());
    return *password ? Json(std::move(**password)) : Json();
  }));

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
    if (!is_2xx(answer->status)) return std::unexpected("delete-device failed: " + answer->body);
    return Json(answer->body);
  }));
}

base::Task<void> cloud_sync_auto_start(SyncServices services) {
  auto s = std::make_shared<Shared>(Shared{std::move(services.state), std::move(services.credentials),
                                           std::move(services.engine_url)});
  if (!s->engine_url) s->engine_url = engine_url_from_settings;
  struct Stored {
    std::optional<std::string> password;
    std::optional<std::string> token;
    std::string skip;  // the info line that ends the task
    std::string warning;
  };
  auto reading = base::spawn_blocking([s]() -> Stored {
    Stored out;
    auto store = get_store();
    std::expected<std::optional<CloudSyncSettingsStore>, std::string> section = std::optional<CloudSyncSettingsStore>();
    if (store && !(*store)->is_empty()) section = read_cloud_sync();
    if (!section || !*section || !(*section)->enabled) {
      out.skip = "cloud sync: not enabled, skipping auto-start";
      return out;
    }
    std::expected<std::optional<std::string>, std::string> password = sync_password(s->credentials.get());
    if (!password) {
      out.warning = "cloud sync: " + password.error();
      return out;
    }
    if (!*password || (*password)->empty()) {
      out.skip = "cloud sync: not enabled, skipping auto-start";
      return out;
    }
    std::tie(out.token, out.skip, out.warning) = startup_token("cloud sync");
    if (out.token) out.password = std::move(**password);
    return out;
  });
  Stored stored = co_await std::move(reading);
  if (!stored.warning.empty()) {
    sync_commands_log()->warn("{}", stored.warning);
    co_return;
  }
  if (!stored.skip.empty()) {
    sync_commands_log()->info("{}", stored.skip);
    co_return;
  }
  core::sync::SyncResult<std::shared_ptr<SyncManager>> manager =
      SyncManager::create(build_sync_client_config(*stored.token, s->state->machine_id()));
  if (!manager) {
    sync_commands_log()->warn("cloud sync auto-start: failed to create manager: {}", manager.error().display());
    co_return;
  }
  auto initializing = (*manager)->initialize(*stored.password);
  core::sync::SyncResult<bool> is_new_user = co_await std::move(initializing);
  if (!is_new_user) {
    sync_commands_log()->warn("cloud sync auto-start: failed to initialize: {}", is_new_user.error().display());
    co_return;
  }
  sync_commands_log()->info("cloud sync auto-started for {} user", *is_new_user ? "new" : "existing");
  auto storing = store_manager(*s->state, *manager);
  co_await std::move(storing);
  s->state->set_enabled(true);
  auto starting = start_server_sync(s->engine_url(), *stored.token, *stored.password, s->state->machine_id(),
                                    "cloud sync auto-start");
  co_await std::move(starting);
  core::sync::wipe_text(*stored.password);
}

base::Task<void> auto_start_cloud_archive(std::function<std::string()> engine_url,
                                         std::shared_ptr<CredentialStore> credentials) {
  if (!engine_url) engine_url = engine_url_from_settings;
  struct Plan {
    std::optional<std::uint32_t> retention;  // none: the archive stays off, silently
    std::optional<std::string> token;
    std::optional<std::string> password;  // the sync password, when one is kept
    std::string skip;
    std::string warning;
  };
  auto reading = base::spawn_blocking([credentials]() -> Plan {
    Plan out;
    std::optional<CloudArchiveSettingsStore> section;
    if (auto store = get_store(); store && !(*store)->is_empty()) {
      const std::optional<Json> value = (*store)->get("cloud_archive");
      if (value && value->is_object() && value->contains("enabled")) {
        if (auto read = base::read_json<CloudArchiveSettingsStore>(*value)) section = *read;
      }
    }
    if (section && section->enabled) {
      out.retention = section->retention_days;
    } else {
      // Older settings files keep the switch in the settings record.
      SettingsRead settings = get_settings();
      if (!settings || !*settings) return out;
      const Json& extra = (*settings)->extra;
      const auto enabled = extra.find("cloudArchiveEnabled");
      if (enabled == extra.end() || !enabled->is_boolean() || !enabled->get<bool>()) return out;
      std::uint32_t retention = 7;
      const auto days = extra.find("cloudArchiveRetentionDays");
      // Only a non-negative integer counts, taken by its low 32 bits.
      if (days != extra.end() && days->is_number_unsigned()) {
        retention = static_cast<std::uint32_t>(days->get<std::uint64_t>());
      } else if (days != extra.end() && days->is_number_integer() && days->get<std::int64_t>() >= 0) {
        retention = static_cast<std::uint32_t>(days->get<std::int64_t>());
      }
      out.retention = retention;
      if (auto store = get_store()) {
        (*store)->set("cloud_archive", base::write_json(CloudArchiveSettingsStore{true, retention}));
        (void)(*store)->save();
      }
    }
    std::tie(out.token, out.skip, out.warning) = startup_token("cloud archive");
    // The archive seals with the account's keys: engine sync's, when it runs by the time the
    // request arrives, else its own, unlocked with this password. Without one, and without
    // engine sync, the engine refuses the init and says why.
    if (out.token) {
      if (auto password = sync_password(credentials.get()); password && *password && !(*password)->empty()) {
        out.password = std::move(**password);
      }
    }
    return out;
  });
  Plan plan = co_await std::move(reading);
  if (!plan.retention) co_return;
  if (!plan.warning.empty()) {
    sync_commands_log()->warn("{}", plan.warning);
    co_return;
  }
  if (!plan.skip.empty()) {
    sync_commands_log()->info("{}", plan.skip);
    co_return;
  }
  const std::string base_url = engine_url();
  Json init{{"retention_days", *plan.retention}, {"token", *plan.token}};
  if (plan.password) {
    init["password"] = *plan.password;
    core::sync::wipe_text(*plan.password);
  }
  std::string init_body = base::dump_json(init);
  if (plan.password) core::sync::wipe_text(init["password"].get_ref<std::string&>());
  auto posting = post_engine_async(base_url + "/archive/init", std::move(init_body), kEngineInitTimeout);
  base::Result<base::HttpResponse> answer = co_await std::move(posting);
  if (!answer) {
    sync_commands_log()->warn("cloud archive auto-start: server not reachable: {}", answer.error().message);
    co_return;
  }
  if (is_2xx(answer->status)) {
    sync_commands_log()->info("cloud archive auto-started (retention={}d)", *plan.retention);
    co_return;
  }
  if (answer->status != 409) {
    sync_commands_log()->warn("cloud archive auto-start: init failed ({}): {}", status_text(answer->status), answer->body);
    co_return;
  }
  sync_commands_log()->info("cloud archive: already initialized, re-enabling");
  auto enabling = post_engine_async(base_url + "/archive/configure", R"({"enabled":true})", kEngineCallTimeout);
  base::Result<base::HttpResponse> enabled = co_await std::move(enabling);
  if (!enabled) sync_commands_log()->warn("cloud archive: failed to re-enable: {}", enabled.error().message);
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
