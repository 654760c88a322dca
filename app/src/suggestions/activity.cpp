// The activity snapshot, its mode, and the context text of a model prompt, all read from the
// engine's raw SQL endpoint.
//
// Time conditions: the database writes every timestamp in one UTC form
// ("2025-01-31T12:00:00.123+00:00", with a fraction of 3, 6 or 9 digits or none; imports go
// through the same writer, and sync brings the other device's rows in that form), and
// datetime('now', ...) answers "2025-01-31 12:00:00". Compared as text those two forms disagree
// (the 'T' sorts after the space, so a bare comparison would take the whole day), and
// datetime(timestamp) cannot use the timestamp index. Each condition is therefore a text bound
// in the stored form, which SQLite range-scans on idx_frames_timestamp (or the transcriptions'
// index). It takes the same rows as datetime(timestamp) against datetime('now', ...): for the
// stored form datetime() is the first 19 characters with the 'T' read as a space (it drops the
// fraction, never rounds it up, and "+00:00" or "Z" move nothing), so "later than the window's
// start" is "at or after the next whole second", and "at or after it" is "at or after it".

#include <thread>

#include "activity_tables.h"
#include "glimmerbox/app/suggestions.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/unicode_case.h"
#include "suggestion_text.h"

namespace glimmerbox::app::suggestions {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

auto activity_log() { return base::logger("brindlewood::suggestions"); }

constexpr std::size_t kContextBudget = 4500;

// One client for every engine request of the suggestions: its pooled handles keep their
// connections to the engine open between the statements of a run.
base::HttpClient& engine_client() {
  static base::HttpClient client;
  return client;
}

// The rows of `column` with datetime(column) `op` datetime('now', span), op ">" or ">=", as a
// text bound in the stored form.
std::string since(std::string_view column, std::string_view span, std::string_view op = ">") {
  return std::string(column) + " >= strftime('%Y-%m-%dT%H:%M:%S', 'now', '" + std::string(span) + "'" +
         (op == ">" ? ", '+1 second')" : ")");
}

const std::string kAppsSql = "SELECT app_name, COUNT(*) as cnt FROM frames WHERE " + since("timestamp", "-30 minutes") +
                             " AND app_name != '' AND app_name != 'glimmerbox' AND app_name != 'brindlewood' "
                             "GROUP BY app_name ORDER BY cnt DESC LIMIT 15";
const std::string kWindowsSql =
    "SELECT app_name, window_name, COUNT(*) as cnt FROM frames WHERE " + since("timestamp", "-30 minutes") +
    " AND app_name != '' AND app_name != 'glimmerbox' AND app_name != 'brindlewood' AND window_name != '' "
    "GROUP BY app_name, window_name ORDER BY cnt DESC LIMIT 20";
const std::string kAudioSql =
    "SELECT SUBSTR(at.transcription, 1, 200) as transcription, at.device, s.name as speaker_name "
    "FROM audio_transcriptions at LEFT JOIN speakers s ON at.speaker_id = s.id WHERE " +
    since("at.timestamp", "-30 minutes") + " AND LENGTH(at.transcription) > 10 ORDER BY at.timestamp DESC LIMIT 6";
// Accessibility text is kept on the frame it was captured with.
const std::string kAccessibilityCountSql = "SELECT COUNT(*) as cnt FROM frames WHERE " +
                                           since("timestamp", "-30 minutes") +
                                           " AND accessibility_text != '' LIMIT 1";
const std::string kAccessibilitySql =
    "SELECT app_name, COALESCE(window_name, '') as window_name, SUBSTR(accessibility_text, 1, 200) as snippet "
    "FROM frames WHERE " + since("timestamp", "-15 minutes") +
    " AND LENGTH(accessibility_text) > 30 AND app_name != 'glimmerbox' ORDER BY timestamp DESC LIMIT 8";
const std::string kOcrSql = "SELECT SUBSTR(ot.text, 1, 150) as snippet FROM ocr_text ot JOIN frames f ON ot.frame_id = f.id WHERE " +
                            since("f.timestamp", "-15 minutes") + " AND LENGTH(ot.text) > 20 ORDER BY RANDOM() LIMIT 5";

bool text_field(const Json& row, const char* key, std::string& out) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool int_field(const Json& row, const char* key, std::int64_t& out) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = it->get<std::int64_t>();
  return true;
}

