#include "glimmerbox/engine/routes/search_routes.h"

#include "glimmerbox/engine/routes/pipe_limits.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/search.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/scaled_frame.h"
#include "glimmerbox/engine/media/scaled_frame_batch.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/engine/monitoring/analytics.h"
#include "glimmerbox/engine/routes/cloud_search.h"
#include "glimmerbox/engine/routes/keyword_search.h"
#include "glimmerbox/engine/routes/search_cache.h"
#include "glimmerbox/engine/routes/search_frame_cache.h"
#include "glimmerbox/engine/routes/search_items.h"
#include "glimmerbox/engine/server/local_time.h"
#include "handler_error.h"
#include "route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using server::HttpRequest;
using server::HttpResponse;
using server::ServerState;

auto search_routes_log() { return base::logger("glimmerbox_engine::routes::search"); }

constexpr std::string_view kTimeoutMessage =
    "search query timed out after 30s \xE2\x80\x94 try a narrower time range or add filters";

// "Some(value)" or "None", the debug form of an optional in the request log line.
template <class T, class Fn>
std::string debug_form(const std::optional<T>& value, Fn&& show) {
  return value ? "Some(" + show(*value) + ")" : "None";
}
std::string debug_form(const std::optional<std::string>& value) {
  return debug_form(value, [](const std::string& v) { return "\"" + v + "\""; });
}
template <class T>
std::string debug_form(const std::optional<T>& value) {
  return debug_form(value, [](const T& v) {
    if constexpr (std::is_same_v<T, base::Timestamp>) {
      return base::format_rfc3339(v);
    } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
      return fmt::format("[{}]", fmt::join(v, ", "));
    } else {
      return fmt::format("{}", v);
    }
  });
}

void log_request(const api::SearchQuery& q) {
  search_routes_log()->debug(
      "received search request: query='{}', content_type={}, limit={}, offset={}, start_time={}, end_time={}, "
      "app_name={}, window_name={}, min_length={}, max_length={}, speaker_ids={}, frame_name={}, browser_url={}, "
      "focused={}",
      q.q.value_or(""), content_type_display_name(q.content_type), q.limit, q.offset, debug_form(q.start_time),
      debug_form(q.end_time), debug_form(q.app_name), debug_form(q.window_name), debug_form(q.min_length),
      debug_form(q.max_length), debug_form(q.speaker_ids), debug_form(q.frame_name), debug_form(q.browser_url),
      debug_form(q.focused));
}

db::SearchParams search_params(const api::SearchQuery& q) {
  db::SearchParams p;
  p.query = q.q.value_or("");
  p.content_type = q.content_type;
  p.limit = q.limit;
  p.offset = q.offset;
  p.start_time = q.start_time;
  p.end_time = q.end_time;
  p.app_name = q.app_name;
  p.window_name = q.window_name;
  p.min_length = q.min_length;
  p.max_length = q.max_length;
  p.speaker_ids = q.speaker_ids;
  p.frame_name = q.frame_name;
  p.browser_url = q.browser_url;
  p.focused = q.focused;
  p.speaker_name = q.speaker_name;
  p.device_name = q.device_name;
  p.machine_id = q.machine_id;
  // In the SQL, so that the total counts what the pages list.
  p.without_own_windows = true;
  // The answer's OCR items carry neither the word list nor the engine's name.
  p.with_ocr_words = false;
  return p;
}

using PageAndCount = std::pair<std::vector<db::SearchResult>, std::int64_t>;

// The page and the total with the same filters; the first failure ends both.
base::Task<base::Result<PageAndCount>> page_and_count(std::shared_ptr<db::DatabaseManager> database,
                                                      db::SearchParams params) {
  auto searching = db::search_with_total(*database, std::move(params));
  auto found = co_await std::move(searching);
  if (!found) co_return base::fail(std::move(found.error()));
  co_return PageAndCount(std::move(found->items), found->total);
}

