// A search's page and its total from one request.
//
// The page and the count of a kAll search are four sub-queries: the frames' page and count and
// the transcriptions' page and count. Run at once, each on its own connection, they cost a
// word with few matches about twice their statements' time: four hand-offs to the blocking pool
// and back, four transactions, and four threads contending for SQLite's allocator (whose
// memory statistics take one process-wide mutex per allocation). For such a word the statements
// take a fraction of a millisecond together, so they run one after the other in one job, inside
// one read transaction, which also lets the page and its total see the same rows. A word with
// many matches keeps the sub-queries side by side: its statements are long enough that running
// them at once saves more than it costs. Which it is comes from the full-text indexes alone,
// counted up to the bound.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "glimmerbox/base/task_group.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/search.h"
#include "search_frame_page.h"
#include "search_parts.h"

namespace glimmerbox::db {

using base::Result;
using base::Task;

namespace {

// Up to how many full-text matches of each table a search runs in one job.
constexpr std::int64_t kFewMatches = 2000;

// How many frames match `expression` in the full-text index alone, counted up to one more
// than kFewMatches.
Result<std::int64_t> frame_match_count(Connection& tx, const std::string& expression) {
  auto statement = tx.prepare(
      "SELECT COUNT(*) FROM (SELECT rowid FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query(?1)) LIMIT ?2)");
  if (!statement) return base::fail(statement.error());
  detail::bind_values(*statement, {expression, kFewMatches + 1});
  return statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
}

// The transcriptions' part of a merged page whose frames' part is `frames`. When the frames
// fill their part (limit + offset items), a transcription older than the oldest of them comes
// after all of them in the merged list (equal times put frames first), so it cannot be on the
// page: the transcriptions are read from that time on. A rare word's newest frames span hours
// where its transcriptions span the recording, so this reads a handful of transcriptions
// instead of a full page of them with their texts, chunks and tags. The bound is a second
// earlier than that frame: stored times are compared as text, and a second's margin keeps a
// stored form that differs after the seconds (fraction digits, "Z" or "+00:00") on the right
// side of it.
SearchParams audio_page_params(const SearchParams& wide, const std::vector<OCRResult>& frames) {
  SearchParams out = wide;
  if (frames.empty() || frames.size() < wide.limit) return out;
  base::Timestamp oldest = frames.front().timestamp;
  for (const OCRResult& frame : frames) oldest = std::min(oldest, frame.timestamp);
  const base::Timestamp from = oldest - std::chrono::seconds(1);
  if (!out.start_time || *out.start_time < from) out.start_time = from;
  return out;
}

// The page and the total in one transaction when both tables have few matches; nothing
// (having read only the two capped counts) when one has more.
Result<std::optional<SearchPage>> page_and_total_of_few(Connection& tx, const SearchParams& params) {
  const bool frames_only = detail::frames_only(params);
  auto frames = frame_match_count(tx, detail::ocr_selection(params).expression);
  if (!frames) return base::fail(frames.error());
  if (*frames > kFewMatches) return std::optional<SearchPage>();
  // Counted once here: the transcriptions' page and count take it instead of counting again.
  std::int64_t transcriptions = 0;
  if (!frames_only) {
    auto counted = detail::audio_match_count(tx, params.query);
    if (!counted) return base::fail(counted.error());
    if (*counted > kFewMatches) return std::optional<SearchPage>();
    transcriptions = *counted;
  }
  const SearchParams wide = detail::merged_page_params(params);
  auto frame_items = detail::ocr_page_in(tx, wide);
  if (!frame_items) return base::fail(frame_items.error());
  auto frame_total = detail::count_ocr_in(tx, params, *frames);
  if (!frame_total) return base::fail(frame_total.error());
  std::vector<AudioResult> audio_items;
  std::int64_t audio_total = 0;
  if (!frames_only) {
    auto items = detail::audio_page_in(tx, audio_page_params(wide, *frame_items), transcriptions);
    if (!items) return base::fail(items.error());
    audio_items = std::move(*items);
    auto total = detail::count_audio_in(tx, params, transcriptions);
    if (!total) return base::fail(total.error());
    audio_total = *total;
  }
  SearchPage page;
  page.items = detail::merged_page(std::move(*frame_items), std::move(audio_items), params);
  page.total = *frame_total + audio_total;
  return std::optional<SearchPage>(std::move(page));
}

}  // namespace

Task<Result<SearchPage>> search_with_total(DatabaseManager& db, SearchParams params) {
  // search() turns these into a frame search, and the other content types are one sub-query
  // and its count already.
  const bool merged = params.content_type == ContentType::kAll && !params.focused && !params.browser_url;
  if (merged && !detail::is_blank(params.query)) {
    // The permit of the frame search (search_ocr), held while its statements run.
    auto permit = co_await db.heavy_read_semaphore->acquire();
    auto task = db.read_pool->run([&params](Connection& c) -> Result<std::optional<SearchPage>> {
      return detail::in_read_transaction(c, [&](Connection& tx) { return page_and_total_of_few(tx, params); });
    });
    auto few = co_await std::move(task);
    if (!few) co_return base::fail(std::move(few.error()));
    if (*few) co_return std::move(**few);
  }
  // The permit above is given back by now: search_ocr takes its own.
  SearchParams count_params = params;
  auto page = search(db, std::move(params));
  auto count = count_search_results(db, std::move(count_params));
  auto both = base::when_all(std::move(page), std::move(count));
  auto found = co_await std::move(both);
  if (!found) co_return base::fail(std::move(found.error()));
  auto& [items, total] = *found;
  co_return SearchPage{std::move(items), total};
}

}  // namespace glimmerbox::db
