#include "glimmerbox/engine/server/forget_deleted.h"

#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"
#include "glimmerbox/engine/media/frame_cache.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/engine/routes/frame_path_cache.h"
#include "glimmerbox/engine/routes/search_cache.h"
#include "glimmerbox/engine/routes/search_frame_cache.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::server {

namespace {

auto forget_log() { return base::logger("glimmerbox_engine::server"); }

base::Task<void> remove_cached_images(std::shared_ptr<media::FrameCache> cache, std::vector<base::Timestamp> times,
                                      bool all) {
  if (!cache || (!all && times.empty())) co_return;
  auto removing = cache->remove(std::move(times), all);
  base::Result<std::size_t> removed = co_await std::move(removing);
  if (!removed) forget_log()->warn("failed to remove deleted frames from the frame cache: {}", removed.error().message);
}

}  // namespace

base::Task<void> forget_deleted(std::shared_ptr<const ServerState> state, db::DeletedRecords removed) {
  if (state->search_cache) state->search_cache->clear();
  // Its pictures are keyed by media file and offset, not by frame: all of them go.
  if (state->search_frames) state->search_frames->clear();
  if (state->hot_frame_cache) state->hot_frame_cache->forget(removed);

  std::vector<std::int64_t> ids;
  std::vector<base::Timestamp> times;
  ids.reserve(removed.frames.size());
  for (const db::DeletedFrame& frame : removed.frames) {
    ids.push_back(frame.id);
    if (auto at = base::parse_rfc3339(frame.timestamp)) times.push_back(*at);
  }
  if (state->frame_path_cache && !ids.empty()) {
    std::vector<media::LocalMediaPath> files = state->frame_path_cache->forget(ids);
    if (!files.empty()) co_await base::spawn_blocking([&files] { media::remove_extracted_frames(files); });
  }
  auto images = remove_cached_images(state->frame_cache, std::move(times), false);
  co_await std::move(images);
  media::VideoMetadataCache::global().remove(removed.video_files);
}

namespace {

// A plain coroutine taking its inputs by value: the listener that calls it may be dropped while
// it runs.
base::Task<void> forget_in(std::weak_ptr<const ServerState> weak, db::DeletedRecords removed) {
  if (std::shared_ptr<const ServerState> state = weak.lock()) {
    auto forgetting = forget_deleted(std::move(state), std::move(removed));
    co_await std::move(forgetting);
  }
}

}  // namespace

db::DeletionFeed::Subscription listen_for_deletes(const std::shared_ptr<const ServerState>& state) {
  if (!state->db || !state->db->deletions) return {};
  return state->db->deletions->listen(
      [weak = std::weak_ptr<const ServerState>(state)](db::DeletedRecords removed) { return forget_in(weak, std::move(removed)); });
}

base::Task<void> forget_everything(std::shared_ptr<const ServerState> state) {
  if (state->search_cache) state->search_cache->clear();
  if (state->search_frames) state->search_frames->clear();
  if (state->hot_frame_cache) state->hot_frame_cache->clear();
  if (state->frame_path_cache) (void)state->frame_path_cache->clear();
  // Cut frames are pictures of the recording kept outside the data folder: they go with it.
  co_await base::spawn_blocking([] { media::remove_all_extracted_frames(); });
  auto images = remove_cached_images(state->frame_cache, {}, true);
  co_await std::move(images);
  media::VideoMetadataCache::global().clear();
  forget_log()->info("every cache of recorded data emptied");
}

}  // namespace glimmerbox::engine::server
