// Speaker administration: the queries behind the speaker endpoints and the calendar naming.
//
// A speaker row is deleted only when nothing refers to it any more: audio_transcriptions.
// speaker_id is not a declared foreign key, so a careless delete would leave transcripts naming
// a speaker that no longer exists (and a later undo would have nothing to restore to).

#include <string>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/immediate_tx.h"
#include "glimmerbox/db/speakers.h"
#include "immediate_write.h"
#include "speaker_rows.h"
#include "statement_helpers.h"

namespace glimmerbox::db {
namespace {

using detail::read_speaker;
using detail::run_statement;

auto speaker_admin_log() { return base::logger("glimmerbox_db::db"); }

// The speaker's 3 latest transcripts on local audio. `extra` is placed in the WHERE clause.
std::string recent_audio_paths(std::string_view extra) {
  return std::string(
             "RecentAudioPaths AS (SELECT DISTINCT s.id AS speaker_id, ac.file_path, at.transcription, "
             "at.start_time, at.end_time FROM speakers s "
             "JOIN audio_transcriptions at ON s.id = at.speaker_id "
             "JOIN audio_chunks ac ON at.audio_chunk_id = ac.id "
             "WHERE s.hallucination = 0 AND ac.file_path NOT LIKE 'cloud://%' ") +
         std::string(extra) +
         " AND at.timestamp IN (SELECT timestamp FROM audio_transcriptions WHERE speaker_id = s.id "
         "ORDER BY timestamp DESC LIMIT 3))";
}

// The stored metadata with "audio_samples" set; a new object when it is empty or not JSON.
constexpr std::string_view kMetadataWithSamples =
    "CASE WHEN s.metadata IS NULL OR s.metadata = '' OR json_valid(s.metadata) = 0 "
    "THEN json_object('audio_samples', json_group_array(DISTINCT json_object('path', rap.file_path, "
    "'transcript', rap.transcription, 'start_time', rap.start_time, 'end_time', rap.end_time))) "
    "ELSE json_patch(s.metadata, json_object('audio_samples', json_group_array(DISTINCT json_object("
    "'path', rap.file_path, 'transcript', rap.transcription, 'start_time', rap.start_time, "
    "'end_time', rap.end_time)))) END AS metadata";

// Deletes the speaker row when no transcript and no stored sample names it.
base::Result<void> delete_if_unreferenced(Connection& c, std::int64_t speaker_id) {
  auto stmt = c.query(
      "DELETE FROM speakers WHERE id = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM speaker_embeddings WHERE speaker_id = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM audio_transcriptions WHERE speaker_id = ?1)",
      speaker_id);
  if (!stmt) return base::fail(std::move(stmt.error()));
  auto done = stmt->execute();
  if (!done) return base::fail(std::move(done.error()));
  return {};
}

base::Result<std::vector<SpeakerOldAssignment>> old_assignments(Statement& stmt) {
  return stmt.fetch_all([](const Row& r) -> base::Result<SpeakerOldAssignment> {
    auto id = r.get<std::int64_t>("id");
    if (!id) return base::fail(std::move(id.error()));
    auto speaker = r.get<std::optional<std::int64_t>>("speaker_id");
    if (!speaker) return base::fail(std::move(speaker.error()));
    return SpeakerOldAssignment{*id, *speaker};
  });
}

}  // namespace

base::Task<base::Result<std::int64_t>> update_speaker_metadata(DatabaseManager& db, std::int64_t speaker_id,
                                                               std::string metadata) {
  auto write = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<std::int64_t> {
    auto updated = run_statement(c, "UPDATE speakers SET metadata = ?1 WHERE id = ?2", metadata, speaker_id);
    if (!updated) return base::fail(std::move(updated.error()));
    return speaker_id;
  });
  co_return co_await std::move(write);
}

base::Task<base::Result<std::int64_t>> set_speaker_metadata_text(DatabaseManager& db, std::int64_t speaker_id,
                                                                 std::string key, std::string value) {
  const std::string path = "$.\"" + key + "\"";
  auto write = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<std::int64_t> {
    auto updated = run_statement(c,
                                 "UPDATE speakers SET metadata = json_set(CASE WHEN json_valid(metadata) AND "
                                 "json_type(metadata) = 'object' THEN metadata ELSE '{}' END, ?1, ?2) WHERE id = ?3",
                                 path, value, speaker_id);
    if (!updated) return base::fail(std::move(updated.error()));
    return speaker_id;
  });
  co_return co_await std::move(write);
}