// The frame image of one OCR item: the frame `offset_index` of its file, found where every frame
// road finds it (media::frame_time_millis; fps 1 when the file cannot be probed). Runs under one of the
// server's frame-extraction permits, so a page of results cannot start unbounded ffmpeg
// processes.
base::Task<base::Result<std::string>> extract_item_frame(std::shared_ptr<ServerState> state,
                                                         std::optional<std::filesystem::path> ffmpeg,
                                                         std::string file_path, std::int64_t offset_index) {
  base::Semaphore::Permit permit = co_await state->frame_extraction_permits->acquire();
  auto resolved_task = base::spawn_blocking(
      [&state, &file_path] { return media::LocalMediaPath::resolve(state->data_dir, file_path); });
  auto resolved = co_await std::move(resolved_task);
  if (!resolved) co_return base::fail(std::move(resolved.error()));
  media::VideoInfo info;
  if (ffmpeg) {
    auto info_task = media::get_video_metadata(*ffmpeg, *resolved);
    auto probed = co_await std::move(info_task);
    if (probed) info = *probed;
  }
  const double fps = info.fps > 0 ? info.fps : 1.0;
  auto frame_task =
      media::extract_frame_scaled(*resolved, media::frame_time_millis(offset_index, info), info.reorder_depth, fps);
  auto frame = co_await std::move(frame_task);
  co_return frame;
}

// How long a search waits for another search's cut of the same pictures; past it, it cuts its own.
constexpr std::chrono::milliseconds kCutWaitLimit{30000};

// The image of one OCR item from the answers' frame cache, else extracted (and kept there); an
// extraction of the same picture under way for another search is waited for.
base::Task<base::Result<std::string>> cached_item_frame(std::shared_ptr<ServerState> state,
                                                        std::optional<std::filesystem::path> ffmpeg,
                                                        std::string file_path, std::int64_t offset_index) {
  const std::shared_ptr<SearchFrameCache> cache = state->search_frames;
  const std::string key = SearchFrameCache::key(file_path, offset_index);
  std::shared_ptr<void> lead;
  if (cache) {
    if (auto kept = cache->get(key)) co_return std::string(*kept);
    lead = cache->lead_cut(key);
    if (!lead) {
      auto waiting = cache->wait_for_cut(key, kCutWaitLimit);
      co_await std::move(waiting);
      if (auto kept = cache->get(key)) co_return std::string(*kept);
    }
  }
  auto extracting = extract_item_frame(state, std::move(ffmpeg), std::move(file_path), offset_index);
  base::Result<std::string> frame = co_await std::move(extracting);
  if (frame && cache) cache->insert(key, std::make_shared<const std::string>(*frame));
  co_return frame;
}

// A page of results usually holds several frames of one video chunk. Cutting each alone decodes
// the chunk from the frame's key frame every time; so before the items' own extractions, the
// frames wanted from each chunk are cut together, a stretch of at most kBatchSpanFrames frames
// per ffmpeg run (a stretch longer than the distance between key frames would decode more than
// the single cuts save), and kept in the answers' frame cache, where the items' extractions
// find them, and so are the snapshots, scaled here. What fails here is left to those
// extractions, which report their own errors.
constexpr double kBatchSpanFrames = 250;

std::string lower_extension(std::string_view path) {
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}
bool is_video_path(std::string_view path) {
  const std::string extension = lower_extension(path);
  return extension == ".mp4" || extension == ".mkv" || extension == ".mov" || extension == ".webm";
}
bool is_jpeg_path(std::string_view path) {
  const std::string extension = lower_extension(path);
  return extension == ".jpg" || extension == ".jpeg";
}

// A snapshot is a JPEG file of its own: scaled in this process, it costs a few milliseconds
// where ffmpeg costs a process (and a probe of the file) for each.
base::Task<void> scale_snapshot(std::shared_ptr<ServerState> state, std::string file_path, std::int64_t offset_index) {
  auto scaling = base::spawn_blocking([&state, &file_path]() -> base::Result<std::string> {
    auto resolved = media::LocalMediaPath::resolve(state->data_dir, file_path);
    if (!resolved) return base::fail(std::move(resolved.error()));
    base::Result<std::string> bytes = media::read_media_file(*resolved);
    if (!bytes) {
      return base::fail(base::ErrorCode::kIo, "snapshot: unreadable " + file_path + ": " + bytes.error().message);
    }
    return media::scale_jpeg_snapshot(*bytes);
  });
  auto scaled = co_await std::move(scaling);
  if (!scaled) {
    search_routes_log()->debug("snapshot {} left to ffmpeg: {}", file_path, scaled.error().message);
    co_return;
  }
  state->search_frames->insert(SearchFrameCache::key(file_path, offset_index),
                               std::make_shared<const std::string>(std::move(*scaled)));
}

