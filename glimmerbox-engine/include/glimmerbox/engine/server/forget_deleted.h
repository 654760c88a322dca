#pragma once
// Deleted means gone everywhere it was shown. Every delete the database commits, whoever makes
// it (a route, the cloud archive's clean-up, a sync, a task), reaches forget_deleted() through
// the database's deletion feed (db/deletion_feed.h), which each server state listens to from
// its making (make_server_state, listen_for_deletes): the feed hands it over once the
// transaction has committed, and the delete returns, and so answers, only after. No route calls
// it. A vault lock empties every cache with forget_everything(). The caches that keep recorded
// data:
//
//   HotFrameCache       today's frames and audio for the frame stream (by frame id, and by
//                       transcription chunk and start; it keeps them out afterwards too)
//   FramePathCache      the file that served a frame image (by frame id; a frame cut from video
//                       has its cut file removed as well)
//   FrameCache          frame images kept on disk (by the frame's time)
//   SearchCache         answers of GET /search (emptied: any answer may list or count them)
//   VideoMetadataCache  frame rate and duration of video files (by the deleted chunk files)
//
// A cache added to the engine must be added here with its removal, and to kCachesOfRecordedData,
// which a test holds against every cache class of the engine's sources.
//
// Safe from any task; each cache does its own locking.

#include <array>
#include <memory>
#include <string_view>

#include "glimmerbox/base/task.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/db/deletion_feed.h"

namespace glimmerbox::engine::server {

struct ServerState;

// The class names of the caches above.
inline constexpr std::array<std::string_view, 6> kCachesOfRecordedData = {
    "HotFrameCache", "FramePathCache", "FrameCache", "SearchCache", "SearchFrameCache", "VideoMetadataCache"};

// Removes `removed` from every cache of `state`; returns once it is gone from all of them.
// Never fails: a file that cannot be removed is logged.
[[nodiscard]] base::Task<void> forget_deleted(std::shared_ptr<const ServerState> state, db::DeletedRecords removed);

// Empties every cache of `state`, cut frame files and images on disk included.
[[nodiscard]] base::Task<void> forget_everything(std::shared_ptr<const ServerState> state);

// forget_deleted() for `state` on every delete its database commits, for as long as the
// subscription lives (the state holds it; the listener holds the state weakly).
[[nodiscard]] db::DeletionFeed::Subscription listen_for_deletes(const std::shared_ptr<const ServerState>& state);

}  // namespace glimmerbox::engine::server