base::Task<base::Result<std::vector<Speaker>>> get_unnamed_speakers(DatabaseManager& db, std::uint32_t limit,
                                                                    std::uint32_t offset,
                                                                    std::optional<std::vector<std::int64_t>> speaker_ids) {
  std::vector<std::int64_t> ids = speaker_ids.value_or(std::vector<std::int64_t>{});
  std::string filter = "AND (s.name = '' OR s.name IS NULL) ";
  if (!ids.empty()) {
    filter += "AND s.id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) filter += i == 0 ? "?" : ",?";
    filter += ") ";
  }
  std::string sql = "WITH " + recent_audio_paths(filter) + " SELECT s.id, s.name, " + std::string(kMetadataWithSamples) +
                    ", COUNT(at.id) AS transcription_count FROM speakers s "
                    "JOIN RecentAudioPaths rap ON s.id = rap.speaker_id "
                    "JOIN audio_transcriptions at ON s.id = at.speaker_id "
                    "GROUP BY s.id ORDER BY transcription_count DESC LIMIT ? OFFSET ?";
  auto job = db.read_pool->run([&](Connection& c) -> base::Result<std::vector<Speaker>> {
    auto stmt = c.prepare_uncached(sql);
    if (!stmt) return base::fail(std::move(stmt.error()));
    int index = 1;
    for (std::int64_t id : ids) stmt->bind(index++, id);
    stmt->bind(index++, limit);
    stmt->bind(index++, offset);
    return stmt->fetch_all(read_speaker);
  });
  co_return co_await std::move(job);
}

