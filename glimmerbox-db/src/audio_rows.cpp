#include "glimmerbox/db/audio_rows.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/text_position.h"
#include "frame_rows.h"
#include "immediate_write.h"
#include "statement_helpers.h"
#include "tokenizer/utf8.h"

namespace glimmerbox::db {

namespace {

using detail::timestamp_column;

auto db_log() { return base::logger("glimmerbox_db::db"); }

// The window of the cross-device duplicate check, and how many recent rows it compares.
constexpr auto kDuplicateWindow = std::chrono::seconds(45);
constexpr int kDuplicateRows = 50;
// How much of a skipped duplicate the debug line shows.
constexpr std::size_t kLoggedTextBytes = 50;

constexpr std::string_view kChunkRowColumns =
    "SELECT ac.id, ac.file_path, at.transcription, at.transcription_engine, at.offset_index, "
    "COALESCE(at.timestamp, ac.timestamp) as timestamp, at.device, at.is_input_device "
    "FROM audio_chunks ac LEFT JOIN audio_transcriptions at ON ac.id = at.audio_chunk_id ";
// Speech the user deleted (a speaker's or a range's chunk kept without its transcript) is never
// handed out to be transcribed again.
constexpr std::string_view kNotDeletedSpeech =
    " AND NOT EXISTS (SELECT 1 FROM audio_chunks_settled s WHERE s.audio_chunk_id = ac.id AND s.reason = 'deleted') ";

// Letters and digits of any script, by the C library's C.UTF-8 tables (created once, never
// freed); without that locale only ASCII is recognised.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view whole_character_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void log_skipped_duplicate(std::string_view trimmed) {
  db_log()->debug("Skipping duplicate transcription (cross-device): {}",
                  whole_character_prefix(trimmed, kLoggedTextBytes));
}

base::Result<AudioChunkRow> read_chunk_row(const Row& row) {
  AudioChunkRow out;
  auto id = row.get<std::int64_t>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.id = *id;
  auto path = row.get<std::string>("file_path");
  if (!path) return std::unexpected(std::move(path.error()));
  out.file_path = std::move(*path);
  auto transcription = row.get<std::optional<std::string>>("transcription");
  if (!transcription) return std::unexpected(std::move(transcription.error()));
  out.transcription = std::move(*transcription);
  auto engine = row.get<std::optional<std::string>>("transcription_engine");
  if (!engine) return std::unexpected(std::move(engine.error()));
  out.transcription_engine = std::move(*engine);
  auto offset = row.get<std::optional<std::int64_t>>("offset_index");
  if (!offset) return std::unexpected(std::move(offset.error()));
  out.offset_index = *offset;
  auto device = row.get<std::optional<std::string>>("device");
  if (!device) return std::unexpected(std::move(device.error()));
  out.device = std::move(*device);
  auto is_input = row.get<std::optional<bool>>("is_input_device");
  if (!is_input) return std::unexpected(std::move(is_input.error()));
  out.is_input_device = *is_input;
  auto timestamp = timestamp_column(row, "timestamp");
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  out.timestamp = *timestamp;
  return out;
}

// Submits `op` and waits for it; the id of the inserted row (0 for an ignored one).
base::Task<base::Result<std::int64_t>> submit_insert(DatabaseManager& db, WriteOp op) {
  auto submit = db.write_queue.submit(std::move(op));
  auto outcome = co_await std::move(submit);
  if (!outcome) co_return base::fail(std::move(outcome.error()));
  co_return outcome->inserted_id().value_or(0);
}

}  // namespace

// ---- Similarity

