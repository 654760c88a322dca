#include "glimmerbox/engine/sync/sync_routes.h"

#include <algorithm>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/data_dir.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/engine/sync/engine_sync_state.h"
#include "glimmerbox/engine/sync/pipe_sync.h"
#include "glimmerbox/engine/sync/sync_loops.h"
#include "glimmerbox/engine/sync/sync_provider.h"

namespace glimmerbox::engine::sync {

namespace {

using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;

struct SyncInitRequest {
  std::string token;
  std::string password;
  std::optional<std::string> machine_id;
  std::optional<std::uint64_t> sync_interval_secs;
  static constexpr std::string_view body_name = "SyncInitRequest";
  static constexpr auto body_fields = std::make_tuple(
      api::body_field("token", &SyncInitRequest::token), api::body_field("password", &SyncInitRequest::password),
      api::body_field("machine_id", &SyncInitRequest::machine_id),
      api::body_field("sync_interval_secs", &SyncInitRequest::sync_interval_secs));
};

struct SyncDownloadRequest {
  std::uint32_t hours = 24;
  static constexpr std::string_view body_name = "SyncDownloadRequest";
  static constexpr auto body_fields =
      std::make_tuple(api::body_field("hours", &SyncDownloadRequest::hours, api::kBodyDefault));
};

// A window longer than a century would fall before the earliest time the clock can write.
constexpr std::uint32_t kMaxDownloadHours = 24 * 366 * 100;

// What the engine uploads, in this order. Accessibility frames go before the OCR pass so that
// they travel with their text (an OCR chunk carries frames without it), and input events are
// uploaded too, so that every kind the other devices import arrives there.
const std::vector<core::sync::BlobType> kUploadedBlobTypes = {
    core::sync::BlobType::kAccessibility, core::sync::BlobType::kOcr, core::sync::BlobType::kTranscripts,
    core::sync::BlobType::kInput};

std::shared_ptr<spdlog::logger> sync_routes_log() { return base::logger("glimmerbox_engine::sync_api"); }

// Error and acknowledgement objects write their keys in sorted order.
HttpResponse error_answer(unsigned status, std::string message) {
  return HttpResponse::json(status, nlohmann::json{{"error", std::move(message)}}.dump());
}

HttpResponse message_answer(std::string message) {
  return HttpResponse::json(200, nlohmann::json{{"message", std::move(message)}, {"success", true}}.dump());
}

HttpResponse ordered_answer(nlohmann::ordered_json body) { return HttpResponse::json(200, base::dump_json(body)); }

template <class Request>
std::expected<Request, HttpResponse> decode_body(const HttpRequest& request) {
  auto decoded = api::decode_json_body<Request>(request.headers.get("content-type"), request.body);
  if (!decoded) return std::unexpected(HttpResponse::text(decoded.error().status, std::move(decoded.error().body)));
  return std::move(*decoded);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

base::Task<HttpResponse> sync_init_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto decoded = decode_body<SyncInitRequest>(request);
  if (!decoded) co_return std::move(decoded.error());
  SyncInitRequest body = std::move(*decoded);
  core::sync::wipe_text(request.body);  // the password is not left in the request
  // Sync reads and imports rows: without a database (a vault locked at the start) it has
  // nothing to work on, and the account is not asked.
  if (!state->db) co_return error_answer(500, "database is not available");
  EngineSyncSlot& slot = *state->sync_state;
  base::Runtime* runtime = base::Runtime::current();
  if (runtime == nullptr) co_return error_answer(500, "failed to initialize sync: no runtime");

  auto guarding = slot.init_guard.acquire();
  base::Semaphore::Permit guard = co_await std::move(guarding);
  {
    auto reading = slot.lock.read();
    base::RwLock::ReadGuard held = co_await std::move(reading);
    if (slot.state) co_return error_answer(409, "sync already initialized");
  }
  const std::string machine_id =
      body.machine_id ? *body.machine_id : core::sync::get_or_create_machine_id(state->data_dir);
  core::sync::SyncClientConfig config =
      core::sync::SyncClientConfig::make(body.token, machine_id, core::sync::device_host_name(), "linux");
  core::sync::SyncResult<std::shared_ptr<core::sync::SyncManager>> manager =
      core::sync::SyncManager::create(std::move(config));
  if (!manager) {
    const std::string text = "failed to create sync manager: " + manager.error().display();
    sync_routes_log()->error("{}", text);
    co_return error_answer(500, text);
  }
  auto initializing = (*manager)->initialize(std::move(body.password));
  core::sync::SyncResult<bool> is_new_user = co_await std::move(initializing);
  if (!is_new_user) {
    const std::string text = "failed to initialize sync: " + is_new_user.error().display();
    sync_routes_log()->error("{}", text);
    co_return error_answer(500, text);
  }

  auto provider = std::make_shared<EngineSyncProvider>(machine_id, state->db);
  core::sync::SyncServiceConfig service_config;
  service_config.blob_types = kUploadedBlobTypes;
  service_config.sync_interval_secs = std::max<std::uint64_t>(body.sync_interval_secs.value_or(300), 1);
  service_config.batch_limit = 10;
  service_config.enabled = true;
  service_config.sync_on_start = true;
  auto opening = base::spawn_blocking(
      [dir = state->data_dir] { return core::sync::UploadLedger::open(dir / kSyncUploadLedgerFile); });
  std::shared_ptr<core::sync::UploadLedger> ledger = co_await std::move(opening);
  core::sync::SyncService::Parts parts =
      core::sync::SyncService::make(*manager, provider, std::move(service_config), std::move(ledger));
  core::sync::SyncService::start(std::move(parts.service), *runtime);
  sync_routes_log()->info("sync initialized for {} user, machine_id: {}", *is_new_user ? "new" : "existing", machine_id);

  EngineSyncState fresh{machine_id, *manager, parts.handle, SyncStatusCells{}, {}};
  runtime->spawn(run_sync_upload_loop(std::move(parts.events), fresh.cells), "sync upload loop");
  DownloadLoopParams loop;
  loop.sync_interval_secs = body.sync_interval_secs;
  loop.machine_id = machine_id;
  loop.data_dir = state->data_dir;
  loop.settings_dir = core::default_data_dir();
  loop.last_download_at = fresh.cells.last_download_at;
  loop.manager = *manager;
  loop.provider = std::make_shared<EngineSyncProvider>(machine_id, state->db);
  loop.pipe_manager = state->pipe_manager;
  loop.initial_delay = std::chrono::duration_cast<std::chrono::seconds>(state->sync_download_delay);
  fresh.download_loop = runtime->spawn(run_sync_download_loop(std::move(loop)), "sync download loop");

  {
    auto writing = slot.lock.write();
    base::RwLock::WriteGuard held = co_await std::move(writing);
    slot.state.emplace(std::move(fresh));
  }
  co_return ordered_answer({{"success", true}, {"is_new_user", *is_new_user}, {"machine_id", machine_id}});
}

base::Task<HttpResponse> sync_status_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  EngineSyncSlot& slot = *state->sync_state;
  auto reading = slot.lock.read();
  base::RwLock::ReadGuard held = co_await std::move(reading);
  if (!slot.state) {
    co_return ordered_answer({{"enabled", false},
                              {"is_syncing", false},
                              {"last_sync", nullptr},
                              {"last_error", nullptr},
                              {"machine_id", nullptr},
                              {"last_download_at", nullptr}});
  }
  const SyncStatusCells& cells = slot.state->cells;
  nlohmann::ordered_json body = {{"enabled", true},
                                 {"is_syncing", cells.is_syncing->get()},
                                 {"last_sync", optional_text(cells.last_sync->get())},
                                 {"last_error", optional_text(cells.last_error->get())},
                                 {"machine_id", slot.state->machine_id},
                                 {"last_download_at", optional_text(cells.last_download_at->get())}};
  co_return ordered_answer(std::move(body));
}

base::Task<HttpResponse> sync_trigger_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  EngineSyncSlot& slot = *state->sync_state;
  auto reading = slot.lock.read();
  base::RwLock::ReadGuard held = co_await std::move(reading);
  if (!slot.state) co_return error_answer(400, "sync not initialized");
  auto sending = slot.state->service.trigger_sync();
  core::sync::SyncResult<void> sent = co_await std::move(sending);
  if (!sent) {
    const std::string text = "failed to trigger sync: " + sent.error().display();
    sync_routes_log()->error("{}", text);
    co_return error_answer(500, text);
  }
  co_return message_answer("sync triggered");
}

