#include "glimmerbox/engine/archive/archive_routes.h"

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/core/sync/sync_crypto.h"
#include "glimmerbox/engine/api/control_types.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/archive/cloud_archive.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::archive {

namespace {

using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;

std::shared_ptr<spdlog::logger> archive_routes_log() { return base::logger("glimmerbox_engine::archive"); }

HttpResponse archive_error(unsigned status, std::string message) {
  return HttpResponse::json(status, nlohmann::json{{"error", std::move(message)}}.dump());
}

template <class Request>
std::expected<Request, HttpResponse> decode_archive_body(const HttpRequest& request) {
  auto decoded = api::decode_json_body<Request>(request.headers.get("content-type"), request.body);
  if (!decoded) return std::unexpected(HttpResponse::text(decoded.error().status, std::move(decoded.error().body)));
  return std::move(*decoded);
}

ArchiveWorkerParams worker_params(const std::shared_ptr<ServerState>& shared, const ArchiveState& archive) {
  const ServerState& state = *shared;
  ArchiveWorkerParams params;
  params.db = state.db;
  params.manager = archive.manager;
  params.sync_slot = state.sync_state;
  params.machine_id = archive.machine_id;
  params.slot = state.archive_state;
  params.trigger = archive.trigger;
  params.data_dir = state.data_dir;
  params.ledger = archive.ledger;
  return params;
}

// The manager engine sync runs, when it runs.
base::Task<std::shared_ptr<core::sync::SyncManager>> running_sync_manager(const ServerState& state) {
  if (!state.sync_state) co_return nullptr;
  auto reading = state.sync_state->lock.read();
  base::RwLock::ReadGuard held = co_await std::move(reading);
  co_return state.sync_state->state ? state.sync_state->state->manager : nullptr;
}

// The archive's own manager, for the account of `token`, its keys unlocked with the sync
// password: the archive seals with the same keys as sync does, which only that password opens.
// The answer to send instead when it cannot be had.
base::Task<std::expected<std::shared_ptr<core::sync::SyncManager>, HttpResponse>> own_sync_manager(
    const std::string& token, std::optional<std::string> password, const std::string& machine_id) {
  const auto refuse = [](std::string text) {
    archive_routes_log()->error("archive: {}", text);
    return std::unexpected(archive_error(500, std::move(text)));
  };
  core::sync::SyncResult<std::shared_ptr<core::sync::SyncManager>> manager = core::sync::SyncManager::create(
      core::sync::SyncClientConfig::make(token, machine_id, core::sync::device_host_name(), "linux"));
  if (!manager) co_return refuse("failed to create sync manager: " + manager.error().display());
  if (!password || password->empty()) {
    co_return refuse("failed to initialize encryption: no sync password given: the account's keys open only with it");
  }
  auto initializing = (*manager)->initialize(std::move(*password));
  core::sync::SyncResult<bool> initialized = co_await std::move(initializing);
  if (!initialized) co_return refuse("failed to initialize encryption: " + initialized.error().display());
  co_return std::move(*manager);
}

base::Task<HttpResponse> archive_init_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto decoded = decode_archive_body<api::ArchiveInitRequest>(request);
  if (!decoded) co_return std::move(decoded.error());
  core::sync::wipe_text(request.body);  // the password is not left in the request
  // The archive reads and deletes rows: without a database (a vault locked at the start) it
  // has nothing to work on.
  if (!state->db) co_return archive_error(500, "database is not available");
  base::Runtime* runtime = base::Runtime::current();
  if (runtime == nullptr) co_return archive_error(500, "failed to create sync manager: no runtime");
  ArchiveSlot& slot = *state->archive_state;
  // Two set-ups at once must not both pass the test below and leave a worker unattended.
  auto guarding = slot.init_guard.acquire();
  base::Semaphore::Permit guard = co_await std::move(guarding);
  {
    auto reading = slot.lock.read();
    base::RwLock::ReadGuard held = co_await std::move(reading);
    if (slot.state) co_return archive_error(409, "archive already initialized");
  }
  const std::uint32_t retention = decoded->retention_days.value_or(7);
  auto naming = base::spawn_blocking([dir = state->data_dir] {
    return std::pair(core::sync::get_or_create_machine_id(dir), core::sync::UploadLedger::open(dir / kArchiveLedgerFile));
  });
  auto named = co_await std::move(naming);
  std::string machine_id = std::move(named.first);
  std::shared_ptr<core::sync::UploadLedger> ledger = std::move(named.second);