// Each row through `read`; one row that does not read empties the whole answer.
template <class T, class Read>
std::vector<T> decode_rows(const Json& rows, Read read) {
  std::vector<T> out;
  for (const Json& row : rows) {
    T value;
    if (!row.is_object() || !read(row, value)) return {};
    out.push_back(std::move(value));
  }
  return out;
}

std::vector<AppActivity> fetch_apps(const std::string& engine) {
  return decode_rows<AppActivity>(fetch_raw_sql_rows(engine, kAppsSql, 10s), [](const Json& row, AppActivity& a) {
    return text_field(row, "app_name", a.app_name) && int_field(row, "cnt", a.cnt);
  });
}
std::vector<WindowActivity> fetch_windows(const std::string& engine) {
  return decode_rows<WindowActivity>(fetch_raw_sql_rows(engine, kWindowsSql, 10s),
                                     [](const Json& row, WindowActivity& w) {
                                       return text_field(row, "app_name", w.app_name) &&
                                              text_field(row, "window_name", w.window_name) &&
                                              int_field(row, "cnt", w.cnt);
                                     });
}

enum Category { kCoding, kBrowsing, kMeeting, kWriting, kCommunication, kVideoEditing, kCategories };

std::optional<Category> category_of(std::string_view lower) {
  if (holds(kCodingApps, lower)) return kCoding;
  if (holds(kBrowserApps, lower)) return kBrowsing;
  if (holds(kMeetingApps, lower)) return kMeeting;
  if (holds(kWritingApps, lower)) return kWriting;
  if (holds(kCommunicationApps, lower)) return kCommunication;
  if (holds(kVideoEditingApps, lower)) return kVideoEditing;
  return std::nullopt;
}

std::size_t cost(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const std::string& line : lines) total += line.size() + 1;
  return total;
}

// Appends each line while it fits in `budget` (counting its line feed); stops at the first
// that does not. Answers the bytes used.
std::size_t append_within(std::vector<std::string>& lines, const std::vector<std::string>& candidates,
                          std::size_t budget) {
  std::size_t used = 0;
  for (const std::string& line : candidates) {
    if (used + line.size() > budget) break;
    lines.push_back(line);
    used += line.size() + 1;
  }
  return used;
}

}  // namespace

std::string_view mode_text(ActivityMode mode) {
  switch (mode) {
    case ActivityMode::kCoding: return "coding";
    case ActivityMode::kBrowsing: return "browsing";
    case ActivityMode::kMeeting: return "meeting";
    case ActivityMode::kWriting: return "writing";
    case ActivityMode::kCommunication: return "communication";
    case ActivityMode::kVideoEditing: return "video_editing";
    case ActivityMode::kIdle: return "idle";
  }
  return "idle";
}

