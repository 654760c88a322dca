#include "glimmerbox/engine/sync/sync_provider.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/immediate_tx.h"

namespace glimmerbox::engine::sync {

namespace {

using core::sync::BlobType;
using core::sync::PendingBlob;
using core::sync::SyncErrorKind;
using core::sync::SyncResult;
using core::sync::sync_fail;

std::shared_ptr<spdlog::logger> provider_log() { return base::logger("glimmerbox_engine::sync_provider"); }

std::string json_int_array(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::int64_t id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  out += ']';
  return out;
}

// Rows of one collection: the chunk and the ids of its main table's rows.
struct Collected {
  SyncChunk chunk;
  std::vector<std::int64_t> ids;
  std::vector<std::string_view> search_parts;  // views into the chunk's records
};

// Reads `name` into `out`; the first failure is kept in `error`.
template <class T>
void read_into(const db::Row& row, std::string_view name, T& out, std::optional<base::Error>& error) {
  if (error) return;
  base::Result<T> value = row.get<T>(name);
  if (value) {
    out = std::move(*value);
  } else {
    error = std::move(value.error());
  }
}

// The columns each kind's selection reads; the WHERE and ORDER BY follow.
constexpr std::string_view kTranscriptColumns =
    "SELECT id, timestamp, transcription, device, is_input_device, speaker_id FROM audio_transcriptions ";
constexpr std::string_view kFrameColumns =
    "SELECT f.id, f.timestamp, f.offset_index, f.app_name, f.window_name, f.browser_url, f.device_name, "
    "COALESCE(f.cloud_blob_id, vc.cloud_blob_id) AS cloud_blob_id FROM frames f "
    "LEFT JOIN video_chunks vc ON vc.id = f.video_chunk_id ";
constexpr std::string_view kOcrSelect =
    "SELECT frame_id, text, focused, app_name, window_name FROM ocr_text "
    "WHERE frame_id IN (SELECT value FROM json_each(?1)) ORDER BY frame_id, rowid";
constexpr std::string_view kAccessibilityColumns =
    "SELECT id, timestamp, COALESCE(app_name, '') AS app_name, COALESCE(window_name, '') AS window_name, "
    "COALESCE(full_text, '') AS full_text, browser_url FROM frames ";
constexpr std::string_view kUiEventColumns =
    "SELECT id, timestamp, session_id, relative_ms, event_type, x, y, delta_x, delta_y, button, click_count, "
    "key_code, modifiers, text_content, text_length, app_name, app_pid, window_title, browser_url, element_role, "
    "element_name, element_value, element_description, element_automation_id, element_bounds, frame_id "
    "FROM ui_events ";

// The selections of the upload service: the oldest unsynced rows (partial indexes hold exactly
// those, so a cycle costs the same however much was synced before).
const std::string kTranscriptSelect =
    std::string(kTranscriptColumns) + "WHERE synced_at IS NULL ORDER BY timestamp ASC, id ASC LIMIT ?1";
const std::string kFrameSelect =
    std::string(kFrameColumns) + "WHERE f.synced_at IS NULL ORDER BY f.timestamp ASC, f.id ASC LIMIT ?1";
const std::string kAccessibilitySelect = std::string(kAccessibilityColumns) +
                                         "WHERE synced_at IS NULL AND text_source = 'accessibility' "
                                         "ORDER BY timestamp ASC, id ASC LIMIT ?1";
// Without statistics the planner would take ui_events' plain index on synced_at for the IS NULL
// test and then sort the whole backlog on every cycle; the partial index gives the order.
const std::string kUiEventSelect =
    "SELECT id, timestamp, session_id, relative_ms, event_type, x, y, delta_x, delta_y, button, click_count, "
    "key_code, modifiers, text_content, text_length, app_name, app_pid, window_title, browser_url, element_role, "
    "element_name, element_value, element_description, element_automation_id, element_bounds, frame_id "
    "FROM ui_events INDEXED BY idx_ui_events_unsynced WHERE synced_at IS NULL ORDER BY timestamp ASC, id ASC LIMIT ?1";

// The archive's selections: rows recorded here (imported ones carry a sync id) after the cursor
// (?1 timestamp, ?2 id) and before the cutoff ?3, in (timestamp, id) order, at most ?4.
const std::string kArchiveTranscriptSelect =
    std::string(kTranscriptColumns) +
    "WHERE sync_id IS NULL AND (timestamp, id) > (?1, ?2) AND timestamp < ?3 ORDER BY timestamp ASC, id ASC LIMIT ?4";
const std::string kArchiveFrameSelect =
    std::string(kFrameColumns) +
    "WHERE f.sync_id IS NULL AND (f.timestamp, f.id) > (?1, ?2) AND f.timestamp < ?3 "
    "ORDER BY f.timestamp ASC, f.id ASC LIMIT ?4";
const std::string kArchiveAccessibilitySelect =
    std::string(kAccessibilityColumns) +
    "WHERE sync_id IS NULL AND text_source = 'accessibility' AND (timestamp, id) > (?1, ?2) AND timestamp < ?3 "
    "ORDER BY timestamp ASC, id ASC LIMIT ?4";
const std::string kArchiveUiEventSelect =
    std::string(kUiEventColumns) +
    "WHERE sync_id IS NULL AND (timestamp, id) > (?1, ?2) AND timestamp < ?3 ORDER BY timestamp ASC, id ASC LIMIT ?4";

// The main selection of `type` (`sql` bound to `values`) with its records; the failure carries
// the kind's message.
template <class... Values>
base::Result<Collected> collect(db::Connection& c, BlobType type, const std::string& sql, const Values&... values) {
  Collected out;
  std::optional<base::Error> error;
  const auto fail_with = [](std::string_view what, const base::Error& cause) {
    return base::fail(base::ErrorCode::kInternal, std::string(what) + cause.message);
  };
  switch (type) {
    case BlobType::kTranscripts: {
      auto statement = c.query(sql, values...);
      if (!statement) return fail_with("failed to query transcriptions: ", statement.error());
      auto rows = statement->fetch_all([&](const db::Row& row) -> base::Result<std::int64_t> {
        TranscriptionRecord r;
        r.sync_id = base::random_uuid_v4();
        std::int64_t id = 0;
        read_into(row, "id", id, error);
        read_into(row, "timestamp", r.timestamp, error);
        read_into(row, "transcription", r.transcription, error);
        read_into(row, "device", r.device, error);
        read_into(row, "is_input_device", r.is_input_device, error);
        read_into(row, "speaker_id", r.speaker_id, error);
        if (error) return base::fail(*error);
        out.chunk.transcriptions.push_back(std::move(r));
        return id;
      });
      if (!rows) return fail_with("failed to query transcriptions: ", rows.error());
      out.ids = std::move(*rows);
      break;
    }
    case BlobType::kOcr: {
      auto statement = c.query(sql, values...);
      if (!statement) return fail_with("failed to query frames: ", statement.error());
      std::unordered_map<std::int64_t, std::size_t> frame_index;
      auto rows = statement->fetch_all([&](const db::Row& row) -> base::Result<std::int64_t> {
        FrameRecord r;
        r.sync_id = base::random_uuid_v4();
        std::int64_t id = 0;
        read_into(row, "id", id, error);
        read_into(row, "timestamp", r.timestamp, error);
        read_into(row, "offset_index", r.offset_index, error);
        read_into(row, "app_name", r.app_name, error);
        read_into(row, "window_name", r.window_name, error);
        read_into(row, "browser_url", r.browser_url, error);
        read_into(row, "device_name", r.device_name, error);
        read_into(row, "cloud_blob_id", r.cloud_frame_path, error);
        if (error) return base::fail(*error);
        frame_index.emplace(id, out.chunk.frames.size());
        out.chunk.frames.push_back(std::move(r));
        return id;
      });
      if (!rows) return fail_with("failed to query frames: ", rows.error());
      out.ids = std::move(*rows);
      if (out.ids.empty()) break;
      auto ocr = c.query(kOcrSelect, json_int_array(out.ids));
      if (!ocr) return fail_with("failed to query OCR: ", ocr.error());
      auto ocr_rows = ocr->fetch_all([&](const db::Row& row) -> base::Result<bool> {
        std::int64_t frame_id = 0;
        OcrRecord r;
        std::optional<bool> focused;
        read_into(row, "frame_id", frame_id, error);
        read_into(row, "text", r.text, error);
        read_into(row, "focused", focused, error);
        read_into(row, "app_name", r.app_name, error);
        read_into(row, "window_name", r.window_name, error);
        if (error) return base::fail(*error);
        auto frame = frame_index.find(frame_id);
        if (frame == frame_index.end()) return false;
        r.sync_id = base::random_uuid_v4();
        r.frame_sync_id = out.chunk.frames[frame->second].sync_id;
        r.focused = focused.value_or(false);
        out.chunk.ocr_records.push_back(std::move(r));
        return true;
      });
      if (!ocr_rows) return fail_with("failed to query OCR: ", ocr_rows.error());
      break;
    }
    case BlobType::kAccessibility: {
      auto statement = c.query(sql, values...);
      if (!statement) return fail_with("failed to query accessibility frames: ", statement.error());
      auto rows = statement->fetch_all([&](const db::Row& row) -> base::Result<std::int64_t> {
        AccessibilityRecord r;
        r.sync_id = base::random_uuid_v4();
        std::int64_t id = 0;
        read_into(row, "id", id, error);
        read_into(row, "timestamp", r.timestamp, error);
        read_into(row, "app_name", r.app_name, error);
        read_into(row, "window_name", r.window_name, error);
        read_into(row, "full_text", r.text_content, error);
        read_into(row, "browser_url", r.browser_url, error);
        if (error) return base::fail(*error);
        out.chunk.accessibility_records.push_back(std::move(r));
        return id;
      });
      if (!rows) return fail_with("failed to query accessibility frames: ", rows.error());
      out.ids = std::move(*rows);
      break;
    }
    case BlobType::kInput: {
      auto statement = c.query(sql, values...);
      if (!statement) return fail_with("failed to query ui_events: ", statement.error());
      auto rows = statement->fetch_all([&](const db::Row& row) -> base::Result<std::int64_t> {
        UiEventSyncRecord r;
        r.sync_id = base::random_uuid_v4();
        std::int64_t id = 0;
        read_into(row, "id", id, error);
        read_into(row, "timestamp", r.timestamp, error);
        read_into(row, "event_type", r.event_type, error);
        read_into(row, "app_name", r.app_name, error);
        read_into(row, "window_title", r.window_title, error);
        read_into(row, "browser_url", r.browser_url, error);
        read_into(row, "text_content", r.text_content, error);
        read_into(row, "x", r.x, error);
        read_into(row, "y", r.y, error);
        read_into(row, "key_code", r.key_code, error);
        read_into(row, "modifiers", r.modifiers, error);
        read_into(row, "element_role", r.element_role, error);
        read_into(row, "element_name", r.element_name, error);
        read_into(row, "session_id", r.session_id, error);
        read_into(row, "relative_ms", r.relative_ms, error);
        read_into(row, "delta_x", r.delta_x, error);
        read_into(row, "delta_y", r.delta_y, error);
        read_into(row, "button", r.button, error);
        read_into(row, "click_count", r.click_count, error);
        read_into(row, "text_length", r.text_length, error);
        read_into(row, "app_pid", r.app_pid, error);
        read_into(row, "element_value", r.element_value, error);
        read_into(row, "element_description", r.element_description, error);
        read_into(row, "element_automation_id", r.element_automation_id, error);
        read_into(row, "element_bounds", r.element_bounds, error);
        read_into(row, "frame_id", r.frame_id, error);
        if (error) return base::fail(*error);
        out.chunk.ui_events.push_back(std::move(r));
        return id;
      });
      if (!rows) return fail_with("failed to query ui_events: ", rows.error());
      out.ids = std::move(*rows);
      break;
    }
    default:
      break;
  }
  return out;
}

// The texts the search tokens are made from: OCR texts, transcriptions, accessibility texts,
// then each UI event's text and application, joined by single blanks.
std::optional<std::string> search_text_of(const SyncChunk& chunk) {
  std::string text;
  bool first = true;
  const auto add = [&](std::string_view part) {
    if (!first) text += ' ';
    text += part;
    first = false;
  };
  for (const OcrRecord& r : chunk.ocr_records) add(r.text);
  for (const TranscriptionRecord& r : chunk.transcriptions) add(r.transcription);
  for (const AccessibilityRecord& r : chunk.accessibility_records) add(r.text_content);
  for (const UiEventSyncRecord& r : chunk.ui_events) {
    if (r.text_content) add(*r.text_content);
    if (r.app_name) add(*r.app_name);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<db::SyncMarkTable> mark_table(BlobType type) {
  switch (type) {
    case BlobType::kTranscripts: return db::SyncMarkTable::AudioTranscriptions;
    case BlobType::kOcr: return db::SyncMarkTable::Frames;
    case BlobType::kAccessibility: return db::SyncMarkTable::AccessibilityFrames;
    case BlobType::kInput: return db::SyncMarkTable::UiEvents;
    default: return std::nullopt;
  }
}

std::string_view mark_name(BlobType type) {
  switch (type) {
    case BlobType::kTranscripts: return "transcriptions";
    case BlobType::kOcr: return "frames";
    case BlobType::kAccessibility: return "accessibility";
    default: return "ui_events";
  }
}

// ---- Import ------------------------------------------------------------------------------------

base::Error step_error(std::string_view step, const base::Error& cause) {
  return base::Error(base::ErrorCode::kInternal, std::string(step) + cause.message);
}

// Whether the look-up statement finds a row of `sync_id`.
base::Result<bool> row_found(db::Connection& c, std::string_view sql, const std::string& sync_id) {
  auto statement = c.query(sql, sync_id);
  if (!statement) return base::fail(std::move(statement.error()));
  auto step = statement->step();
  if (!step) return base::fail(std::move(step.error()));
  return *step;
}

// Whether the record `sync_id` is here already, or was here and the user deleted it: either
// way it is not imported (again).
base::Result<bool> exists(db::Connection& c, std::string_view sql, const std::string& sync_id) {
  auto held = row_found(c, sql, sync_id);
  if (!held || *held) return held;
  return row_found(c, "SELECT 1 FROM sync_deleted_records WHERE sync_id = ?1", sync_id);
}

base::Result<void> execute(base::Result<db::Statement> statement) {
  if (!statement) return base::fail(std::move(statement.error()));
  auto done = statement->execute();
  if (!done) return base::fail(std::move(done.error()));
  return {};
}

base::Result<ImportStats> import_rows(db::Connection& c, const SyncChunk& chunk) {
  ImportStats stats;
  const std::string& machine = chunk.machine_id;
  const auto now = [] { return base::format_rfc3339(base::now_utc()); };

  // An imported screen frame is searchable by its OCR text, as a captured one is.
  std::unordered_map<std::string_view, std::string> frame_text;
  for (const OcrRecord& r : chunk.ocr_records) {
    std::string& text = frame_text[r.frame_sync_id];
    if (!text.empty() && !r.text.empty()) text += '\n';
    text += r.text;
  }

  for (const FrameRecord& f : chunk.frames) {
    auto found = exists(c, "SELECT id FROM frames WHERE sync_id = ?1", f.sync_id);
    if (!found) return base::fail(step_error("failed to check frame: ", found.error()));
    if (*found) {
      ++stats.records_skipped;
      continue;
    }
    auto chunk_row = c.query(
        "INSERT INTO video_chunks (file_path, device_name, sync_id, machine_id) VALUES ('cloud://' || ?1, ?2, ?1, ?3) "
        "ON CONFLICT DO NOTHING RETURNING id",
        f.sync_id, f.device_name, machine);
    if (!chunk_row) return base::fail(step_error("failed to create video_chunk: ", chunk_row.error()));
    auto chunk_id = chunk_row->fetch_optional([](const db::Row& row) { return row.get<std::int64_t>(0); });
    if (!chunk_id) return base::fail(step_error("failed to create video_chunk: ", chunk_id.error()));
    if (!*chunk_id) {
      ++stats.records_skipped;
      continue;
    }
    std::optional<std::string> full_text;
    if (auto text = frame_text.find(f.sync_id); text != frame_text.end() && !text->second.empty()) {
      full_text = text->second;
    }
    auto inserted = execute(c.query("INSERT INTO frames (video_chunk_id, offset_index, timestamp, app_name, "
                                       "window_name, browser_url, device_name, sync_id, machine_id, synced_at, "
                                       "full_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                                       **chunk_id, f.offset_index, f.timestamp, f.app_name, f.window_name,
                                       f.browser_url, f.device_name, f.sync_id, machine, now(), full_text));
    if (!inserted) return base::fail(step_error("failed to insert frame: ", inserted.error()));
    ++stats.frames_imported;
  }

  std::unordered_map<std::string, std::int64_t> local_frames;
  std::unordered_map<std::string_view, const FrameRecord*> frame_records;
  if (!chunk.frames.empty()) {
    std::string ids = "[";
    for (const FrameRecord& f : chunk.frames) {
      if (ids.size() > 1) ids += ',';
      ids += '"';
      for (char ch : f.sync_id) {
        if (ch == '"' || ch == '\\') ids += '\\';
        if (static_cast<unsigned char>(ch) < 0x20) continue;  // never in a sync id; kept out of the JSON
        ids += ch;
      }
      ids += '"';
      frame_records[f.sync_id] = &f;
    }
    ids += ']';
    auto statement = c.query("SELECT sync_id, id FROM frames WHERE sync_id IN (SELECT value FROM json_each(?1))", ids);
    if (!statement) return base::fail(step_error("failed to get frame IDs: ", statement.error()));
    auto rows = statement->fetch_all([&](const db::Row& row) -> base::Result<bool> {
      auto sync_id = row.get<std::string>("sync_id");
      auto id = row.get<std::int64_t>("id");
      if (!sync_id) return base::fail(std::move(sync_id.error()));
      if (!id) return base::fail(std::move(id.error()));
      local_frames[*sync_id] = *id;
      return true;
    });
    if (!rows) return base::fail(step_error("failed to get frame IDs: ", rows.error()));
  }

  for (const OcrRecord& r : chunk.ocr_records) {
    auto frame = local_frames.find(r.frame_sync_id);
    if (frame == local_frames.end()) {
      ++stats.records_skipped;
      continue;
    }
    auto found = exists(c, "SELECT 1 FROM ocr_text WHERE sync_id = ?1", r.sync_id);
    if (!found) return base::fail(step_error("failed to check OCR: ", found.error()));
    if (*found) {
      ++stats.records_skipped;
      continue;
    }
    std::optional<std::string> app = r.app_name;
    std::optional<std::string> window = r.window_name;
    if (auto record = frame_records.find(r.frame_sync_id); record != frame_records.end()) {
      if (!app) app = record->second->app_name;
      if (!window) window = record->second->window_name;
    }
    auto inserted = execute(c.query("INSERT INTO ocr_text (frame_id, text, focused, app_name, window_name, sync_id, "
                                       "synced_at) VALUES (?1, ?2, ?3, COALESCE(?4, ''), ?5, ?6, ?7)",
                                       frame->second, r.text, r.focused, app, window, r.sync_id, now()));
    if (!inserted) return base::fail(step_error("failed to insert OCR: ", inserted.error()));
    ++stats.ocr_imported;
  }

  for (const TranscriptionRecord& r : chunk.transcriptions) {
    auto found = exists(c, "SELECT 1 FROM audio_transcriptions WHERE sync_id = ?1", r.sync_id);
    if (!found) return base::fail(step_error("failed to check transcription: ", found.error()));
    if (*found) {
      ++stats.records_skipped;
      continue;
    }
    auto chunk_row = c.query(
        "INSERT INTO audio_chunks (file_path, timestamp, sync_id, machine_id) VALUES ('cloud://' || ?1, ?2, ?1, ?3) "
        "RETURNING id",
        r.sync_id, r.timestamp, machine);
    if (!chunk_row) return base::fail(step_error("failed to create audio_chunk: ", chunk_row.error()));
    auto chunk_id = chunk_row->fetch_one([](const db::Row& row) { return row.get<std::int64_t>(0); });
    if (!chunk_id) return base::fail(step_error("failed to create audio_chunk: ", chunk_id.error()));
    auto inserted = execute(c.query("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, "
                                       "transcription, device, is_input_device, speaker_id, sync_id, synced_at) "
                                       "VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                       *chunk_id, r.timestamp, r.transcription, r.device, r.is_input_device,
                                       r.speaker_id, r.sync_id, now()));
    if (!inserted) return base::fail(step_error("failed to insert transcription: ", inserted.error()));
    ++stats.transcriptions_imported;
  }

  for (const AccessibilityRecord& r : chunk.accessibility_records) {
    auto found = exists(c, "SELECT 1 FROM frames WHERE sync_id = ?1", r.sync_id);
    if (!found) return base::fail(step_error("failed to check accessibility frame: ", found.error()));
    if (*found) {
      ++stats.records_skipped;
      continue;
    }
    auto inserted = execute(c.query("INSERT INTO frames (timestamp, app_name, window_name, browser_url, full_text, "
                                       "text_source, sync_id, machine_id, synced_at) "
                                       "VALUES (?1, ?2, ?3, ?4, ?5, 'accessibility', ?6, ?7, ?8)",
                                       r.timestamp, r.app_name, r.window_name, r.browser_url, r.text_content,
                                       r.sync_id, machine, now()));
    if (!inserted) return base::fail(step_error("failed to insert accessibility as frame: ", inserted.error()));
    ++stats.accessibility_imported;
  }

  for (const UiEventSyncRecord& r : chunk.ui_events) {
    auto found = exists(c, "SELECT 1 FROM ui_events WHERE sync_id = ?1", r.sync_id);
    if (!found) return base::fail(step_error("failed to check ui_event: ", found.error()));
    if (*found) {
      ++stats.records_skipped;
      continue;
    }
    auto statement = c.prepare(
        "INSERT INTO ui_events (timestamp, event_type, app_name, window_title, browser_url, text_content, x, y, "
        "key_code, modifiers, element_role, element_name, session_id, relative_ms, delta_x, delta_y, button, "
        "click_count, text_length, app_pid, element_value, element_description, element_automation_id, "
        "element_bounds, frame_id, sync_id, machine_id, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)");
    if (statement) {
      // The local column is never empty: an absent relative time is the column's default.
      statement->bind_all(r.timestamp, r.event_type, r.app_name, r.window_title, r.browser_url, r.text_content, r.x,
                          r.y, r.key_code, r.modifiers, r.element_role, r.element_name, r.session_id,
                          r.relative_ms.value_or(0), r.delta_x, r.delta_y, r.button, r.click_count, r.text_length,
                          r.app_pid, r.element_value, r.element_description, r.element_automation_id,
                          r.element_bounds, r.frame_id, r.sync_id, machine, now());
    }
    auto inserted = execute(std::move(statement));
    if (!inserted) return base::fail(step_error("failed to insert ui_event: ", inserted.error()));
    ++stats.ui_events_imported;
  }
  return stats;
}

}  // namespace

EngineSyncProvider::EngineSyncProvider(std::string machine_id, std::shared_ptr<db::DatabaseManager> db)
    : machine_id_(std::move(machine_id)), db_(std::move(db)) {}

base::Task<SyncResult<std::vector<PendingBlob>>> EngineSyncProvider::get_pending_data(BlobType type,
                                                                                      std::uint64_t limit) {
  if (!mark_table(type) || limit == 0) co_return std::vector<PendingBlob>{};
  const auto bound = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  const std::string* sql = nullptr;
  switch (type) {
    case BlobType::kTranscripts: sql = &kTranscriptSelect; break;
    case BlobType::kOcr: sql = &kFrameSelect; break;
    case BlobType::kAccessibility: sql = &kAccessibilitySelect; break;
    default: sql = &kUiEventSelect; break;
  }
  auto reading = db_->read_pool->run([type, bound, sql](db::Connection& c) { return collect(c, type, *sql, bound); });
  base::Result<Collected> collected = co_await std::move(reading);
  if (!collected) co_return sync_fail(SyncErrorKind::kDatabase, collected.error().message);
  if (collected->ids.empty()) co_return std::vector<PendingBlob>{};

  SyncChunk& chunk = collected->chunk;
  chunk.schema_version = kChunkSchemaVersion;
  chunk.machine_id = machine_id_;
  // Rows come in timestamp order: the first and last of the kind's records bound the chunk.
  const auto bounds = [&]() -> std::pair<std::string, std::string> {
    switch (type) {
      case BlobType::kTranscripts: return {chunk.transcriptions.front().timestamp, chunk.transcriptions.back().timestamp};
      case BlobType::kOcr: return {chunk.frames.front().timestamp, chunk.frames.back().timestamp};
      case BlobType::kAccessibility:
        return {chunk.accessibility_records.front().timestamp, chunk.accessibility_records.back().timestamp};
      default: return {chunk.ui_events.front().timestamp, chunk.ui_events.back().timestamp};
    }
  }();
  chunk.time_start = bounds.first;
  chunk.time_end = bounds.second;
  PendingBlob blob;
  blob.data = chunk.to_json();
  blob.time_start = chunk.time_start;
  blob.time_end = chunk.time_end;
  blob.search_text = search_text_of(chunk);
  blob.row_ids = std::move(collected->ids);
  std::vector<PendingBlob> out;
  out.push_back(std::move(blob));
  co_return out;
}

base::Task<SyncResult<void>> EngineSyncProvider::mark_synced(BlobType type, const PendingBlob& blob, std::string) {
  const std::optional<db::SyncMarkTable> table = mark_table(type);
  if (!table) co_return SyncResult<void>();
  auto marking = db::mark_synced(*db_, *table, base::format_rfc3339(base::now_utc()), blob.row_ids);
  base::Result<void> marked = co_await std::move(marking);
  if (!marked) {
    co_return sync_fail(SyncErrorKind::kDatabase,
                        "failed to mark " + std::string(mark_name(type)) + " synced: " + marked.error().message);
  }
  co_return SyncResult<void>();
}

base::Task<SyncResult<ImportStats>> EngineSyncProvider::import_sync_chunk(const SyncChunk& chunk) {
  if (chunk.machine_id == machine_id_) {
    provider_log()->debug("skipping own chunk from machine {}", chunk.machine_id);
    ImportStats stats;
    stats.records_skipped = chunk.record_count();
    co_return stats;
  }
  if (chunk.record_count() == 0) co_return ImportStats{};
  auto beginning = db::begin_immediate_with_retry(db_->write_semaphore, db_->write_pool);
  base::Result<db::ImmediateTx> tx = co_await std::move(beginning);
  if (!tx) co_return sync_fail(SyncErrorKind::kDatabase, "failed to begin import: " + tx.error().message);
  auto importing = tx->run([&chunk](db::Connection& c) { return import_rows(c, chunk); });
  base::Result<ImportStats> stats = co_await std::move(importing);
  // Leaving with the guard open rolls the whole chunk back.
  if (!stats) co_return sync_fail(SyncErrorKind::kDatabase, stats.error().message);
  auto committing = tx->commit();
  base::Result<void> committed = co_await std::move(committing);
  if (!committed) co_return sync_fail(SyncErrorKind::kDatabase, "failed to commit import: " + committed.error().message);
  co_return std::move(*stats);
}

std::string_view unsynced_select_sql(BlobType type) {
  switch (type) {
    case BlobType::kTranscripts: return kTranscriptSelect;
    case BlobType::kOcr: return kFrameSelect;
    case BlobType::kAccessibility: return kAccessibilitySelect;
    case BlobType::kInput: return kUiEventSelect;
    default: return {};
  }
}

base::Task<base::Result<std::optional<ArchiveChunk>>> collect_archive_chunk(db::DatabaseManager& db,
                                                                            std::string machine_id,
                                                                            ArchiveCursors from, std::string cutoff,
                                                                            std::int64_t limit) {
  auto reading = db.read_pool->run([&from, &cutoff, limit](db::Connection& c) -> base::Result<std::optional<ArchiveChunk>> {
    ArchiveChunk out;
    out.next = from;
    struct Part {
      BlobType type;
      const std::string* sql;
      ArchiveCursor* cursor;
    };
    const Part parts[] = {{BlobType::kOcr, &kArchiveFrameSelect, &out.next.frames},
                          {BlobType::kTranscripts, &kArchiveTranscriptSelect, &out.next.transcriptions},
                          {BlobType::kAccessibility, &kArchiveAccessibilitySelect, &out.next.accessibility},
                          {BlobType::kInput, &kArchiveUiEventSelect, &out.next.ui_events}};
    std::vector<std::string_view> times;
    for (const Part& part : parts) {
      base::Result<Collected> rows = collect(c, part.type, *part.sql, part.cursor->timestamp, part.cursor->id, cutoff, limit);
      if (!rows) return base::fail(std::move(rows.error()));
      if (rows->ids.empty()) continue;
      SyncChunk& got = rows->chunk;
      std::string last;
      switch (part.type) {
        case BlobType::kOcr:
          last = got.frames.back().timestamp;
          std::move(got.frames.begin(), got.frames.end(), std::back_inserter(out.chunk.frames));
          std::move(got.ocr_records.begin(), got.ocr_records.end(), std::back_inserter(out.chunk.ocr_records));
          break;
        case BlobType::kTranscripts:
          last = got.transcriptions.back().timestamp;
          std::move(got.transcriptions.begin(), got.transcriptions.end(), std::back_inserter(out.chunk.transcriptions));
          break;
        case BlobType::kAccessibility:
          last = got.accessibility_records.back().timestamp;
          std::move(got.accessibility_records.begin(), got.accessibility_records.end(),
                    std::back_inserter(out.chunk.accessibility_records));
          break;
        default:
          last = got.ui_events.back().timestamp;
          std::move(got.ui_events.begin(), got.ui_events.end(), std::back_inserter(out.chunk.ui_events));
          break;
      }
      if (static_cast<std::int64_t>(rows->ids.size()) >= limit) {
        out.more = true;
        // A full table may hold more rows from its last one on: nothing before that is left.
        if (!out.complete_until || last < *out.complete_until) out.complete_until = last;
      }
      *part.cursor = ArchiveCursor{std::move(last), rows->ids.back()};
    }
    if (out.chunk.record_count() == 0) return std::optional<ArchiveChunk>();
    for (const FrameRecord& r : out.chunk.frames) times.push_back(r.timestamp);
    for (const TranscriptionRecord& r : out.chunk.transcriptions) times.push_back(r.timestamp);
    for (const AccessibilityRecord& r : out.chunk.accessibility_records) times.push_back(r.timestamp);
    for (const UiEventSyncRecord& r : out.chunk.ui_events) times.push_back(r.timestamp);
    const auto [lowest, highest] = std::minmax_element(times.begin(), times.end());
    out.chunk.time_start = std::string(*lowest);
    out.chunk.time_end = std::string(*highest);
    return std::optional<ArchiveChunk>(std::move(out));
  });
  base::Result<std::optional<ArchiveChunk>> collected = co_await std::move(reading);
  if (collected && *collected) {
    (*collected)->chunk.schema_version = kChunkSchemaVersion;
    (*collected)->chunk.machine_id = std::move(machine_id);
  }
  co_return collected;
}

}  // namespace glimmerbox::engine::sync
