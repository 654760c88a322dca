#include "glimmerbox/engine/archive/archive_routes.h"

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/database_manager.h"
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

struct ArchiveInitRequest {
  std::string token;
  std::optional<std::uint32_t> retention_days;
  static constexpr std::string_view body_name = "ArchiveInitRequest";
  static constexpr auto body_fields = std::make_tuple(api::body_field("token", &ArchiveInitRequest::token),
                                                      api::body_field("retention_days", &ArchiveInitRequest::retention_days));
};

struct ArchiveConfigureRequest {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> retention_days;
  static constexpr std::string_view body_name = "ArchiveConfigureRequest";
  static constexpr auto body_fields =
      std::make_tuple(api::body_field("enabled", &ArchiveConfigureRequest::enabled),
                      api::body_field("retention_days", &ArchiveConfigureRequest::retention_days));
};

HttpResponse archive_error(unsigned status, std::string message) {
  return HttpResponse::json(status, nlohmann::json{{"error", std::move(message)}}.dump());
}

template <class Request>
std::expected<Request, HttpResponse> decode_archive_body(const HttpRequest& request) {
  auto decoded = api::decode_json_body<Request>(request.headers.get("content-type"), request.body);
  if (!decoded) return std::unexpected(HttpResponse::text(decoded.error().status, std::move(decoded.error().body)));
  return std::move(*decoded);
}

ArchiveWorkerParams worker_params(const ServerState& state, const ArchiveState& archive) {
  ArchiveWorkerParams params;
  params.db = state.db;
  params.sync_slot = state.sync_state;
  params.machine_id = archive.machine_id;
  params.slot = state.archive_state;
  params.trigger = archive.trigger;
  params.data_dir = state.data_dir;
  return params;
}

base::Task<HttpResponse> archive_init_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto decoded = decode_archive_body<ArchiveInitRequest>(request);
  if (!decoded) co_return std::move(decoded.error());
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
  auto naming = base::spawn_blocking([dir = state->data_dir] { return core::sync::get_or_create_machine_id(dir); });
  std::string machine_id = co_await std::move(naming);

  ArchiveState fresh;
  fresh.machine_id = machine_id;
  fresh.retention_days = retention;
  fresh.enabled = true;
  fresh.trigger = std::make_shared<RunTrigger>();
  fresh.worker = spawn_archive_worker(*runtime, worker_params(*state, fresh));
  {
    auto writing = slot.lock.write();
    base::RwLock::WriteGuard held = co_await std::move(writing);
    slot.state.emplace(std::move(fresh));
  }
  archive_routes_log()->info("archive: initialized, retention={}d", retention);
  co_return HttpResponse::json(200, base::dump_json(nlohmann::ordered_json{{"success", true}, {"machine_id", machine_id}}));
}

base::Task<HttpResponse> archive_configure_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto decoded = decode_archive_body<ArchiveConfigureRequest>(request);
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
      base::Runtime* runtime = base::Runtime::current();
      if (runtime == nullptr) co_return archive_error(500, "no runtime");
      archive.enabled = true;
      archive.trigger = std::make_shared<RunTrigger>();
      archive.worker = spawn_archive_worker(*runtime, worker_params(*state, archive));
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
  if (from < cutoff) {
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