ActivityMode classify_activity_mode(const std::vector<AppActivity>& apps, const std::vector<WindowActivity>& windows) {
  if (apps.empty()) return ActivityMode::kIdle;
  std::int64_t total = 0;
  std::array<std::int64_t, kCategories> totals{};
  for (const AppActivity& app : apps) {
    total += app.cnt;
    if (auto category = category_of(core::to_lower_unicode(app.app_name))) totals[*category] += app.cnt;
  }
  for (const WindowActivity& window : windows) {
    if (!holds(kBrowserApps, core::to_lower_unicode(window.app_name))) continue;
    const std::string title = core::to_lower_unicode(window.window_name);
    if (mentions_any(kCommunicationSiteWords, title)) totals[kCommunication] += window.cnt;
    if (mentions_any(kMeetingSiteDomains, title)) totals[kMeeting] += window.cnt;
  }
  if (totals[kMeeting] >= 1 && static_cast<double>(totals[kMeeting]) / static_cast<double>(total) > 0.05) {
    return ActivityMode::kMeeting;
  }
  ActivityMode best = ActivityMode::kIdle;
  std::int64_t best_total = 0;
  for (int c = 0; c < kCategories; ++c) {
    if (totals[c] > best_total) {
      best_total = totals[c];
      best = static_cast<ActivityMode>(c);  // the enumerations share their order
    }
  }
  if (total >= 1 && static_cast<double>(best_total) / static_cast<double>(total) < 0.15) return ActivityMode::kIdle;
  return best;
}

Json fetch_raw_sql_rows(const std::string& engine, const std::string& sql, std::chrono::seconds timeout) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = engine + "/raw_sql";
  request.body = base::JsonBody{base::dump_json(Json{{"query", sql}})};
  request.connect_timeout = timeout;
  request.timeout = timeout;
  base::Result<base::HttpResponse> answer = engine_client().send(request);
  if (!answer || answer->status < 200 || answer->status > 299) return Json::array();
  Json rows = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (!rows.is_array()) return Json::array();
  return rows;
}

ActivitySnapshot take_activity_snapshot(const std::string& engine) {
  ActivitySnapshot snapshot;
  std::thread windows([&] { snapshot.windows = fetch_windows(engine); });
  snapshot.apps = fetch_apps(engine);
  windows.join();
  snapshot.mode = classify_activity_mode(snapshot.apps, snapshot.windows);
  for (const AppActivity& app : snapshot.apps) snapshot.app_names.push_back(app.app_name);
  return snapshot;
}