base::Task<HttpResponse> sync_lock_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  EngineSyncSlot& slot = *state->sync_state;
  auto writing = slot.lock.write();
  base::RwLock::WriteGuard held = co_await std::move(writing);
  if (!slot.state) co_return message_answer("sync was not initialized");
  EngineSyncState taken = std::move(*slot.state);
  slot.state.reset();
  auto stopping = taken.service.stop();
  core::sync::SyncResult<void> stopped = co_await std::move(stopping);
  if (!stopped) sync_routes_log()->error("failed to stop sync service: {}", stopped.error().display());
  // A locked manager can download nothing: the loop would only fail and back off for ever.
  taken.download_loop.cancel();
  auto locking = taken.manager->lock();
  co_await std::move(locking);
  sync_routes_log()->info("sync locked and service stopped");
  co_return message_answer("sync locked");
}

base::Task<HttpResponse> sync_download_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto decoded = decode_body<SyncDownloadRequest>(request);
  if (!decoded) co_return std::move(decoded.error());
  if (!state->db) co_return error_answer(500, "database is not available");
  EngineSyncSlot& slot = *state->sync_state;
  auto reading = slot.lock.read();
  base::RwLock::ReadGuard held = co_await std::move(reading);
  if (!slot.state) co_return error_answer(400, "sync not initialized");
  const base::Timestamp now = base::now_utc();
  const std::uint32_t hours = std::min(decoded->hours, kMaxDownloadHours);
  auto downloading = download_window(*slot.state->manager, base::format_rfc3339(now - std::chrono::hours(hours)),
                                     base::format_rfc3339(now));
  core::sync::SyncResult<core::sync::DownloadResult> download = co_await std::move(downloading);
  if (!download) {
    sync_routes_log()->error("failed to download blobs: {}", download.error().display());
    co_return error_answer(500, "failed to download: " + download.error().display());
  }
  EngineSyncProvider provider(slot.state->machine_id, state->db);
  auto importing = import_download(provider, std::move(*download), false);
  ImportOutcome outcome = co_await std::move(importing);
  sync_routes_log()->info("sync download complete: {} blobs, {} records imported", outcome.blobs_downloaded,
                          outcome.records_imported);
  nlohmann::ordered_json body = {{"success", true},
                                 {"blobs_downloaded", outcome.blobs_downloaded},
                                 {"records_imported", outcome.records_imported}};
  if (!outcome.errors.empty()) body["errors"] = outcome.errors;
  co_return ordered_answer(std::move(body));
}

