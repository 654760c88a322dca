// Speaker identification.
//
// A new embedding is matched first against every stored sample, then against every centroid,
// all inside SQLite (no vector index: a speaker holds at most 10 samples and one centroid). A
// match moves the speaker's centroid toward the sample and stores the sample; no match creates
// an unnamed speaker. The centroid update and the sample store read and then write the same
// speaker, so they run together in one immediate transaction: two devices hearing the same
// voice at once would otherwise both read the old centroid and one update would be lost. For
// the same reason a new speaker is created only after a second look under the write lock.

#include "glimmerbox/db/speakers.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "immediate_write.h"
#include "speaker_rows.h"

namespace glimmerbox::db {
namespace {

using detail::read_speaker;
using detail::run_statement;

constexpr std::size_t kCentroidBytes = 512 * 4;

auto speakers_log() { return base::logger("glimmerbox_db::db"); }

std::vector<float> decode_blob(const std::vector<std::uint8_t>& blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = std::uint32_t(blob[4 * i]) | std::uint32_t(blob[4 * i + 1]) << 8 |
                         std::uint32_t(blob[4 * i + 2]) << 16 | std::uint32_t(blob[4 * i + 3]) << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

base::Result<void> centroid_update_on(Connection& c, std::int64_t speaker_id, const std::vector<float>& embedding) {
  struct Stored {
    std::optional<std::vector<std::uint8_t>> centroid;
    std::int64_t count = 0;
  };
  auto select = c.query("SELECT centroid, embedding_count FROM speakers WHERE id = ?1", speaker_id);
  if (!select) return base::fail(std::move(select.error()));
  auto stored = select->fetch_optional([](const Row& r) -> base::Result<Stored> {
    auto centroid = r.get<std::optional<std::vector<std::uint8_t>>>("centroid");
    if (!centroid) return base::fail(std::move(centroid.error()));
    auto count = r.get<std::int64_t>("embedding_count");
    if (!count) return base::fail(std::move(count.error()));
    return Stored{std::move(*centroid), *count};
  });
  if (!stored) return base::fail(std::move(stored.error()));

  std::vector<float> centroid = embedding;
  std::int64_t count = 1;
  if (*stored && (*stored)->centroid && (*stored)->centroid->size() == kCentroidBytes) {
    const std::vector<float> old = decode_blob(*(*stored)->centroid);
    const float w = static_cast<float>(std::min((*stored)->count, CENTROID_WEIGHT_CAP));
    const std::size_t n = std::min(old.size(), embedding.size());
    centroid.assign(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) centroid[i] = (old[i] * w + embedding[i]) / (w + 1.0f);
    count = (*stored)->count + 1;
  }
  auto updated = run_statement(c, "UPDATE speakers SET centroid = vec_f32(?1), embedding_count = ?2 WHERE id = ?3",
                               embedding_blob(centroid), count, speaker_id);
  if (!updated) return base::fail(std::move(updated.error()));
  return {};
}

base::Result<void> add_embedding_on(Connection& c, std::int64_t speaker_id, const std::vector<float>& embedding,
                                    std::uint32_t max_embeddings) {
  auto count_stmt = c.query("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = ?1", speaker_id);
  if (!count_stmt) return base::fail(std::move(count_stmt.error()));
  auto count = count_stmt->fetch_one([](const Row& r) { return r.get<std::int64_t>(0); });
  if (!count) return base::fail(std::move(count.error()));
  const auto blob = embedding_blob(embedding);
  if (*count < static_cast<std::int64_t>(max_embeddings)) {
    auto inserted = run_statement(c, "INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(?1), ?2)",
                                  blob, speaker_id);
    if (!inserted) return base::fail(std::move(inserted.error()));
    return {};
  }

  auto centroid_stmt = c.query("SELECT centroid FROM speakers WHERE id = ?1", speaker_id);
  if (!centroid_stmt) return base::fail(std::move(centroid_stmt.error()));
  auto centroid = centroid_stmt->fetch_optional(
      [](const Row& r) { return r.get<std::optional<std::vector<std::uint8_t>>>("centroid"); });
  if (!centroid) return base::fail(std::move(centroid.error()));
  if (!*centroid || !**centroid) return {};

  auto nearest_stmt = c.query(
      "SELECT id FROM speaker_embeddings WHERE speaker_id = ?1 "
      "ORDER BY vec_distance_cosine(embedding, vec_f32(?2)) ASC LIMIT 1",
      speaker_id, ***centroid);
  if (!nearest_stmt) return base::fail(std::move(nearest_stmt.error()));
  auto nearest = nearest_stmt->fetch_optional([](const Row& r) { return r.get<std::int64_t>("id"); });
  if (!nearest) return base::fail(std::move(nearest.error()));
  if (!*nearest) return {};
  auto replaced = run_statement(c, "UPDATE speaker_embeddings SET embedding = vec_f32(?1) WHERE id = ?2", blob, **nearest);
  if (!replaced) return base::fail(std::move(replaced.error()));
  speakers_log()->debug("speaker {}: rotated embedding {} (closest to centroid) with new sample", speaker_id, **nearest);
  return {};
}

// The stored speaker nearest to `blob` within the match threshold: by sample first, then by
// centroid.
base::Result<std::optional<Speaker>> match_on(Connection& c, const std::vector<std::uint8_t>& blob) {
  // A sample whose speaker is gone can win the sub-select; the outer select then finds
  // nothing and the centroids are tried.
  auto by_sample = c.query(
      "SELECT id, name, CAST(metadata AS TEXT) AS metadata FROM speakers WHERE id = ("
      "SELECT speaker_id FROM speaker_embeddings "
      "WHERE vec_distance_cosine(embedding, vec_f32(?1)) < ?2 "
      "ORDER BY vec_distance_cosine(embedding, vec_f32(?1)) LIMIT 1)",
      blob, SPEAKER_MATCH_THRESHOLD);
  if (!by_sample) return base::fail(std::move(by_sample.error()));
  auto found = by_sample->fetch_optional(read_speaker);
  if (!found || *found) return found;
  auto by_centroid = c.query(
      "SELECT id, name, CAST(metadata AS TEXT) AS metadata FROM speakers "
      "WHERE centroid IS NOT NULL AND vec_distance_cosine(centroid, vec_f32(?1)) < ?2 "
      "ORDER BY vec_distance_cosine(centroid, vec_f32(?1)) ASC LIMIT 1",
      blob, SPEAKER_MATCH_THRESHOLD);
  if (!by_centroid) return base::fail(std::move(by_centroid.error()));
  return by_centroid->fetch_optional(read_speaker);
}

// A new unnamed speaker whose centroid and first sample are `blob`; its id.
base::Result<std::int64_t> insert_on(Connection& c, const std::vector<std::uint8_t>& blob) {
  auto speaker = c.query("INSERT INTO speakers (name, centroid, embedding_count) VALUES (NULL, vec_f32(?1), 1) RETURNING id",
                         blob);
  if (!speaker) return base::fail(std::move(speaker.error()));
  auto id = speaker->fetch_one([](const Row& r) { return r.get<std::int64_t>("id"); });
  if (!id) return id;
  auto sample = run_statement(c, "INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(?1), ?2)",
                              blob, *id);
  if (!sample) return base::fail(std::move(sample.error()));
  return id;
}

}  // namespace

std::vector<std::uint8_t> embedding_blob(const std::vector<float>& embedding) {
  std::vector<std::uint8_t> out(embedding.size() * 4);
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(embedding[i]);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

base::Task<base::Result<std::optional<Speaker>>> get_speaker_from_embedding(DatabaseManager& db,
                                                                            std::vector<float> embedding) {
  auto job = db.read_pool->run([blob = embedding_blob(embedding)](Connection& c) { return match_on(c, blob); });
  co_return co_await std::move(job);
}

base::Task<base::Result<Speaker>> insert_speaker(DatabaseManager& db, std::vector<float> embedding) {
  auto write = detail::write_in_immediate_tx(
      db, [blob = embedding_blob(embedding)](Connection& c) { return insert_on(c, blob); });
  auto id = co_await std::move(write);
  if (!id) co_return base::fail(std::move(id.error()));
  speakers_log()->info("created new speaker id={} (no existing match within threshold)", *id);
  co_return Speaker{*id, "", ""};
}

base::Task<base::Result<void>> update_speaker_centroid(DatabaseManager& db, std::int64_t speaker_id,
                                                       std::vector<float> embedding) {
  auto write = detail::write_in_immediate_tx(
      db, [&](Connection& c) { return centroid_update_on(c, speaker_id, embedding); });
  co_return co_await std::move(write);
}

base::Task<base::Result<void>> add_embedding_to_speaker(DatabaseManager& db, std::int64_t speaker_id,
                                                        std::vector<float> embedding, std::uint32_t max_embeddings) {
  auto write = detail::write_in_immediate_tx(
      db, [&](Connection& c) { return add_embedding_on(c, speaker_id, embedding, max_embeddings); });
  co_return co_await std::move(write);
}

base::Task<base::Result<Speaker>> get_or_create_speaker_by_embedding(DatabaseManager& db,
                                                                    std::vector<float> embedding) {
  auto log = base::logger("glimmerbox_audio::transcription::transcription_result");
  auto lookup = get_speaker_from_embedding(db, embedding);
  auto found = co_await std::move(lookup);
  if (!found) co_return base::fail(std::move(found.error()));
  if (!*found) {
    // The read above and this write are apart: another device, or reconciliation, may have
    // created the speaker of this voice in between. Looking again under the write lock keeps
    // one voice heard twice at once from becoming two speakers.
    struct Created {
      std::optional<Speaker> matched;
      std::int64_t id = 0;
    };
    auto create = detail::write_in_immediate_tx(db, [blob = embedding_blob(embedding)](Connection& c) -> base::Result<Created> {
      auto again = match_on(c, blob);
      if (!again) return base::fail(std::move(again.error()));
      if (*again) return Created{std::move(*again), 0};
      auto id = insert_on(c, blob);
      if (!id) return base::fail(std::move(id.error()));
      return Created{std::nullopt, *id};
    });
    auto created = co_await std::move(create);
    if (!created) co_return base::fail(std::move(created.error()));
    if (!created->matched) {
      speakers_log()->info("created new speaker id={} (no existing match within threshold)", created->id);
      co_return Speaker{created->id, "", ""};
    }
    *found = std::move(created->matched);
  }
  Speaker speaker = std::move(**found);
  log->debug("matched speaker id={} name={}", speaker.id, speaker.name.empty() ? "unnamed" : speaker.name);

  // Both updates in one transaction; each failure is logged and the other still runs. The
  // centroid goes first, so a rotation measures distances to the centroid just written. A
  // failed statement undoes only itself, so the transaction can still commit the other one.
  const std::int64_t id = speaker.id;
  auto write = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<void> {
    if (auto r = centroid_update_on(c, id, embedding); !r) log->debug("failed to update speaker centroid: {}", r.error().message);
    if (auto r = add_embedding_on(c, id, embedding, MAX_EMBEDDINGS_PER_SPEAKER); !r) {
      log->debug("failed to add embedding to speaker: {}", r.error().message);
    }
    return {};
  });
  if (auto written = co_await std::move(write); !written) {
    log->debug("failed to update speaker centroid: {}", written.error().message);
  }
  co_return speaker;
}

base::Task<base::Result<Speaker>> get_speaker_by_id(DatabaseManager& db, std::int64_t speaker_id) {
  auto job = db.read_pool->run([speaker_id](Connection& c) -> base::Result<Speaker> {
    auto stmt = c.query("SELECT id, name, CAST(metadata AS TEXT) AS metadata FROM speakers WHERE id = ?1", speaker_id);
    if (!stmt) return base::fail(std::move(stmt.error()));
    return stmt->fetch_one(read_speaker);
  });
  co_return co_await std::move(job);
}

base::Task<base::Result<std::int64_t>> update_speaker_name(DatabaseManager& db, std::int64_t speaker_id,
                                                           std::string name) {
  auto write = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<std::int64_t> {
    auto updated = run_statement(c, "UPDATE speakers SET name = ?1 WHERE id = ?2", name, speaker_id);
    if (!updated) return base::fail(std::move(updated.error()));
    return speaker_id;
  });
  co_return co_await std::move(write);
}

}  // namespace glimmerbox::db