base::Task<void> cut_stretch(std::shared_ptr<ServerState> state, media::LocalMediaPath video, std::string file_path,
                             std::vector<std::int64_t> offset_indices, std::vector<std::int64_t> offsets_ms, double fps,
                             int reorder_depth) {
  // The same stretch cut for another search at this moment is waited for: its pictures then
  // are in the cache, or, when it failed, the items are cut one by one.
  const std::string what = fmt::format("{}\n{}", file_path, fmt::join(offset_indices, ","));
  const std::shared_ptr<void> lead = state->search_frames->lead_cut(what);
  if (!lead) {
    auto waiting = state->search_frames->wait_for_cut(what, kCutWaitLimit);
    co_await std::move(waiting);
    co_return;
  }
  base::Semaphore::Permit permit = co_await state->frame_extraction_permits->acquire();
  auto cutting = media::extract_frames_scaled(std::move(video), offsets_ms, fps, reorder_depth);
  auto frames = co_await std::move(cutting);
  if (!frames) {
    search_routes_log()->debug("frames of {} cut one by one: {}", file_path, frames.error().message);
    co_return;
  }
  for (std::size_t i = 0; i < frames->size(); ++i) {
    state->search_frames->insert(SearchFrameCache::key(file_path, offset_indices[i]),
                                 std::make_shared<const std::string>(std::move((*frames)[i])));
  }
}

base::Task<void> cut_page_frames_ahead(std::shared_ptr<ServerState> state, std::optional<std::filesystem::path> ffmpeg,
                                       const std::vector<api::OCRContent*>& targets) {
  if (!ffmpeg || !state->search_frames) co_return;
  std::map<std::string, std::set<std::int64_t>> wanted;  // file path -> offset indices not cached
  std::vector<base::Task<void>> cuts;
  for (const api::OCRContent* ocr : targets) {
    if (state->search_frames->get(SearchFrameCache::key(ocr->file_path, ocr->offset_index))) continue;
    if (is_jpeg_path(ocr->file_path)) {
      cuts.push_back(scale_snapshot(state, ocr->file_path, ocr->offset_index));
    } else if (is_video_path(ocr->file_path)) {
      wanted[ocr->file_path].insert(ocr->offset_index);
    }
  }
  for (auto& [file_path, offsets] : wanted) {
    if (offsets.size() < 2) continue;
    auto resolving = base::spawn_blocking(
        [&state, path = file_path] { return media::LocalMediaPath::resolve(state->data_dir, path); });
    auto resolved = co_await std::move(resolving);
    if (!resolved) continue;
    // The same rate and offsets as extract_item_frame takes.
    auto probing = media::get_video_metadata(*ffmpeg, *resolved);
    auto info = co_await std::move(probing);
    const media::VideoInfo video_info = info ? *info : media::VideoInfo{};
    const double fps = video_info.fps > 0 ? video_info.fps : 1.0;
    const int reorder_depth = video_info.reorder_depth;
    std::vector<std::int64_t> indices;
    std::vector<std::int64_t> offsets_ms;
    const auto flush = [&] {
      if (indices.size() >= 2) {
        cuts.push_back(
            cut_stretch(state, *resolved, file_path, std::move(indices), std::move(offsets_ms), fps, reorder_depth));
      }
      indices.clear();
      offsets_ms.clear();
    };
    for (const std::int64_t index : offsets) {  // ascending
      if (!indices.empty() && static_cast<double>(index - indices.front()) > kBatchSpanFrames) flush();
      indices.push_back(index);
      offsets_ms.push_back(media::frame_time_millis(index, video_info));
    }
    flush();
  }
  if (cuts.empty()) co_return;
  auto all = base::when_all(std::move(cuts));
  (void)co_await std::move(all);
}