base::Task<HttpResponse> pipe_sync_handler(std::shared_ptr<ServerState> state, bool pull) {
  EngineSyncSlot& slot = *state->sync_state;
  auto reading = slot.lock.read();
  base::RwLock::ReadGuard held = co_await std::move(reading);
  if (!slot.state) co_return error_answer(400, "sync not initialized");
  auto syncing = sync_pipes(*slot.state->manager, state->data_dir, slot.state->machine_id, state->pipe_manager, pull);
  PipeSyncOutcome outcome = co_await std::move(syncing);
  nlohmann::ordered_json body = {{"success", outcome.errors.empty()}, {"actions", outcome.actions}};
  if (!outcome.errors.empty()) body["errors"] = outcome.errors;
  co_return ordered_answer(std::move(body));
}

base::Task<HttpResponse> pipe_sync_pull_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  auto syncing = pipe_sync_handler(std::move(state), true);
  co_return co_await std::move(syncing);
}

base::Task<HttpResponse> pipe_sync_push_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  auto syncing = pipe_sync_handler(std::move(state), false);
  co_return co_await std::move(syncing);
}

}  // namespace

base::Result<void> register_sync_routes(server::RouteRegistrar& routes) {
  if (!routes.state()->sync_state) return {};
  const std::pair<std::pair<std::string_view, std::string_view>,
                  base::Task<HttpResponse> (*)(std::shared_ptr<ServerState>, HttpRequest&)>
      table[] = {
          {{"POST", "/sync/init"}, sync_init_handler},
          {{"GET", "/sync/status"}, sync_status_handler},
          {{"POST", "/sync/trigger"}, sync_trigger_handler},
          {{"POST", "/sync/lock"}, sync_lock_handler},
          {{"POST", "/sync/download"}, sync_download_handler},
          {{"POST", "/sync/pipes/push"}, pipe_sync_push_handler},
          {{"POST", "/sync/pipes/pull"}, pipe_sync_pull_handler},
      };
  for (const auto& [route, handler] : table) {
    if (auto r = routes.add(route.first, route.second, handler); !r) return r;
  }
  return {};
}

}  // namespace glimmerbox::engine::sync