  auto finding = running_sync_manager(*state);
  std::shared_ptr<core::sync::SyncManager> manager = co_await std::move(finding);
  if (manager) {
    archive_routes_log()->info("archive: reusing sync manager (already initialized)");
  } else {
    auto building = own_sync_manager(decoded->token, std::move(decoded->password), machine_id);
    auto built = co_await std::move(building);
    if (!built) co_return std::move(built.error());
    manager = std::move(*built);
  }
  if (decoded->password) core::sync::wipe_text(*decoded->password);

  ArchiveState fresh;
  fresh.machine_id = machine_id;
  fresh.ledger = std::move(ledger);
  fresh.manager = std::move(manager);
  fresh.retention_days = retention;
  fresh.enabled = true;
  fresh.trigger = std::make_shared<RunTrigger>();
  fresh.worker = spawn_archive_worker(*runtime, worker_params(state, fresh));
  {
    auto writing = slot.lock.write();
    base::RwLock::WriteGuard held = co_await std::move(writing);
    slot.state.emplace(std::move(fresh));
  }
  archive_routes_log()->info("archive: initialized, retention={}d", retention);
  co_return HttpResponse::json(200, base::dump_json(nlohmann::ordered_json{{"success", true}, {"machine_id", machine_id}}));
}

base::Task<HttpResponse> archive_configure_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto decoded = decode_archive_body<api::ArchiveConfigureRequest>(request);
  if (!decoded) co_return std::move(decoded.error());
  ArchiveSlot& slot = *state->archive_state;
  auto writing = slot.lock.write();
  base::RwLock::WriteGuard held = co_await std::move(writing);
  if (!slot.state) co_return archive_error(400, "archive not initialized");
  ArchiveState& archive = *slot.state;
  if (decoded->retention_days) archive.retention_days = *decoded->retention_days;
  if (decoded->enabled && *decoded->enabled != archive.enabled) {
    if (!*decoded->enabled) {
      archive.worker.cancel();
      archive.enabled = false;
      archive_routes_log()->info("archive: disabled");
    } else {
      if (!state->db) co_return archive_error(500, "database is not available");
      base::Runtime* runtime = base::Runtime::current();
      if (runtime == nullptr) co_return archive_error(500, "no runtime");
      archive.enabled = true;
      archive.trigger = std::make_shared<RunTrigger>();
      archive.worker = spawn_archive_worker(*runtime, worker_params(state, archive));
      archive_routes_log()->info("archive: re-enabled");
    }
  }
  co_return HttpResponse::json(
      200, nlohmann::json{{"success", true}, {"enabled", archive.enabled}, {"retention_days", archive.retention_days}}.dump());
}

nlohmann::ordered_json optional_time(const std::optional<base::Timestamp>& t) {
  return t ? nlohmann::ordered_json(base::format_rfc3339(*t)) : nlohmann::ordered_json(nullptr);
}

// Rows of [from, to) still to archive: frames, transcriptions, accessibility frames (counted a
// second time) and UI events. A failed count gives 0.
base::Task<std::uint64_t> pending_rows(db::DatabaseManager& db, std::string from, std::string to) {
  auto counting = db.read_pool->run([&](db::Connection& c) -> base::Result<std::uint64_t> {
    std::uint64_t total = 0;
    for (std::string_view sql : {"SELECT COUNT(*) AS n FROM frames WHERE timestamp >= ?1 AND timestamp < ?2",
                                 "SELECT COUNT(*) AS n FROM audio_transcriptions WHERE timestamp >= ?1 AND timestamp < ?2",
                                 "SELECT COUNT(*) AS n FROM frames WHERE timestamp >= ?1 AND timestamp < ?2 "
                                 "AND text_source = 'accessibility'",
                                 "SELECT COUNT(*) AS n FROM ui_events WHERE timestamp >= ?1 AND timestamp < ?2"}) {
      auto statement = c.query(sql, from, to);
      if (!statement) return base::fail(std::move(statement.error()));
      auto n = statement->fetch_one([](const db::Row& row) { return row.get<std::int64_t>("n"); });
      if (!n) return base::fail(std::move(n.error()));
      total += static_cast<std::uint64_t>(*n);
    }
    return total;
  });
  base::Result<std::uint64_t> total = co_await std::move(counting);
  co_return total.value_or(0);
}