base::Task<base::Result<std::vector<Speaker>>> search_speakers(DatabaseManager& db, std::string name_prefix) {
  // The prefix is user text: its LIKE wildcards are escaped so it matches only literally.
  std::string escaped;
  for (char ch : name_prefix) {
    if (ch == '%' || ch == '_' || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  auto job = db.read_pool->run([escaped](Connection& c) -> base::Result<std::vector<Speaker>> {
    auto stmt = c.query(
        "SELECT MIN(id) as id, name, CAST(metadata AS TEXT) AS metadata FROM speakers "
        "WHERE name LIKE ? || '%' ESCAPE '\\' AND hallucination = 0 AND name IS NOT NULL AND name != '' "
        "GROUP BY name ORDER BY name",
        escaped);
    if (!stmt) return base::fail(std::move(stmt.error()));
    return stmt->fetch_all(read_speaker);
  });
  co_return co_await std::move(job);
}

base::Task<base::Result<std::vector<Speaker>>> get_similar_speakers(DatabaseManager& db, std::int64_t speaker_id,
                                                                    std::uint32_t limit) {
  const std::string sql = "WITH " + recent_audio_paths("") +
                          ", speaker_embedding AS (SELECT embedding FROM speaker_embeddings WHERE speaker_id = ?1) "
                          "SELECT s.id, s.name, " + std::string(kMetadataWithSamples) +
                          " FROM speaker_embeddings se JOIN speakers s ON se.speaker_id = s.id "
                          "JOIN RecentAudioPaths rap ON s.id = rap.speaker_id "
                          "WHERE vec_distance_cosine(se.embedding, (SELECT embedding FROM speaker_embedding)) < ?2 "
                          "AND se.speaker_id != ?1 GROUP BY s.id "
                          "ORDER BY vec_distance_cosine(se.embedding, (SELECT embedding FROM speaker_embedding)) "
                          "LIMIT ?3";
  auto job = db.read_pool->run([&](Connection& c) -> base::Result<std::vector<Speaker>> {
    auto stmt = c.query(sql, speaker_id, SIMILAR_SPEAKER_THRESHOLD, limit);
    if (!stmt) return base::fail(std::move(stmt.error()));
    return stmt->fetch_all(read_speaker);
  });
  co_return co_await std::move(job);
}

base::Task<base::Result<void>> mark_speaker_as_hallucination(DatabaseManager& db, std::int64_t speaker_id) {
  auto job = db.read_pool->run([speaker_id](Connection& c) -> base::Result<void> {
    auto done = run_statement(c, "UPDATE speakers SET hallucination = TRUE WHERE id = ?", speaker_id);
    if (!done) return base::fail(std::move(done.error()));
    return {};
  });
  co_return co_await std::move(job);
}

base::Task<base::Result<void>> merge_speakers(DatabaseManager& db, std::int64_t keep_id, std::int64_t merge_id) {
  // Merging into itself would move nothing and then delete the speaker its transcripts name.
  if (keep_id == merge_id) co_return base::fail(base::ErrorCode::kInvalidInput, "cannot merge a speaker into itself");
  auto write = detail::write_in_immediate_tx(db, [keep_id, merge_id](Connection& c) -> base::Result<void> {
    if (auto r = run_statement(c, "UPDATE audio_transcriptions SET speaker_id = ? WHERE speaker_id = ?", keep_id, merge_id);
        !r) {
      return base::fail(std::move(r.error()));
    }
    if (auto r = run_statement(c, "UPDATE speaker_embeddings SET speaker_id = ? WHERE speaker_id = ?", keep_id, merge_id);
        !r) {
      return base::fail(std::move(r.error()));
    }
    return delete_if_unreferenced(c, merge_id);
  });
  co_return co_await std::move(write);
}

base::Task<base::Result<std::vector<AudioChunksResponse>>> get_audio_chunks_for_speaker(DatabaseManager& db,
                                                                                       std::int64_t speaker_id) {
  auto job = db.read_pool->run([speaker_id](Connection& c) -> base::Result<std::vector<AudioChunksResponse>> {
    auto stmt = c.query(
        "SELECT ac.id AS audio_chunk_id, ac.file_path, ac.timestamp, at.start_time, at.end_time "
        "FROM audio_chunks ac JOIN audio_transcriptions at ON ac.id = at.audio_chunk_id "
        "WHERE at.speaker_id = ? AND ac.file_path NOT LIKE 'cloud://%' ORDER BY at.start_time",
        speaker_id);
    if (!stmt) return base::fail(std::move(stmt.error()));
    return stmt->fetch_all([](const Row& r) -> base::Result<AudioChunksResponse> {
      AudioChunksResponse out;
      auto id = r.get<std::int64_t>("audio_chunk_id");
      if (!id) return base::fail(std::move(id.error()));
      auto path = r.get<std::string>("file_path");
      if (!path) return base::fail(std::move(path.error()));
      auto ts = r.get<std::string>("timestamp");
      if (!ts) return base::fail(std::move(ts.error()));
      auto parsed = base::parse_rfc3339(*ts);
      if (!parsed) return base::fail(std::move(parsed.error()));
      auto start = r.get<std::optional<double>>("start_time");
      if (!start) return base::fail(std::move(start.error()));
      auto end = r.get<std::optional<double>>("end_time");
      if (!end) return base::fail(std::move(end.error()));
      out.audio_chunk_id = *id;
      out.file_path = std::move(*path);
      out.timestamp = *parsed;
      out.start_time = *start;
      out.end_time = *end;
      return out;
    });
  });
  co_return co_await std::move(job);
}

base::Task<base::Result<void>> delete_speaker(DatabaseManager& db, std::int64_t speaker_id) {
  auto begin = begin_immediate_with_retry(db.write_semaphore, db.write_pool);
  auto tx = co_await std::move(begin);
  if (!tx) co_return base::fail(std::move(tx.error()));
  // The speaker's audio chunks stay: their files are the caller's to remove, and this call
  // returns no paths. A chunk whose transcripts all go is marked settled ("deleted") first, in
  // this transaction: a chunk without a transcript is what reconciliation transcribes, and it
  // would store the deleted speech again. Imported transcripts leave their sync ids, so no
  // download brings them back. Then its transcripts, its samples, and the row itself.
  const std::string now = base::format_rfc3339(base::now_utc());
  auto job = tx->run([speaker_id, &now](Connection& c) -> base::Result<void> {
    // What the caches of the engine may hold of it, read before anything goes.
    if (auto noted = detail::note_deleted_transcriptions(
            c, "SELECT audio_chunk_id, start_time, timestamp FROM audio_transcriptions WHERE speaker_id = ?1", speaker_id);
        !noted) {
      return base::fail(std::move(noted.error()));
    }
    auto settled = run_statement(c,
                                 "INSERT OR IGNORE INTO audio_chunks_settled (audio_chunk_id, reason, settled_at) "
                                 "SELECT DISTINCT audio_chunk_id, 'deleted', ?2 FROM audio_transcriptions t "
                                 "WHERE t.speaker_id = ?1 AND t.audio_chunk_id IS NOT NULL AND NOT EXISTS "
                                 "(SELECT 1 FROM audio_transcriptions o WHERE o.audio_chunk_id = t.audio_chunk_id "
                                 "AND o.speaker_id IS NOT ?1)",
                                 speaker_id, now);
    if (!settled) {
      speaker_admin_log()->error("Failed to settle the audio chunks of speaker {}: {}", speaker_id, settled.error().message);
      return base::fail(std::move(settled.error()));
    }
    auto remembered = detail::remember_deleted_sync_ids(
        c, "SELECT sync_id FROM audio_transcriptions WHERE speaker_id = ?1", speaker_id);
    if (!remembered) return base::fail(std::move(remembered.error()));
    struct Step {
      std::string_view sql;
      std::string_view label;
    };
    constexpr Step steps[] = {
        {"DELETE FROM audio_transcriptions WHERE speaker_id = ?", "audio transcriptions"},
        {"DELETE FROM speaker_embeddings WHERE speaker_id = ?", "speaker embeddings"},
        {"DELETE FROM speakers WHERE id = ?", "speaker"},
    };
    for (const Step& step : steps) {
      if (auto r = run_statement(c, step.sql, speaker_id); !r) {
        speaker_admin_log()->error("Failed to delete {} for speaker {}: {}", step.label, speaker_id, r.error().message);
        return base::fail(std::move(r.error()));
      }
      speaker_admin_log()->debug("Successfully deleted {} for speaker {}", step.label, speaker_id);
    }
    return {};
  });
  auto deleted = co_await std::move(job);
  if (!deleted) {
    auto rollback = tx->rollback();
    (void)co_await std::move(rollback);
    co_return base::fail(std::move(deleted.error()));
  }
  auto commit = tx->commit();
  if (auto committed = co_await std::move(commit); !committed) {
    speaker_admin_log()->error("Failed to commit speaker deletion transaction: {}", committed.error().message);
    co_return base::fail(std::move(committed.error()));
  }
  speaker_admin_log()->debug("Successfully committed speaker deletion transaction");
  co_return base::Result<void>{};
}

base::Task<base::Result<ReassignSpeakerResponse>> reassign_speaker(DatabaseManager& db, std::int64_t audio_chunk_id,
                                                                  std::string new_speaker_name, bool propagate_similar) {
  struct First {
    std::optional<std::int64_t> old_speaker;
    ReassignSpeakerResponse response;
  };
  auto first_write = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<First> {
    First out;
    auto old_stmt = c.query("SELECT speaker_id FROM audio_transcriptions WHERE audio_chunk_id = ? LIMIT 1", audio_chunk_id);
    if (!old_stmt) return base::fail(std::move(old_stmt.error()));
    auto old = old_stmt->fetch_one([](const Row& r) { return r.get<std::optional<std::int64_t>>("speaker_id"); });
    if (!old) return base::fail(std::move(old.error()));
    out.old_speaker = *old;

    auto target_stmt = c.query(
        "SELECT s.id, s.name, CAST(s.metadata AS TEXT) AS metadata FROM speakers s "
        "LEFT JOIN speaker_embeddings se ON se.speaker_id = s.id WHERE s.name = ? AND s.hallucination = 0 "
        "GROUP BY s.id ORDER BY COUNT(se.id) DESC LIMIT 1",
        new_speaker_name);
    if (!target_stmt) return base::fail(std::move(target_stmt.error()));
    auto target = target_stmt->fetch_optional(read_speaker);
    if (!target) return base::fail(std::move(target.error()));
    if (*target) {
      out.response.new_speaker_id = (*target)->id;
      out.response.new_speaker_name = (*target)->name;
    } else {
      auto insert = c.query("INSERT INTO speakers (name) VALUES (?) RETURNING id", new_speaker_name);
      if (!insert) return base::fail(std::move(insert.error()));
      auto id = insert->fetch_one([](const Row& r) { return r.get<std::int64_t>("id"); });
      if (!id) return base::fail(std::move(id.error()));
      out.response.new_speaker_id = *id;
      out.response.new_speaker_name = new_speaker_name;
    }
    const std::int64_t target_id = out.response.new_speaker_id;

    auto before = c.query("SELECT id, speaker_id FROM audio_transcriptions WHERE audio_chunk_id = ?", audio_chunk_id);
    if (!before) return base::fail(std::move(before.error()));
    auto assignments = old_assignments(*before);
    if (!assignments) return base::fail(std::move(assignments.error()));
    out.response.old_assignments = std::move(*assignments);

    auto updated = run_statement(c, "UPDATE audio_transcriptions SET speaker_id = ? WHERE audio_chunk_id = ?", target_id,
                                 audio_chunk_id);
    if (!updated) return base::fail(std::move(updated.error()));
    out.response.transcriptions_updated = *updated;

    // The chunk's voice sample follows it to the new speaker; already there, nothing moves.
    if (out.old_speaker && *out.old_speaker != target_id) {
      auto sample_stmt = c.query("SELECT id FROM speaker_embeddings WHERE speaker_id = ? LIMIT 1", *out.old_speaker);
      if (!sample_stmt) return base::fail(std::move(sample_stmt.error()));
      auto sample = sample_stmt->fetch_optional([](const Row& r) { return r.get<std::int64_t>("id"); });
      if (!sample) return base::fail(std::move(sample.error()));
      if (*sample) {
        auto moved = run_statement(c, "UPDATE speaker_embeddings SET speaker_id = ? WHERE id = ?", target_id, **sample);
        if (!moved) return base::fail(std::move(moved.error()));
        out.response.embeddings_moved = 1;
      }
    }
    return out;
  });
  auto first = co_await std::move(first_write);
  if (!first) co_return base::fail(std::move(first.error()));
  ReassignSpeakerResponse response = std::move(first->response);
  const std::int64_t target_id = response.new_speaker_id;

  if (propagate_similar) {
    auto count_job = db.read_pool->run([target_id](Connection& c) -> base::Result<std::vector<std::int64_t>> {
      auto stmt = c.query(
          "SELECT se2.speaker_id AS speaker_id, "
          "COUNT(DISTINCT CASE WHEN vec_distance_cosine(se1.embedding, se2.embedding) < ?2 THEN se2.id END) "
          "AS matching_count, "
          "(SELECT COUNT(*) FROM speaker_embeddings x WHERE x.speaker_id = se2.speaker_id) AS total_count "
          "FROM speaker_embeddings se1 JOIN speaker_embeddings se2 ON se1.speaker_id != se2.speaker_id "
          "WHERE se1.speaker_id = ?1 AND se2.speaker_id != ?1 GROUP BY se2.speaker_id",
          target_id, SPEAKER_MATCH_THRESHOLD);
      if (!stmt) return base::fail(std::move(stmt.error()));
      struct Counts {
        std::int64_t id, matching, total;
      };
      auto rows = stmt->fetch_all([](const Row& r) -> base::Result<Counts> {
        auto id = r.get<std::int64_t>("speaker_id");
        if (!id) return base::fail(std::move(id.error()));
        auto matching = r.get<std::int64_t>("matching_count");
        if (!matching) return base::fail(std::move(matching.error()));
        auto total = r.get<std::int64_t>("total_count");
        if (!total) return base::fail(std::move(total.error()));
        return Counts{*id, *matching, *total};
      });
      if (!rows) return base::fail(std::move(rows.error()));
      std::vector<std::int64_t> kept;
      for (const Counts& row : *rows) {
        if (row.total > 0 && static_cast<double>(row.matching) / static_cast<double>(row.total) > ABSORB_MATCH_RATIO) {
          kept.push_back(row.id);
        }
      }
      return kept;
    });
    auto absorbed = co_await std::move(count_job);
    if (!absorbed) co_return base::fail(std::move(absorbed.error()));
    if (!absorbed->empty()) {
      speaker_admin_log()->info("speaker reassign: absorbing {} speakers into {} ({})", absorbed->size(), target_id,
                     response.new_speaker_name);
      auto absorb_write = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<void> {
        for (std::int64_t id : *absorbed) {
          auto before = c.query("SELECT id, speaker_id FROM audio_transcriptions WHERE speaker_id = ?", id);
          if (!before) return base::fail(std::move(before.error()));
          auto assignments = old_assignments(*before);
          if (!assignments) return base::fail(std::move(assignments.error()));
          response.old_assignments.insert(response.old_assignments.end(), assignments->begin(), assignments->end());
          auto moved = run_statement(c, "UPDATE speaker_embeddings SET speaker_id = ? WHERE speaker_id = ?", target_id, id);
          if (!moved) return base::fail(std::move(moved.error()));
          response.embeddings_moved += *moved;
          response.similar_embeddings_moved += *moved;
          auto updated =
              run_statement(c, "UPDATE audio_transcriptions SET speaker_id = ? WHERE speaker_id = ?", target_id, id);
          if (!updated) return base::fail(std::move(updated.error()));
          if (auto r = delete_if_unreferenced(c, id); !r) return r;
        }
        return {};
      });
      if (auto done = co_await std::move(absorb_write); !done) co_return base::fail(std::move(done.error()));
    }
  }

  if (first->old_speaker && *first->old_speaker != target_id) {
    const std::int64_t old_id = *first->old_speaker;
    // Transcripts of the old speaker's other chunks still name it: it stays while they do.
    auto cleanup = detail::write_in_immediate_tx(db, [old_id](Connection& c) { return delete_if_unreferenced(c, old_id); });
    if (auto done = co_await std::move(cleanup); !done) co_return base::fail(std::move(done.error()));
  }
  co_return response;
}

