#pragma once
// Reads and one write behind the frame, element and tag endpoints: a frame's timestamp, the
// frame ids of a time range, the frames next to a frame, the element search, the elements of
// one frame, the tags of many frames, and removing tags.
//
// Reads take `read_pool` connections for the length of their statements (two at once for the
// element search); remove_tags runs in an immediate transaction, so it waits for and excludes
// the write queue's batches. Every function may be called from any task; errors of the database
// layer are passed up unchanged, nothing is retried or logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/element_types.h"
#include "glimmerbox/db/search_types.h"

namespace glimmerbox::db {

class DatabaseManager;

// Which way to step from a frame; neighbours are found by id, not by time.
enum class NeighborDirection { kBackward, kForward };

// "backward" in any case is kBackward; every other text is kForward.
NeighborDirection neighbor_direction_from_text(std::string_view text);

// A frame next to another one, and where its image lives.
struct NeighborFrame {
  std::int64_t id = 0;
  std::string file_path;  // the snapshot, else the video chunk file; empty with neither
  std::int64_t offset_index = 0;
  base::Timestamp timestamp{};
  bool is_snapshot = false;  // file_path is the frame's own snapshot
  friend bool operator==(const NeighborFrame&, const NeighborFrame&) = default;
};

// Filters of the element search; each absent one is not applied.
struct ElementFilters {
  std::optional<std::string> query;  // full-text query over the element text and role
  std::optional<std::int64_t> frame_id;
  std::optional<ElementSource> source;
  std::optional<std::string> role;
  std::optional<base::Timestamp> start_time;  // inclusive, on the frame's time
  std::optional<base::Timestamp> end_time;    // inclusive
  std::optional<std::string> app_name;        // exact
};

// A page of the element search and the number of elements matching without paging.
struct ElementSearchPage {
  std::vector<Element> elements;
  std::int64_t total = 0;
};

// The frame's capture time; absent when there is no such frame.
[[nodiscard]] base::Task<base::Result<std::optional<base::Timestamp>>> get_frame_timestamp(DatabaseManager& db,
                                                                                          std::int64_t frame_id);

// Ids of every frame with start <= timestamp <= end, oldest first. Uncapped: callers bound the
// range they accept.
[[nodiscard]] base::Task<base::Result<std::vector<std::int64_t>>> get_frame_ids_in_range(DatabaseManager& db,
                                                                                        base::Timestamp start,
                                                                                        base::Timestamp end);

// At most `limit` frames with a smaller id (backward, nearest first) or a larger id (forward,
// nearest first) than `frame_id`.
[[nodiscard]] base::Task<base::Result<std::vector<NeighborFrame>>> get_neighbor_frames(DatabaseManager& db,
                                                                                      std::int64_t frame_id,
                                                                                      NeighborDirection direction,
                                                                                      std::uint32_t limit);

// Elements of existing frames matching every given filter, newest frame first and in each
// frame's order, paged; with the count of all matching elements. The two statements run at
// once on two connections.
[[nodiscard]] base::Task<base::Result<ElementSearchPage>> search_elements(DatabaseManager& db, ElementFilters filters,
                                                                         std::uint32_t limit, std::uint32_t offset);

// The elements of one frame in their order, of one source when `source` is given.
[[nodiscard]] base::Task<base::Result<std::vector<Element>>> get_frame_elements(DatabaseManager& db,
                                                                              std::int64_t frame_id,
                                                                              std::optional<ElementSource> source);

// Tag names of each frame of `frame_ids` that has any, sorted by name; frames without tags are
// absent. An empty list runs no statement.
[[nodiscard]] base::Task<base::Result<std::unordered_map<std::int64_t, std::vector<std::string>>>> get_tags_batch(
    DatabaseManager& db, std::vector<std::int64_t> frame_ids);

// Unlinks each named tag from the frame (kVision) or audio chunk (kAudio) `id`; the tags
// themselves stay. A name the item does not carry is no error. All or nothing.
[[nodiscard]] base::Task<base::Result<void>> remove_tags(DatabaseManager& db, std::int64_t id,
                                                         TagContentType content_type, std::vector<std::string> tags);

}  // namespace glimmerbox::db