// The image of one OCR item, or none when it cannot be had (logged): one frame's failure
// costs that frame's image only.
base::Task<std::optional<std::string>> item_frame_or_none(std::shared_ptr<ServerState> state,
                                                          std::optional<std::filesystem::path> ffmpeg,
                                                          std::string file_path, std::int64_t offset_index) {
  auto extracting = cached_item_frame(state, std::move(ffmpeg), file_path, offset_index);
  base::Result<std::string> frame = co_await std::move(extracting);
  if (!frame) {
    search_routes_log()->warn("failed to extract frame from {} at offset {}: {}", file_path, offset_index,
                              frame.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*frame);
}

// Adds its frame image to every OCR item whose media is on this device and can be read. A
// frame whose media is kept elsewhere (imported from another device, or archived) is never
// read; it goes without an image, as does one whose extraction fails, and the others keep
// theirs.
base::Task<void> attach_frames(std::shared_ptr<ServerState> state, std::vector<api::ContentItem>& items) {
  search_routes_log()->debug("extracting frames for ocr content");
  const std::optional<std::filesystem::path> ffmpeg = core::find_ffmpeg_path();
  std::vector<base::Task<std::optional<std::string>>> extractions;
  std::vector<api::OCRContent*> targets;
  for (api::ContentItem& item : items) {
    if (auto* ocr = std::get_if<api::OCRContent>(&item)) {
      if (ocr->file_path.starts_with(media::kCloudPathPrefix)) continue;
      extractions.push_back(item_frame_or_none(state, ffmpeg, ocr->file_path, ocr->offset_index));
      targets.push_back(ocr);
    }
  }
  if (extractions.empty()) co_return;
  auto together = cut_page_frames_ahead(state, ffmpeg, targets);
  co_await std::move(together);
  auto all = base::when_all(std::move(extractions));
  auto frames = co_await std::move(all);
  if (!frames) {
    search_routes_log()->warn("failed to extract some frames: {}", frames.error().message);
    co_return;
  }
  for (std::size_t i = 0; i < frames->size(); ++i) targets[i]->frame = std::move((*frames)[i]);
}

void send_search_event(const api::SearchQuery& q, std::int64_t total) {
  nlohmann::ordered_json properties = {
      {"query_length", q.q ? q.q->size() : 0},
      {"content_type", content_type_display_name(q.content_type)},
      {"has_date_filter", q.start_time.has_value() || q.end_time.has_value()},
      {"has_app_filter", q.app_name.has_value()},
      {"result_count", total},
      {"limit", q.limit},
      {"offset", q.offset},
  };
  monitoring::capture_analytics_event("search_performed", std::move(properties));
}

// The answer to a search that ran out of time or failed, logged; nothing when it finished.
template <typename T>
std::optional<api::HandlerError> search_failure(const base::Result<base::Result<T>>& finished) {
  if (!finished) {
    search_routes_log()->warn("search query timed out after 30s");
    return error_object(408, std::string(kTimeoutMessage));
  }
  if (!*finished) {
    std::string message = "failed to perform search operations: " + finished->error().message;
    search_routes_log()->error("{}", message);
    return error_object(500, std::move(message));
  }
  return std::nullopt;
}

// The search for a pipe run whose data is limited: the newest matches from the first on, the
// rows outside the limits dropped, then paged. Counting in SQL would count the dropped rows too
// and so tell the run how many there are.
base::Task<api::HandlerResult<api::SearchResponse>> search_within_limits(std::shared_ptr<ServerState> state,
                                                                         api::SearchQuery query,
                                                                         std::chrono::nanoseconds time_limit,
                                                                         const server::PipePermissions& limits) {
  if (!state->db) co_return std::unexpected(error_object(500, "database is not available"));
  db::SearchParams params = search_params(query);
  params.offset = 0;
  params.limit = limited_scan_rows(query.limit, query.offset);
  auto reading = db::search(*state->db, std::move(params));
  auto finished_task = base::with_timeout(time_limit, std::move(reading));
  auto finished = co_await std::move(finished_task);
  if (auto failed = search_failure(finished)) co_return std::unexpected(std::move(*failed));
  std::vector<api::ContentItem> items = search_results_to_content_items(std::move(**finished), query.max_content_length);
  std::erase_if(items, [&](const api::ContentItem& item) { return !pipe_may_see(limits, item); });
  const auto total = static_cast<std::int64_t>(items.size());
  api::SearchResponse response;
  response.data = page_of(std::move(items), query.limit, query.offset);
  if (query.include_frames) {
    auto attaching = attach_frames(state, response.data);
    co_await std::move(attaching);
  }
  send_search_event(query, total);
  response.cloud = cloud_search_metadata(state->cloud_search.get(), query);
  response.pagination = api::PaginationInfo{query.limit, query.offset, total};
  co_return response;
}

}  // namespace