std::vector<std::string> normalize_words(std::string_view text) {
  // Splitting first and filtering each piece is the same as filtering the whole text first:
  // white space is kept either way, and a piece left empty by the filter is no word.
  std::vector<std::string> words;
  for (const std::string& piece : split_white_space(lowercase_text(text))) {
    std::string word;
    for (std::size_t pos = 0; pos < piece.size();) {
      const auto decoded = tokenizer::decode_utf8(piece, pos);
      if (decoded.code_point != tokenizer::kInvalidCodePoint && is_letter_or_digit(decoded.code_point)) {
        word.append(piece, pos, decoded.length);
      }
      pos += decoded.length;
    }
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

std::string_view trim_non_alphanumeric(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = tokenizer::decode_utf8(text, pos);
    if (decoded.code_point != tokenizer::kInvalidCodePoint && is_letter_or_digit(decoded.code_point)) {
      begin = std::min(begin, pos);
      end = pos + decoded.length;
    }
    pos += decoded.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool is_similar_transcription(std::string_view a, std::string_view b) {
  const std::vector<std::string> words_a = normalize_words(a);
  const std::vector<std::string> words_b = normalize_words(b);
  // Short texts share too few words for a ratio to mean anything.
  if (words_a.size() <= 3 && words_b.size() <= 3) return words_a == words_b;

  const std::unordered_set<std::string> set_a(words_a.begin(), words_a.end());
  const std::unordered_set<std::string> set_b(words_b.begin(), words_b.end());
  std::size_t common = 0;
  for (const std::string& word : set_a) common += set_b.count(word);
  const std::size_t all = set_a.size() + set_b.size() - common;
  if (all > 0 && static_cast<double>(common) / static_cast<double>(all) >= 0.85) return true;

  // One device may have caught only part of what the other heard: the shorter text counts as
  // a duplicate when nearly all of it occurs in the longer one.
  const bool a_shorter = words_a.size() <= words_b.size();
  const std::vector<std::string>& shorter = a_shorter ? words_a : words_b;
  const std::unordered_set<std::string>& longer_set = a_shorter ? set_b : set_a;
  if (shorter.size() < 4) return false;
  std::size_t contained = 0;
  for (const std::string& word : shorter) contained += longer_set.count(word);
  return static_cast<double>(contained) / static_cast<double>(shorter.size()) >= 0.85;
}

// ---- Queue-backed writes

base::Task<base::Result<std::int64_t>> insert_audio_chunk(DatabaseManager& db, std::string file_path,
                                                          std::optional<base::Timestamp> timestamp) {
  auto task = submit_insert(db, WriteOp::InsertAudioChunk{std::move(file_path), timestamp});
  co_return co_await std::move(task);
}

base::Task<base::Result<std::int64_t>> insert_video_chunk(DatabaseManager& db, std::string file_path,
                                                          std::string device_name) {
  auto task = insert_video_chunk_with_fps(db, std::move(file_path), std::move(device_name), 0.5);
  co_return co_await std::move(task);
}

base::Task<base::Result<std::int64_t>> insert_video_chunk_with_fps(DatabaseManager& db, std::string file_path,
                                                                   std::string device_name, double fps) {
  auto task = submit_insert(db, WriteOp::InsertVideoChunk{std::move(file_path), std::move(device_name), fps});
  co_return co_await std::move(task);
}

base::Task<base::Result<std::int64_t>> insert_snapshot_frame(DatabaseManager& db, WriteOp::InsertSnapshotFrame frame) {
  auto task = submit_insert(db, std::move(frame));
  co_return co_await std::move(task);
}

base::Task<base::Result<void>> mark_synced(DatabaseManager& db, SyncMarkTable table, std::string synced_at,
                                           std::vector<std::int64_t> ids) {
  auto submit = db.write_queue.submit(WriteOp::MarkSynced{std::move(synced_at), std::move(ids), table});
  auto outcome = co_await std::move(submit);
  if (!outcome) co_return base::fail(std::move(outcome.error()));
  co_return base::Result<void>();
}

namespace {

// The fields that both transcription writes take from one transcribed segment.
template <class Op>
void set_segment_fields(Op& op, std::int64_t offset_index, std::optional<base::Timestamp> timestamp,
                        std::string transcription_engine, AudioDevice device, std::optional<std::int64_t> speaker_id,
                        std::optional<double> start_time, std::optional<double> end_time) {
  op.offset_index = offset_index;
  op.timestamp = timestamp;
  op.transcription_engine = std::move(transcription_engine);
  op.device = std::move(device.name);
  op.is_input_device = device.device_type == DeviceType::kInput;
  op.speaker_id = speaker_id;
  op.start_time = start_time;
  op.end_time = end_time;
}

}  // namespace

base::Task<base::Result<std::int64_t>> insert_audio_transcription(
    DatabaseManager& db, std::int64_t audio_chunk_id, std::string transcription, std::int64_t offset_index,
    std::string transcription_engine, AudioDevice device, std::optional<std::int64_t> speaker_id,
    std::optional<double> start_time, std::optional<double> end_time, std::optional<base::Timestamp> timestamp) {
  std::string trimmed(trim_white_space(transcription));
  if (trimmed.empty()) co_return 0;
  auto check = is_cross_device_duplicate(db, trimmed);
  auto duplicate = co_await std::move(check);
  if (!duplicate) co_return base::fail(std::move(duplicate.error()));
  if (*duplicate) {
    log_skipped_duplicate(trimmed);
    co_return 0;
  }
  WriteOp::InsertAudioTranscription op;
  op.audio_chunk_id = audio_chunk_id;
  op.transcription = std::move(trimmed);
  set_segment_fields(op, offset_index, timestamp, std::move(transcription_engine), std::move(device), speaker_id,
                     start_time, end_time);
  auto task = submit_insert(db, std::move(op));
  co_return co_await std::move(task);
}

namespace {

// One write for chunk `audio_chunk_id` (0: a new row) and its transcription, left out when the
// text is blank or duplicates a recent one.
base::Task<base::Result<std::int64_t>> submit_chunk_with_transcription(
    DatabaseManager& db, std::int64_t audio_chunk_id, std::string file_path, std::string transcription,
    std::int64_t offset_index, std::string transcription_engine, AudioDevice device,
    std::optional<std::int64_t> speaker_id, std::optional<double> start_time, std::optional<double> end_time,
    std::optional<base::Timestamp> timestamp) {
  bool chunk_only = false;
  const std::string trimmed(trim_white_space(transcription));
  if (!trimmed.empty()) {
    auto check = is_cross_device_duplicate(db, trimmed);
    auto duplicate = co_await std::move(check);
    if (!duplicate) co_return base::fail(std::move(duplicate.error()));
    if (*duplicate) {
      log_skipped_duplicate(trimmed);
      chunk_only = true;
    }
  }

  WriteOp::InsertAudioChunkWithTranscription op;
  op.audio_chunk_id = audio_chunk_id;
  op.file_path = std::move(file_path);
  op.transcription = std::move(transcription);
  set_segment_fields(op, offset_index, timestamp, std::move(transcription_engine), std::move(device), speaker_id,
                     start_time, end_time);
  op.chunk_only = chunk_only;
  auto task = submit_insert(db, std::move(op));
  co_return co_await std::move(task);
}

}  // namespace

base::Task<base::Result<std::int64_t>> insert_audio_chunk_and_transcription(
    DatabaseManager& db, std::string file_path, std::string transcription, std::int64_t offset_index,
    std::string transcription_engine, AudioDevice device, std::optional<std::int64_t> speaker_id,
    std::optional<double> start_time, std::optional<double> end_time, std::optional<base::Timestamp> timestamp) {
  auto lookup = get_audio_chunk_id_by_path(db, file_path);
  auto existing = co_await std::move(lookup);
  if (!existing) co_return base::fail(std::move(existing.error()));
  auto task = submit_chunk_with_transcription(db, existing->value_or(0), std::move(file_path), std::move(transcription),
                                              offset_index, std::move(transcription_engine), std::move(device),
                                              speaker_id, start_time, end_time, timestamp);
  co_return co_await std::move(task);
}

base::Task<base::Result<std::int64_t>> insert_new_audio_chunk_and_transcription(
    DatabaseManager& db, std::string file_path, std::string transcription, std::int64_t offset_index,
    std::string transcription_engine, AudioDevice device, std::optional<std::int64_t> speaker_id,
    std::optional<double> start_time, std::optional<double> end_time, std::optional<base::Timestamp> timestamp) {
  auto task = submit_chunk_with_transcription(db, 0, std::move(file_path), std::move(transcription), offset_index,
                                              std::move(transcription_engine), std::move(device), speaker_id,
                                              start_time, end_time, timestamp);
  co_return co_await std::move(task);
}

// ---- Reads

std::string_view audio_chunk_by_path_sql() { return "SELECT id FROM audio_chunks WHERE file_path = ?1"; }

base::Task<base::Result<std::optional<std::int64_t>>> get_audio_chunk_id_by_path(DatabaseManager& db,
                                                                                std::string file_path) {
  auto task = db.read_pool->run([path = std::move(file_path)](Connection& c) -> base::Result<std::optional<std::int64_t>> {
    auto statement = c.query(audio_chunk_by_path_sql(), path);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->fetch_optional([](const Row& row) { return row.get<std::int64_t>("id"); });
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<bool>> audio_chunk_exists(DatabaseManager& db, std::int64_t id) {
  auto task = db.read_pool->run([id](Connection& c) -> base::Result<bool> {
    auto statement = c.query("SELECT EXISTS(SELECT 1 FROM audio_chunks WHERE id = ?1)", id);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->fetch_one([](const Row& row) { return row.get<bool>(0); });
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<std::uint64_t>> mark_audio_chunks_settled(DatabaseManager& db, std::vector<std::int64_t> ids,
                                                                 std::string reason) {
  if (ids.empty()) co_return std::uint64_t{0};
  const std::string at = base::format_rfc3339(base::now_utc());
  auto task = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<std::uint64_t> {
    std::uint64_t marked = 0;
    for (const std::int64_t id : ids) {
      // Only a chunk that exists is marked: a mark for a deleted id would pass to its successor.
      auto inserted = detail::run_statement(
          c,
          "INSERT OR IGNORE INTO audio_chunks_settled (audio_chunk_id, reason, settled_at) "
          "SELECT id, ?2, ?3 FROM audio_chunks WHERE id = ?1",
          id, reason, at);
      if (!inserted) return std::unexpected(std::move(inserted.error()));
      marked += *inserted;
    }
    return marked;
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<std::uint64_t>> mark_audio_chunk_settled_by_path(DatabaseManager& db, std::string file_path,
                                                                        std::string reason) {
  auto lookup = get_audio_chunk_id_by_path(db, std::move(file_path));
  auto found = co_await std::move(lookup);
  if (!found) co_return base::fail(found.error());
  if (!*found) co_return std::uint64_t{0};
  std::vector<std::int64_t> ids(1, **found);
  auto marking = mark_audio_chunks_settled(db, std::move(ids), std::move(reason));
  co_return co_await std::move(marking);
}

base::Task<base::Result<std::vector<UntranscribedChunk>>> get_untranscribed_chunks(DatabaseManager& db,
                                                                                   base::Timestamp since,
                                                                                   std::uint32_t limit) {
  auto task = db.read_pool->run([since, limit](Connection& c) -> base::Result<std::vector<UntranscribedChunk>> {
    auto statement = c.query(
        "SELECT ac.id, ac.file_path, ac.timestamp\n"
        "FROM audio_chunks ac\n"
        "LEFT JOIN audio_transcriptions at ON ac.id = at.audio_chunk_id\n"
        "WHERE at.id IS NULL AND ac.timestamp >= ?1\n"
        "  AND NOT EXISTS (SELECT 1 FROM audio_chunks_settled s WHERE s.audio_chunk_id = ac.id)\n"
        "ORDER BY ac.timestamp DESC\n"
        "LIMIT ?2",
        base::format_rfc3339(since), limit);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->fetch_all([](const Row& row) -> base::Result<UntranscribedChunk> {
      UntranscribedChunk out;
      auto id = row.get<std::int64_t>("id");
      if (!id) return std::unexpected(std::move(id.error()));
      out.id = *id;
      auto path = row.get<std::string>("file_path");
      if (!path) return std::unexpected(std::move(path.error()));
      out.file_path = std::move(*path);
      auto timestamp = timestamp_column(row, "timestamp");
      if (!timestamp) return std::unexpected(std::move(timestamp.error()));
      out.timestamp = *timestamp;
      return out;
    });
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<std::vector<AudioChunkRow>>> get_audio_chunks_in_range(DatabaseManager& db,
                                                                              base::Timestamp start,
                                                                              base::Timestamp end) {
  auto task = db.read_pool->run([start, end](Connection& c) -> base::Result<std::vector<AudioChunkRow>> {
    const std::string sql = std::string(kChunkRowColumns) +
                            "WHERE ac.timestamp >= ?1 AND ac.timestamp <= ?2 AND ac.file_path NOT LIKE 'cloud://%' " +
                            std::string(kNotDeletedSpeech) + "ORDER BY ac.timestamp ASC";
    auto statement = c.query(sql, base::format_rfc3339(start), base::format_rfc3339(end));
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->fetch_all(read_chunk_row);
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<std::vector<AudioChunkRow>>> get_audio_chunks_by_ids(DatabaseManager& db,
                                                                            std::vector<std::int64_t> ids) {
  if (ids.empty()) co_return std::vector<AudioChunkRow>();
  auto task = db.read_pool->run([ids = std::move(ids)](Connection& c) -> base::Result<std::vector<AudioChunkRow>> {
    std::string sql = std::string(kChunkRowColumns) + "WHERE ac.id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ") AND ac.file_path NOT LIKE 'cloud://%'";
    sql += kNotDeletedSpeech;
    sql += "ORDER BY ac.timestamp ASC";
    // Built per call from the list length: kept out of the statement cache.
    auto statement = c.prepare_uncached(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) statement->bind(static_cast<int>(i) + 1, ids[i]);
    return statement->fetch_all(read_chunk_row);
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<bool>> is_cross_device_duplicate(DatabaseManager& db, std::string text) {
  // Stored times are RFC 3339 text ("2025-01-31T12:00:00.5+00:00" form), compared as text: the
  // bound must be written the same way, or the window would not be 45 seconds.
  const std::string since = base::format_rfc3339(base::now_utc() - kDuplicateWindow);
  auto task = db.read_pool->run([since, text = std::move(text)](Connection& c) -> base::Result<bool> {
    auto statement = c.query(
        "SELECT transcription FROM audio_transcriptions WHERE timestamp >= ?1 ORDER BY timestamp DESC LIMIT ?2", since,
        kDuplicateRows);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto recent = statement->fetch_all([](const Row& row) { return row.get<std::string>("transcription"); });
    if (!recent) return std::unexpected(std::move(recent.error()));
    for (const std::string& stored : *recent) {
      if (is_similar_transcription(text, stored)) return true;
    }
    return false;
  });
  co_return co_await std::move(task);
}

// ---- Direct writes

base::Result<std::int64_t> detail::insert_frame_row(Connection& c, const FrameRow& row) {
  auto insert = c.query(
      "INSERT INTO frames (video_chunk_id, offset_index, timestamp, name, browser_url, app_name, window_name, "
      "focused, device_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      row.video_chunk_id, row.offset_index, row.timestamp, row.name, row.browser_url, row.app_name, row.window_name,
      row.focused, row.device_name);
  if (!insert) return std::unexpected(std::move(insert.error()));
  if (auto done = insert->execute(); !done) return std::unexpected(std::move(done.error()));
  return c.last_insert_rowid();
}

base::Task<base::Result<std::int64_t>> insert_frame(DatabaseManager& db, std::string device_name,
                                                    std::optional<base::Timestamp> timestamp,
                                                    std::optional<std::int64_t> offset_index,
                                                    std::optional<std::string> browser_url,
                                                    std::optional<std::string> app_name,
                                                    std::optional<std::string> window_name, bool focused) {
  const std::string timestamp_text = base::format_rfc3339(timestamp.value_or(base::now_utc()));
  // The chunk lookup and the next offset are read inside the write transaction: read before
  // it, two frames written at once for one device could both take the same offset.
  auto task = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<std::int64_t> {
    auto chunk_query =
        c.query("SELECT id, file_path FROM video_chunks WHERE device_name = ?1 ORDER BY id DESC LIMIT 1", device_name);
    if (!chunk_query) return std::unexpected(std::move(chunk_query.error()));
    auto chunk = chunk_query->fetch_optional([](const Row& row) -> base::Result<std::pair<std::int64_t, std::string>> {
      auto id = row.get<std::int64_t>("id");
      if (!id) return std::unexpected(std::move(id.error()));
      auto path = row.get<std::string>("file_path");
      if (!path) return std::unexpected(std::move(path.error()));
      return std::pair{*id, std::move(*path)};
    });
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) {
      db_log()->debug("No video chunk found, frame will not be inserted");
      return 0;
    }
    const auto& [chunk_id, chunk_path] = **chunk;
    db_log()->debug("Fetched most recent video_chunk: {}", chunk_id);

    std::int64_t offset = 0;
    if (offset_index) {
      offset = *offset_index;
    } else {
      auto next = c.query("SELECT COALESCE(MAX(offset_index), -1) + 1 FROM frames WHERE video_chunk_id = ?1", chunk_id);
      if (!next) return std::unexpected(std::move(next.error()));
      auto value = next->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
      if (!value) return std::unexpected(std::move(value.error()));
      offset = *value;
    }
    db_log()->debug("insert_frame Using offset_index: {}", offset);

    auto frame_id = detail::insert_frame_row(c, {chunk_id, offset, timestamp_text, chunk_path, browser_url, app_name,
                                                  window_name, focused, device_name});
    if (frame_id) db_log()->debug("insert_frame Inserted new frame with id: {}", *frame_id);
    return frame_id;
  });
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
