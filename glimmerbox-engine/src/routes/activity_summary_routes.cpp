#include "glimmerbox/engine/routes/activity_summary_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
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

auto activity_summary_routes_log() { return base::logger("glimmerbox_engine::routes::activity_summary"); }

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

// The summary for a pipe run whose data is limited. The rows are read one by one and judged
// by the run's limits before they are summed up the way the SQL of the open summary does:
// summing in SQL would count rows the run may not see. Each read stops at a cap, so a huge
// window costs a bounded amount; the sums then cover the rows read.
constexpr int kLimitedFrameRows = 200'000;
constexpr int kLimitedTextRows = 5'000;
constexpr int kLimitedAudioRows = 200'000;

struct KeptFrame {
  std::string app;
  std::string timestamp;
  std::optional<base::Timestamp> time;
};

base::Result<std::vector<api::AppUsage>> limited_app_usage(db::Connection& c, const std::string& start,
                                                           const std::string& end,
                                                           const std::optional<std::string>& app_name,
                                                           const server::PipePermissions& limits) {
  auto statement = c.query(
      "SELECT app_name, COALESCE(window_name, ''), timestamp FROM frames WHERE timestamp BETWEEN ?1 AND ?2 "
      "AND (?3 IS NULL OR app_name = ?3) AND app_name IS NOT NULL AND app_name != '' "
      "ORDER BY app_name, timestamp LIMIT ?4",
      start, end, app_name, kLimitedFrameRows);
  if (!statement) return base::fail(std::move(statement.error()));
  std::vector<api::AppUsage> apps;
  std::optional<base::Timestamp> previous;
  double gap_seconds = 0;
  auto close_app = [&] {
    if (apps.empty()) return;
    apps.back().minutes = std::round(gap_seconds / 60.0 * 10.0) / 10.0;
  };
  while (true) {
    auto more = statement->step();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) break;
    const db::Row row = statement->row();
    auto app = row.get<std::string>(0);
    auto window = row.get<std::string>(1);
    auto timestamp = row.get<std::string>(2);
    if (!app || !window || !timestamp) continue;
    if (!limits.allows_stored_row(*app, *window, "ocr", *timestamp)) continue;
    auto time = base::parse_rfc3339(*timestamp);
    if (apps.empty() || apps.back().name != *app) {
      close_app();
      apps.push_back(api::AppUsage{});
      apps.back().name = *app;
      apps.back().first_seen = *timestamp;
      previous.reset();
      gap_seconds = 0;
    }
    api::AppUsage& usage = apps.back();
    usage.frame_count += 1;
    usage.last_seen = *timestamp;
    // Gaps of five minutes or more are time away from the application, not time spent in it.
    if (time && previous) {
      const double gap = std::chrono::duration<double>(*time - *previous).count();
      if (gap < 300) gap_seconds += gap;
    }
    if (time) previous = *time;
  }
  close_app();
  std::stable_sort(apps.begin(), apps.end(),
                   [](const api::AppUsage& a, const api::AppUsage& b) { return a.minutes > b.minutes; });
  if (apps.size() > 20) apps.resize(20);
  return apps;
}

base::Result<std::vector<api::RecentText>> limited_recent_texts(db::Connection& c, const std::string& start,
                                                                const std::string& end,
                                                                const std::optional<std::string>& app_name,
                                                                const server::PipePermissions& limits) {
  auto statement = c.query(
      "SELECT e.text, COALESCE(f.app_name, ''), COALESCE(f.window_name, ''), f.timestamp, e.source FROM elements e "
      "JOIN frames f ON f.id = e.frame_id WHERE f.timestamp BETWEEN ?1 AND ?2 AND (?3 IS NULL OR f.app_name = ?3) "
      "AND e.text IS NOT NULL AND e.source IN ('accessibility', 'ocr') AND "
      "e.role IN ('AXStaticText', 'line', 'paragraph', 'block') ORDER BY f.timestamp DESC LIMIT ?4",
      start, end, app_name, kLimitedTextRows);
  if (!statement) return base::fail(std::move(statement.error()));
  std::vector<api::RecentText> texts;
  while (texts.size() < 10) {
    auto more = statement->step();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) break;
    const db::Row row = statement->row();
    auto text = row.get<std::string>(0);
    auto app = row.get<std::string>(1);
    auto window = row.get<std::string>(2);
    auto timestamp = row.get<std::string>(3);
    auto source = row.get<std::string>(4);
    if (!text || !app || !window || !timestamp || !source) continue;
    if (!limits.allows_stored_row(*app, *window, *source, *timestamp)) continue;
    api::RecentText recent{std::move(*text), std::move(*app), std::move(*timestamp)};
    const bool seen = std::any_of(texts.begin(), texts.end(), [&](const api::RecentText& t) {
      return t.text == recent.text && t.app_name == recent.app_name && t.timestamp == recent.timestamp;
    });
    if (!seen) texts.push_back(std::move(recent));
  }
  return texts;
}