base::Task<HttpResponse> archive_status_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  ArchiveSlot& slot = *state->archive_state;
  auto reading = slot.lock.read();
  base::RwLock::ReadGuard held = co_await std::move(reading);
  nlohmann::ordered_json body;
  if (!slot.state) {
    body = {{"enabled", false},         {"retention_days", 7},        {"watermark", nullptr},
            {"last_cleanup", nullptr},  {"last_error", nullptr},      {"storage_used", 0},
            {"storage_limit", 0},       {"pending_count", 0},         {"is_uploading", false},
            {"chunks_uploaded", 0},     {"media_files_uploaded", 0},  {"media_files_pending", 0}};
    co_return HttpResponse::json(200, base::dump_json(body));
  }
  const ArchiveState& archive = *slot.state;
  const ArchiveProgress& p = archive.progress;
  const base::Timestamp cutoff = archive_cutoff(base::now_utc(), archive.retention_days);
  const base::Timestamp from = p.watermark ? *p.watermark : base::Timestamp(base::Timestamp::duration::min());
  std::uint64_t pending = 0;
  if (from < cutoff && state->db) {
    auto counting = pending_rows(*state->db, base::format_rfc3339(from), base::format_rfc3339(cutoff));
    pending = co_await std::move(counting);
  }
  body = {{"enabled", archive.enabled},
          {"retention_days", archive.retention_days},
          {"watermark", optional_time(p.watermark)},
          {"last_cleanup", optional_time(p.last_cleanup)},
          {"last_error", p.last_error ? nlohmann::ordered_json(*p.last_error) : nlohmann::ordered_json(nullptr)},
          {"storage_used", p.storage_used},
          {"storage_limit", p.storage_limit},
          {"pending_count", pending},
          {"is_uploading", p.is_uploading},
          {"chunks_uploaded", p.chunks_uploaded},
          {"media_files_uploaded", p.media_files_uploaded},
          {"media_files_pending", p.media_files_pending}};
  co_return HttpResponse::json(200, base::dump_json(body));
}

base::Task<HttpResponse> archive_run_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  ArchiveSlot& slot = *state->archive_state;
  auto reading = slot.lock.read();
  base::RwLock::ReadGuard held = co_await std::move(reading);
  if (!slot.state) co_return archive_error(400, "archive not initialized");
  if (!slot.state->enabled) co_return archive_error(400, "archive is disabled");
  slot.state->trigger->notify();
  archive_routes_log()->info("archive: manual run triggered");
  co_return HttpResponse::json(200, R"({"success":true})");
}

}  // namespace

base::Result<void> register_archive_routes(server::RouteRegistrar& routes) {
  if (!routes.state()->archive_state) return {};
  const std::pair<std::pair<std::string_view, std::string_view>,
                  base::Task<HttpResponse> (*)(std::shared_ptr<ServerState>, HttpRequest&)>
      table[] = {
          {{"POST", "/archive/init"}, archive_init_handler},
          {{"POST", "/archive/configure"}, archive_configure_handler},
          {{"GET", "/archive/status"}, archive_status_handler},
          {{"POST", "/archive/run"}, archive_run_handler},
      };
  for (const auto& [route, handler] : table) {
    if (auto r = routes.add(route.first, route.second, handler); !r) return r;
  }
  return {};
}

}  // namespace glimmerbox::engine::archive
