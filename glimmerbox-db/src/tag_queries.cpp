#include "glimmerbox/db/tag_queries.h"

#include <utility>

#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/immediate_tx.h"
#include "frame_rows.h"

namespace glimmerbox::db {

base::Result<void> detail::link_tags(Connection& c, std::int64_t id, TagContentType content_type,
                                     const std::vector<std::string>& tags) {
  const std::string_view link_sql =
      content_type == TagContentType::kVision
          ? "INSERT INTO vision_tags (vision_id, tag_id) VALUES (?, ?) ON CONFLICT DO NOTHING"
          : "INSERT INTO audio_tags (audio_chunk_id, tag_id) VALUES (?, ?) ON CONFLICT DO NOTHING";
  for (const std::string& name : tags) {
    // The no-op update makes RETURNING yield the id of an existing tag as well as a new one.
    auto upsert =
        c.query("INSERT INTO tags (name) VALUES (?) ON CONFLICT(name) DO UPDATE SET name=name RETURNING id", name);
    if (!upsert) return base::fail(std::move(upsert.error()));
    auto tag_id = upsert->fetch_one([](const Row& r) { return r.get<std::int64_t>("id"); });
    if (!tag_id) return base::fail(std::move(tag_id.error()));
    auto link = c.query(link_sql, id, *tag_id);
    if (!link) return base::fail(std::move(link.error()));
    if (auto done = link->execute(); !done) return base::fail(std::move(done.error()));
  }
  return {};
}

base::Task<base::Result<void>> add_tags(DatabaseManager& db, std::int64_t id, TagContentType content_type,
                                        std::vector<std::string> tags) {
  auto begin = begin_immediate_with_retry(db.write_semaphore, db.write_pool);
  auto tx = co_await std::move(begin);
  if (!tx) co_return base::fail(std::move(tx.error()));
  auto job = tx->run([id, content_type, &tags](Connection& c) { return detail::link_tags(c, id, content_type, tags); });
  auto linked = co_await std::move(job);
  // Returning with the guard open rolls back, taking any tag created above with it.
  if (!linked) co_return base::fail(std::move(linked.error()));
  auto commit = tx->commit();
  co_return co_await std::move(commit);
}

}  // namespace glimmerbox::db