base::Task<api::HandlerResult<api::SearchResponse>> search(std::shared_ptr<ServerState> state, api::SearchQuery query,
                                                           std::chrono::nanoseconds time_limit,
                                                           std::shared_ptr<const server::PipePermissions> limits) {
  log_request(query);
  if (limits && limits->limits_data()) {
    auto limited = search_within_limits(std::move(state), std::move(query), time_limit, *limits);
    co_return co_await std::move(limited);
  }
  const std::uint64_t key = search_cache_key(query);
  if (!query.include_frames && state->search_cache) {
    if (auto cached = state->search_cache->get(key)) {
      search_routes_log()->debug("search cache hit for key {}", key);
      co_return *cached;
    }
  }
  if (!state->db) co_return std::unexpected(error_object(500, "database is not available"));

  const std::uint64_t generation = state->search_cache ? state->search_cache->generation() : 0;
  auto queries = page_and_count(state->db, search_params(query));
  auto finished_task = base::with_timeout(time_limit, std::move(queries));
  base::Result<base::Result<PageAndCount>> finished = co_await std::move(finished_task);
  if (auto failed = search_failure(finished)) co_return std::unexpected(std::move(*failed));
  auto& [page, count] = **finished;

  api::SearchResponse response;
  response.data = search_results_to_content_items(std::move(page), query.max_content_length);
  if (query.include_frames) {
    auto attaching = attach_frames(state, response.data);
    co_await std::move(attaching);
  }
  search_routes_log()->debug("search completed: found {} results", count);
  send_search_event(query, count);
  response.cloud = cloud_search_metadata(state->cloud_search.get(), query);
  response.pagination = api::PaginationInfo{query.limit, query.offset, count};
  if (!query.include_frames && state->search_cache) {
    state->search_cache->insert(key, std::make_shared<const api::SearchResponse>(response), generation);
  }
  co_return response;
}

base::Task<HttpResponse> search_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::SearchQuery>(request);
  if (!query) co_return std::move(query.error());
  auto result_task = search(std::move(state), std::move(*query), kSearchTimeLimit, request.pipe_permissions);
  api::HandlerResult<api::SearchResponse> result = co_await std::move(result_task);
  if (!result) co_return api::json_error_answer(result.error().status, result.error().body);
  co_return api::search_response_answer(std::move(*result));
}

base::Task<HttpResponse> keyword_search_handler(std::shared_ptr<ServerState> state, HttpRequest& request) {
  auto query = read_query_request<api::KeywordSearchRequest>(request);
  if (!query) co_return std::move(query.error());
  auto result_task = keyword_search(std::move(state), std::move(*query), request.pipe_permissions);
  api::HandlerResult<nlohmann::ordered_json> result = co_await std::move(result_task);
  if (!result) co_return api::json_error_answer(result.error().status, result.error().body);
  co_return server::json_document_answer(200, std::move(*result));
}

base::Result<void> register_search_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("GET", "/search", search_handler); !r) return r;
  return routes.add("GET", "/search/keyword", keyword_search_handler);
}

}  // namespace glimmerbox::engine::routes