base::Task<base::Result<std::uint64_t>> undo_speaker_reassign(DatabaseManager& db,
                                                              std::vector<SpeakerOldAssignment> assignments) {
  if (assignments.empty()) co_return std::uint64_t{0};
  auto write = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<std::uint64_t> {
    std::uint64_t restored = 0;
    for (const SpeakerOldAssignment& a : assignments) {
      if (a.old_speaker_id) {
        auto recreate = run_statement(c, "INSERT INTO speakers (id, name) SELECT ?1, '' "
                                         "WHERE NOT EXISTS (SELECT 1 FROM speakers WHERE id = ?1)",
                                      *a.old_speaker_id);
        if (!recreate) return base::fail(std::move(recreate.error()));
      }
      // A transcript that had no speaker gets none back.
      auto updated = run_statement(c, "UPDATE audio_transcriptions SET speaker_id = ? WHERE id = ?", a.old_speaker_id,
                                   a.transcription_id);
      if (!updated) return base::fail(std::move(updated.error()));
      restored += *updated;
    }
    return restored;
  });
  co_return co_await std::move(write);
}

base::Task<base::Result<std::vector<SpeakerActivity>>> get_speakers_in_time_range(DatabaseManager& db,
                                                                                  base::Timestamp start,
                                                                                  base::Timestamp end) {
  auto job = db.read_pool->run([from = base::format_rfc3339(start),
                                to = base::format_rfc3339(end)](Connection& c) -> base::Result<std::vector<SpeakerActivity>> {
    auto stmt = c.query(
        "SELECT at.speaker_id, COALESCE(s.name, '') as speaker_name, at.is_input_device, "
        "CAST(COUNT(*) AS INTEGER) as transcription_count FROM audio_transcriptions at "
        "JOIN speakers s ON at.speaker_id = s.id WHERE at.speaker_id IS NOT NULL "
        "AND at.timestamp >= ?1 AND at.timestamp <= ?2 AND (s.hallucination IS NULL OR s.hallucination = 0) "
        "GROUP BY at.speaker_id, at.is_input_device ORDER BY transcription_count DESC",
        from, to);
    if (!stmt) return base::fail(std::move(stmt.error()));
    return stmt->fetch_all([](const Row& r) -> base::Result<SpeakerActivity> {
      auto id = r.get<std::int64_t>("speaker_id");
      if (!id) return base::fail(std::move(id.error()));
      auto name = r.get<std::string>("speaker_name");
      if (!name) return base::fail(std::move(name.error()));
      auto input = r.get<bool>("is_input_device");
      if (!input) return base::fail(std::move(input.error()));
      auto count = r.get<std::int64_t>("transcription_count");
      if (!count) return base::fail(std::move(count.error()));
      return SpeakerActivity{*id, std::move(*name), *input, *count};
    });
  });
  co_return co_await std::move(job);
}

base::Task<base::Result<std::optional<std::int64_t>>> find_unnamed_input_speaker(DatabaseManager& db,
                                                                                 std::uint32_t min_transcriptions) {
  auto job = db.read_pool->run([min_transcriptions](Connection& c) -> base::Result<std::optional<std::int64_t>> {
    auto stmt = c.query(
        "SELECT at.speaker_id FROM audio_transcriptions at JOIN speakers s ON at.speaker_id = s.id "
        "WHERE at.is_input_device = 1 AND at.speaker_id IS NOT NULL AND (s.name IS NULL OR s.name = '') "
        "AND (s.hallucination IS NULL OR s.hallucination = 0) GROUP BY at.speaker_id "
        "HAVING COUNT(*) >= ?1 ORDER BY COUNT(*) DESC LIMIT 1",
        min_transcriptions);
    if (!stmt) return base::fail(std::move(stmt.error()));
    return stmt->fetch_optional([](const Row& r) { return r.get<std::int64_t>("speaker_id"); });
  });
  co_return co_await std::move(job);
}

}  // namespace glimmerbox::db