std::string build_activity_context(const std::string& engine, const std::vector<AppActivity>& apps,
                                   const std::vector<WindowActivity>& windows) {
  std::vector<std::string> lines{"Apps (last 30min):"};
  for (std::size_t i = 0; i < apps.size() && i < 6; ++i) {
    lines.push_back("  " + apps[i].app_name + " (" + std::to_string(apps[i].cnt) + ")");
  }
  lines.emplace_back();
  lines.emplace_back("Windows:");
  for (std::size_t i = 0; i < windows.size() && i < 6; ++i) {
    lines.push_back("  " + windows[i].app_name + " \u2014 " + shorten_chars(windows[i].window_name, 50, 47));
  }
  lines.emplace_back();
  const std::size_t spent = cost(lines);
  std::size_t remaining = spent < kContextBudget ? kContextBudget - spent : 0;
  const std::size_t audio_cap = remaining / 3;

  // The speech, the count of frames with accessibility text and both kinds of screen text are
  // asked at once: each is a round trip to the engine, and none needs another's answer to be
  // asked (the count only chooses which screen text is used, so one of the two is read for
  // nothing: a statement of well under a millisecond, against a round trip saved).
  Json count_rows;
  Json accessibility_rows;
  Json ocr_rows;
  std::thread counting([&] { count_rows = fetch_raw_sql_rows(engine, kAccessibilityCountSql, 3s); });
  std::thread accessibility([&] { accessibility_rows = fetch_raw_sql_rows(engine, kAccessibilitySql, 5s); });
  std::thread ocr([&] { ocr_rows = fetch_raw_sql_rows(engine, kOcrSql, 5s); });
  const Json audio_rows = fetch_raw_sql_rows(engine, kAudioSql, 5s);
  counting.join();
  accessibility.join();
  ocr.join();
  const std::vector<std::string> audio = decode_rows<std::string>(
      audio_rows, [](const Json& row, std::string& line) {
        std::string text;
        std::string device;
        if (!text_field(row, "transcription", text) || !text_field(row, "device", device)) return false;
        std::string label = "unknown";
        if (auto it = row.find("speaker_name"); it != row.end() && !it->is_null()) {
          if (!it->is_string()) return false;
          label = it->get<std::string>();
        }
        line = "  [" + label + "] " + std::string(trim_white_space(text));
        return true;
      });
  if (!audio.empty()) {
    lines.emplace_back("Recent audio/speech:");
    const std::size_t used = append_within(lines, audio, audio_cap);
    lines.emplace_back();
    remaining = used < remaining ? remaining - used : 0;
  }

  std::int64_t accessibility_count = 0;
  if (!count_rows.empty() && count_rows[0].is_object()) (void)int_field(count_rows[0], "cnt", accessibility_count);

  if (accessibility_count > 5) {
    const std::vector<std::string> snippets = decode_rows<std::string>(
        accessibility_rows, [](const Json& row, std::string& line) {
          std::string app;
          std::string window;
          std::string snippet;
          if (!text_field(row, "app_name", app) || !text_field(row, "window_name", window) ||
              !text_field(row, "snippet", snippet)) {
            return false;
          }
          std::string text(trim_white_space(snippet));
          std::replace(text.begin(), text.end(), '\n', ' ');
          line = "  [" + app + "] " + std::string(base::utf8_prefix(text, 150));
          return true;
        });
    if (!snippets.empty()) {
      lines.emplace_back("Screen content (accessibility):");
      (void)append_within(lines, snippets, remaining);
      activity_log()->debug("suggestions: using accessibility data ({} snippets)", snippets.size());
    }
  } else {
    const std::vector<std::string> snippets = decode_rows<std::string>(
        ocr_rows, [](const Json& row, std::string& line) {
          std::string snippet;
          if (!text_field(row, "snippet", snippet)) return false;
          line = "  \"" + std::string(trim_white_space(snippet)) + "\"";
          return true;
        });
    if (!snippets.empty()) {
      lines.emplace_back("Screen text (OCR):");
      (void)append_within(lines, snippets, remaining);
      activity_log()->info("suggestions: using OCR data ({} snippets, no accessibility available)", snippets.size());
    }
  }

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

void tag_recent_frames(const std::string& engine, const std::vector<std::string>& tags) {
  static const std::string frames_sql =
      "SELECT id FROM frames WHERE " + since("timestamp", "-10 minutes", ">=") + " ORDER BY timestamp DESC LIMIT 10";
  base::HttpClient& client = engine_client();
  const auto post = [&](std::string url, std::string body) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = base::JsonBody{std::move(body)};
    request.connect_timeout = 5s;
    request.timeout = 5s;
    return client.send(request);
  };
  const auto failed = [](const std::string& why) { activity_log()->warn("suggestions: failed to store tags: {}", why); };
  base::Result<base::HttpResponse> answer = post(engine + "/raw_sql", base::dump_json(Json{{"query", frames_sql}}));
  if (!answer) return failed("fetch frames: " + answer.error().message);
  if (answer->status < 200 || answer->status > 299) return failed("failed to fetch recent frames");
  std::vector<std::int64_t> ids;
  try {
    const Json rows = Json::parse(answer->body);
    if (!rows.is_array()) return failed("parse frames: the answer is not a list");
    for (const Json& row : rows) {
      std::int64_t id = 0;
      if (!row.is_object() || !int_field(row, "id", id)) return failed("parse frames: a row has no integer id");
      ids.push_back(id);
    }
  } catch (const Json::exception& e) {
    return failed(std::string("parse frames: ") + e.what());
  }
  if (ids.empty()) return;  // nothing recorded lately (a paused recording): nothing to say
  const std::string body = base::dump_json(Json{{"tags", tags}});
  std::size_t tagged = 0;
  for (const std::int64_t id : ids) {
    if (post(engine + "/tags/vision/" + std::to_string(id), body)) ++tagged;
  }
  activity_log()->info("suggestions: tagged {}/{} frames with {} tags", tagged, ids.size(), tags.size());
}

}  // namespace glimmerbox::app::suggestions