// Audio has no application or window: a run limited to applications or windows sees none.
base::Result<std::vector<api::SpeakerSummary>> limited_speakers(db::Connection& c, const std::string& start,
                                                                const std::string& end,
                                                                const server::PipePermissions& limits) {
  std::vector<api::SpeakerSummary> speakers;
  if (!limits.allows_app("") || !limits.allows_window("") || !limits.allows_content_type("audio")) return speakers;
  auto statement = c.query(
      "SELECT at.speaker_id, COALESCE(s.name, 'Unknown'), at.timestamp FROM audio_transcriptions at "
      "LEFT JOIN speakers s ON at.speaker_id = s.id WHERE at.timestamp BETWEEN ?1 AND ?2 ORDER BY at.timestamp, at.id "
      "LIMIT ?3",
      start, end, kLimitedAudioRows);
  if (!statement) return base::fail(std::move(statement.error()));
  std::map<std::optional<std::int64_t>, std::size_t> index_of;
  while (true) {
    auto more = statement->step();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) break;
    const db::Row row = statement->row();
    auto speaker = row.get<std::optional<std::int64_t>>(0);
    auto name = row.get<std::string>(1);
    auto timestamp = row.get<std::string>(2);
    if (!speaker || !name || !timestamp) continue;
    if (!limits.allows_stored_row("", "", "audio", *timestamp)) continue;
    auto [it, added] = index_of.emplace(*speaker, speakers.size());
    if (added) speakers.push_back(api::SpeakerSummary{std::move(*name), 0});
    speakers[it->second].segment_count += 1;
  }
  std::stable_sort(speakers.begin(), speakers.end(), [](const api::SpeakerSummary& a, const api::SpeakerSummary& b) {
    return a.segment_count > b.segment_count;
  });
  if (speakers.size() > 10) speakers.resize(10);
  return speakers;
}

base::Task<HttpResponse> limited_activity_summary(std::shared_ptr<ServerState> state, api::ActivitySummaryQuery query,
                                                  std::shared_ptr<const server::PipePermissions> limits) {
  const std::string start = activity_window_text(query.start_time);
  const std::string end = activity_window_text(query.end_time);
  struct Parts {
    std::vector<api::AppUsage> apps;
    std::vector<api::RecentText> texts;
    std::vector<api::SpeakerSummary> speakers;
  };
  auto reading = state->db->read_pool->run([&](db::Connection& c) -> base::Result<Parts> {
    Parts parts;
    // One failing part leaves that part empty, as in the open summary.
    if (auto apps = limited_app_usage(c, start, end, query.app_name, *limits)) {
      parts.apps = std::move(*apps);
    } else {
      activity_summary_routes_log()->error("activity summary: apps query failed: {}", apps.error().message);
    }
    if (auto texts = limited_recent_texts(c, start, end, query.app_name, *limits)) {
      parts.texts = std::move(*texts);
    } else {
      activity_summary_routes_log()->error("activity summary: texts query failed: {}", texts.error().message);
    }
    if (auto speakers = limited_speakers(c, start, end, *limits)) {
      parts.speakers = std::move(*speakers);
    } else {
      activity_summary_routes_log()->error("activity summary: audio query failed: {}", speakers.error().message);
    }
    return parts;
  });
  auto parts = co_await std::move(reading);
  api::ActivitySummaryResponse response;
  if (parts) {
    for (const api::AppUsage& usage : parts->apps) response.total_frames += usage.frame_count;
    response.apps = std::move(parts->apps);
    response.recent_texts = std::move(parts->texts);
    for (const api::SpeakerSummary& speaker : parts->speakers) response.audio_summary.segment_count += speaker.segment_count;
    response.audio_summary.speakers = std::move(parts->speakers);
  } else {
    activity_summary_routes_log()->error("activity summary failed: {}", parts.error().message);
  }
  response.time_range = api::TimeRange{start, end};
  co_return api::json_answer(response);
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
  if (request.pipe_permissions && request.pipe_permissions->limits_data()) {
    auto limited = limited_activity_summary(std::move(state), std::move(*query), request.pipe_permissions);
    co_return co_await std::move(limited);
  }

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
    activity_summary_routes_log()->error("activity summary: apps query failed: {}", rows.error().message);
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
    activity_summary_routes_log()->error("activity summary: texts query failed: {}", rows.error().message);
  } else if (rows->is_array()) {
    for (const auto& row : *rows) {
      response.recent_texts.push_back(
          api::RecentText{string_or(row, "text", ""), string_or(row, "app_name", ""), string_or(row, "timestamp", "")});
    }
  }
  if (SqlResult rows = take(audio); !rows) {
    activity_summary_routes_log()->error("activity summary: audio query failed: {}", rows.error().message);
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
