#include "glimmerbox/engine/routes/activity_summary_routes.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/raw_sql.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/routes/route_inputs.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using server::HttpResponse;
using server::ServerState;
using SqlResult = base::Result<nlohmann::json>;

auto log() { return base::logger("glimmerbox_engine::routes::activity_summary"); }

// The name as the inside of one SQL string literal: every single quote doubled.
std::string sql_literal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Runs one statement into `out`, so that the caller can run three at once and join them.
base::Task<void> run_statement(std::shared_ptr<db::RawSqlReader> reader, std::string sql,
                               std::shared_ptr<std::optional<SqlResult>> out) {
  auto task = reader->execute(std::move(sql));
  out->emplace(co_await std::move(task));
}

std::string string_or(const nlohmann::json& row, const char* key, std::string absent) {
  const auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : absent;
}

std::int64_t integer_or_zero(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end()) return 0;
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  }
  return 0;
}

double minutes_of(const nlohmann::json& row) {
  const auto found = row.find("minutes");
  if (found == row.end()) return 0.0;
  if (found->is_number()) return found->get<double>();
  if (found->is_string()) {
    const std::string text = found->get<std::string>();
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return value;
  }
  return 0.0;
}

// The result of a statement that has ended; a task cancelled with the runtime reads as a
// failure.
SqlResult take(std::shared_ptr<std::optional<SqlResult>>& slot) {
  if (!*slot) return base::fail(base::ErrorCode::kCancelled, "statement was cancelled");
  return std::move(**slot);
}

}  // namespace

std::string activity_window_text(base::Timestamp t) {
  // The RFC 3339 form begins with exactly "YYYY-MM-DDTHH:MM:SS"; the fraction and offset go.
  return base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(t)).substr(0, 19) + "Z";
}

base::Task<HttpResponse> get_activity_summary(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto query = read_query_request<api::ActivitySummaryQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();

  const std::string start = activity_window_text(query->start_time);
  const std::string end = activity_window_text(query->end_time);
  std::string apps_filter;
  std::string texts_filter;
  if (query->app_name) {
    // The name stays inside one string literal, and the statements run on connections that
    // can only read, whatever the name holds.
    const std::string escaped = sql_literal_text(*query->app_name);
    apps_filter = fmt::format(" AND app_name = '{}'", escaped);
    texts_filter = fmt::format(" AND f.app_name = '{}'", escaped);
  }

  std::string apps_sql = fmt::format(
      "SELECT app_name, COUNT(*) as frame_count, ROUND(SUM(CASE WHEN gap_sec < 300 THEN gap_sec ELSE 0 END) / 60.0, "
      "1) as minutes, MIN(ts) as first_seen, MAX(ts) as last_seen FROM ( SELECT app_name, timestamp as ts, "
      "(JULIANDAY(LEAD(timestamp) OVER (PARTITION BY app_name ORDER BY timestamp)) - JULIANDAY(timestamp)) * 86400 "
      "AS gap_sec FROM frames WHERE timestamp BETWEEN '{}' AND '{}'{} AND app_name IS NOT NULL AND app_name != '' ) "
      "gaps GROUP BY app_name ORDER BY minutes DESC LIMIT 20",
      start, end, apps_filter);
  std::string texts_sql = fmt::format(
      "SELECT DISTINCT e.text, f.app_name, f.timestamp FROM elements e JOIN frames f ON f.id = e.frame_id WHERE "
      "f.timestamp BETWEEN '{}' AND '{}'{} AND e.text IS NOT NULL AND e.source IN ('accessibility', 'ocr') AND "
      "e.role IN ('AXStaticText', 'line', 'paragraph', 'block') ORDER BY f.timestamp DESC LIMIT 10",
      start, end, texts_filter);
  std::string audio_sql = fmt::format(
      "SELECT COALESCE(s.name, 'Unknown') as speaker_name, COUNT(*) as segment_count FROM audio_transcriptions at "
      "LEFT JOIN speakers s ON at.speaker_id = s.id WHERE at.timestamp BETWEEN '{}' AND '{}' GROUP BY "
      "at.speaker_id ORDER BY 2 DESC LIMIT 10",
      start, end);

  // The three statements run at the same time, each on its own connection; a failure of one
  // does not stop the others.
  std::shared_ptr<db::RawSqlReader> reader = state->db->raw_sql;
  auto apps = std::make_shared<std::optional<SqlResult>>();
  auto texts = std::make_shared<std::optional<SqlResult>>();
  auto audio = std::make_shared<std::optional<SqlResult>>();
  base::Runtime* runtime = base::Runtime::current();
  base::TaskHandle apps_task;
  base::TaskHandle texts_task;
  if (runtime != nullptr) {
    apps_task = runtime->spawn(run_statement(reader, std::move(apps_sql), apps), "activity summary apps");
    texts_task = runtime->spawn(run_statement(reader, std::move(texts_sql), texts), "activity summary texts");
  }
  co_await run_statement(reader, std::move(audio_sql), audio);
  if (apps_task.valid()) {
    co_await apps_task.join();
    co_await texts_task.join();
  } else {
    co_await run_statement(reader, std::move(apps_sql), apps);
    co_await run_statement(reader, std::move(texts_sql), texts);
  }

  api::ActivitySummaryResponse response;
  if (SqlResult rows = take(apps); !rows) {
    log()->error("activity summary: apps query failed: {}", rows.error().message);
  } else if (rows->is_array()) {
    for (const auto& row : *rows) {
      api::AppUsage usage;
      usage.name = string_or(row, "app_name", "");
      usage.frame_count = integer_or_zero(row, "frame_count");
      usage.minutes = minutes_of(row);
      usage.first_seen = string_or(row, "first_seen", "");
      usage.last_seen = string_or(row, "last_seen", "");
      response.total_frames += usage.frame_count;
      response.apps.push_back(std::move(usage));
    }
  }
  if (SqlResult rows = take(texts); !rows) {
    log()->error("activity summary: texts query failed: {}", rows.error().message);
  } else if (rows->is_array()) {
    for (const auto& row : *rows) {
      response.recent_texts.push_back(
          api::RecentText{string_or(row, "text", ""), string_or(row, "app_name", ""), string_or(row, "timestamp", "")});
    }
  }
  if (SqlResult rows = take(audio); !rows) {
    log()->error("activity summary: audio query failed: {}", rows.error().message);
  } else if (rows->is_array()) {
    for (const auto& row : *rows) {
      api::SpeakerSummary speaker{string_or(row, "speaker_name", "Unknown"), integer_or_zero(row, "segment_count")};
      response.audio_summary.segment_count += speaker.segment_count;
      response.audio_summary.speakers.push_back(std::move(speaker));
    }
  }
  response.time_range = api::TimeRange{start, end};
  co_return api::json_answer(response);
}

base::Result<void> register_activity_summary_routes(server::RouteRegistrar& routes) {
  return routes.add("GET", "/activity-summary", get_activity_summary);
}

}  // namespace glimmerbox::engine::routes
